// duvuzo-ask: the pure steps of the command, from its arguments to the request text and from
// the reply payload to what it prints and its exit status. No input or output happens here.
#ifndef DUVUZO_TOOLS_ASK_ASK_H
#define DUVUZO_TOOLS_ASK_ASK_H

#include <sys/stat.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

/// Exit statuses of duvuzo-ask (also listed in --help, the manual page and the README).
inline constexpr int exit_success = 0;
inline constexpr int exit_error_reply = 1;  ///< the reply carries an "error" member
inline constexpr int exit_key_failure = 1;  ///< a key store operation could not be done
inline constexpr int exit_no_reply = 2;     ///< the daemon closed the connection, no reply
inline constexpr int exit_unreachable = 3;  ///< nothing listens on the socket
inline constexpr int exit_usage = 64;       ///< bad usage: options, key, prompt, socket path

enum class ask_mode { chat, list_models, command };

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

/// The usage error for `name` when it is not in the provider table (which it lists), else "".
std::string unknown_provider_error(std::string_view name);

#endif  // DUVUZO_TOOLS_ASK_ASK_H
