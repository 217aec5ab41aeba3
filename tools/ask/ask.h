// duvuzo-ask: the pure steps of the command, from its arguments to the request text and from
// the reply payload to what it prints and its exit status. No input or output happens here.
#ifndef DUVUZO_TOOLS_ASK_ASK_H
#define DUVUZO_TOOLS_ASK_ASK_H

#include <http_parser.h>
#include <sys/stat.h>

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "http/stream.h"

/// Exit statuses of duvuzo-ask (also listed in --help, the manual page and the README).
inline constexpr int exit_success = 0;
inline constexpr int exit_error_reply = 1;  ///< the reply carries an "error" member
inline constexpr int exit_key_failure = 1;  ///< a key store operation could not be done
inline constexpr int exit_no_reply = 2;     ///< the daemon closed the connection, no reply
inline constexpr int exit_unreachable = 3;  ///< nothing, or another user, listens on the socket
inline constexpr int exit_usage = 64;       ///< bad usage: options, key, prompt, socket path

enum class ask_mode { chat, list_models, command };

/// Whether a chat answer is printed as it arrives (through the daemon's HTTP door).
enum class stream_choice { automatic, always, never };

/// A key store option: with one, the command works on the store and sends no request.
enum class key_action { none, set, forget, list };

struct ask_options {
  ask_mode mode = ask_mode::chat;
  std::string provider;  ///< empty: no "provider" member (the daemon's own service)
  std::string model;     ///< empty: no "model" member (the provider's default)
  std::string system;
  bool has_system = false;
  std::string key_env;   ///< name of the environment variable holding the key
  std::string key_file;  ///< file whose first line is the key
  std::string command;   ///< JSON text of the "command" member (command mode)
  key_action key_store = key_action::none;
  std::string key_provider;  ///< the provider named by --set-key or --forget-key
  std::string socket_path;
  bool raw = false;
  stream_choice stream = stream_choice::automatic;  ///< automatic: when output is a terminal
  bool help = false;
  bool version = false;
  std::vector<std::string> words;  ///< the prompt's words
};

struct parsed_arguments {
  ask_options options;
  std::string error;  ///< non-empty: bad usage, with this explanation
};

/// Parses the command line with getopt_long (it resets getopt's state first). Checks the
/// combinations too: one key source, no prompt words with --list-models or --command, the key
/// store options alone, only known provider names for them, ...
parsed_arguments parse_arguments(int argc, char* const argv[]);

/// The --help text.
std::string usage_text();

/// The prompt from the prompt words: joined with single blanks.
std::string prompt_from_words(const std::vector<std::string>& words);

/// The prompt read from standard input: the text without its trailing line ends.
std::string prompt_from_input(std::string_view text);

/// The default socket path for `home`: "<home>/.zarnu.sock".
std::string default_socket_path(std::string_view home);

struct built_request {
  std::string text;   ///< the request payload (JSON, no whitespace)
  std::string error;  ///< non-empty: the request could not be built (bad --command JSON)
};

/// The request for `options`, with `prompt` (chat mode) and `key` (empty: no "token").
built_request build_request(const ask_options& options, std::string_view prompt,
                            std::string_view key);

/// Whether this run streams the answer: only chat requests printed as text do, with --stream,
/// or by default when standard output is a terminal.
bool streams_answer(const ask_options& options, bool output_is_terminal);

/// The body of the streaming chat request for the HTTP door:
/// {"model": "PROVIDER[/MODEL]", "messages": [...], "stream": true}, with the provider "zarnu"
/// when none is named and the system prompt as a system message (the door moves it where the
/// provider wants it).
std::string stream_request_body(const ask_options& options, std::string_view prompt);

/// The whole HTTP/1.1 request carrying `body` to POST /v1/chat/completions, asking for an
/// event stream; with `key` (non-empty) as its Bearer credentials, else without Authorization.
std::string stream_request_text(std::string_view body, std::string_view key);

/// The status line and headers of the daemon's HTTP response.
struct response_head {
  bool complete = false;      ///< the blank line that ends the head has come
  std::string error;          ///< non-empty: not a response this command can read
  int status = 0;             ///< the status code
  bool event_stream = false;  ///< Content-Type is text/event-stream
};

/// Takes the response head and then the body piece by piece: once with no bytes as soon as the
/// head is complete, then once for each piece of the body. False stops reading.
using body_handler = std::function<bool(const response_head& head, std::string_view bytes)>;

/// The daemon's HTTP response, read with libhttp-parser as its bytes arrive: the head, then the
/// body handed to a body_handler. The head's size is libhttp-parser's limit.
class response_reader {
 public:
  explicit response_reader(body_handler on_body);
  response_reader(const response_reader&) = delete;
  response_reader& operator=(const response_reader&) = delete;
  /// Takes the next bytes of the response; no bytes: the daemon closed the connection. False
  /// once reading is over: the body has ended, the handler asked to stop, the connection
  /// closed, or head().error says why the response cannot be read.
  bool feed(std::string_view bytes);
  const response_head& head() const { return head_; }

 private:
  friend struct response_reader_callbacks;
  void end_header();
  http_parser parser_;
  http_parser_settings settings_;
  body_handler on_body_;
  response_head head_;
  std::string name_, value_;  // the header being read
  bool in_value_ = false;
  bool stopped_ = false;  // the handler asked to stop
  bool ended_ = false;    // the body is complete
};

/// The "message" of the OpenAI error object in `body` ({"error": {"message": ...}}), else a
/// text naming `status` with the body as it came.
std::string http_error_message(int status, std::string_view body);

/// Follows the event stream of a chat answer: the text each piece adds, the end of the stream
/// and the message of an error event.
class answer_stream {
 public:
  /// Takes the next bytes of the body; returns the text they add to the answer (nothing once
  /// an error event has come).
  std::string feed(std::string_view bytes);
  /// An error event came (or memory ran out); its message is error_message().
  bool failed() const { return reader_.summary().error_seen; }
  const std::string& error_message() const { return error_; }
  /// "data: [DONE]" came.
  bool done() const { return reader_.summary().done_seen; }
  /// Some text has come.
  bool has_text() const { return shown_ > 0; }
  /// The text so far ends with a line end (false for no text).
  bool ends_line() const;

 private:
  openai_stream_reader reader_;
  sse_reader events_;  // the same bytes again, for the error event's message
  std::size_t shown_ = 0;
  std::string error_;
};

struct rendered_reply {
  std::string out;  ///< for standard output
  std::string err;  ///< for standard error
  int status = exit_success;
};

/// What to print for the reply `payload` in `mode`, and the exit status.
rendered_reply render_reply(ask_mode mode, bool raw, std::string_view payload);

// The key store (its place and file format are in keys/keys.h, shared with the daemon).

/// Longest first line of standard input that --set-key reads; what is longer is refused.
inline constexpr std::size_t max_key_input = 65536;

/// A key given to --set-key, or why it is refused.
struct new_key {
  std::string key;
  std::string error;  ///< non-empty: refused, with this explanation (which never holds the key)
};

/// The key in `input` (standard input, read at least up to its first line end), read as the
/// daemon reads a key file. Refused, as the daemon would refuse it, when it is empty, holds a
/// control byte (below 0x20, or 0x7f), or does not fit a key file with its line end.
new_key key_from_input(std::string_view input);

/// Whether `text` holds a control byte (below 0x20, or 0x7f), which no key may hold.
bool has_control_byte(std::string_view text);

/// The usage error for `name` when it is not in the provider table (which it lists), else "".
std::string unknown_provider_error(std::string_view name);

#endif  // DUVUZO_TOOLS_ASK_ASK_H
