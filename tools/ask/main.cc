// duvuzo-ask: sends one request to the duvuzo daemon and prints the answer, or works on the
// key store the daemon reads its keys from.
#include <errno.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>

#include "ask.h"
#include "ask_version.h"
#include "client/wire.h"
#include "keys/keys.h"
#include "store.h"
#include "terminal_text.h"
#include "transport.h"

namespace {

// Writes `text` to standard error, its control characters shown as escapes when that is a
// terminal: error texts come from the daemon and the providers too.
void write_error(std::string_view text) {
  if (isatty(STDERR_FILENO) == 1) {
    std::cerr << shown_on_terminal(text);
  } else {
    std::cerr << text;
  }
  std::cerr << std::flush;
}

// Writes "duvuzo-ask: MESSAGE" as a line to standard error.
void say(std::string_view message) { write_error("duvuzo-ask: " + std::string(message) + "\n"); }

int usage_error(const std::string& message) {
  write_error("duvuzo-ask: " + message + "\nTry 'duvuzo-ask --help' for more information.\n");
  return exit_usage;
}

// The key named by the options (empty when none is asked for); nullopt after a usage error.
std::optional<std::string> read_key(const ask_options& o) {
  if (!o.key_env.empty()) {
    const char* value = std::getenv(o.key_env.c_str());
    if (value == nullptr || *value == 0) {
      usage_error("environment variable " + o.key_env + " is not set or empty");
      return std::nullopt;
    }
    return std::string(value);
  }
  if (!o.key_file.empty()) {
    errno = 0;
    std::ifstream in(o.key_file, std::ios::binary);
    std::string text;
    if (in) text.assign(std::istreambuf_iterator<char>(in), {});
    const std::string key(key_from_file_text(text));
    if (!in) {
      usage_error("cannot read the key file " + o.key_file +
                  (errno != 0 ? std::string(": ") + std::strerror(errno) : std::string()));
      return std::nullopt;
    }
    if (key.empty()) {
      usage_error("the first line of " + o.key_file + " is empty");
      return std::nullopt;
    }
    return key;
  }
  return std::string();
}

std::optional<std::string> socket_path_of(const ask_options& o) {
  std::string path = o.socket_path;
  if (path.empty()) {
    const char* home = std::getenv("HOME");
    if (home == nullptr) {
      usage_error("HOME is not set; name the socket with --socket");
      return std::nullopt;
    }
    path = default_socket_path(home);
  }
  if (path.size() > 107) {
    usage_error("socket path too long (at most 107 bytes): " + path);
    return std::nullopt;
  }
  return path;
}

// Prints a rendered reply; the answer's control characters show as escapes on a terminal,
// unless the payload is asked for as it came (--raw).
int print(const rendered_reply& r, bool raw) {
  if (!raw && isatty(STDOUT_FILENO) == 1) {
    std::cout << shown_on_terminal(r.out);
  } else {
    std::cout << r.out;
  }
  std::cout << std::flush;
  write_error(r.err);
  return r.status;
}

int unreachable(const exchange_result& result) {
  say("the daemon is not reachable: " + result.detail +
      "\nStart it with `duvuzo` or `systemctl --user start duvuzo`.");
  return exit_unreachable;
}

int foreign(const exchange_result& result) {
  say("refused: " + result.detail);
  return exit_unreachable;
}

// Standard output for a streamed answer: each piece is written at once, its control
// characters shown as escapes when standard output is a terminal.
class answer_output {
 public:
  void write(std::string_view text) {
    if (escaped_) {
      put(shown_.feed(text));
    } else {
      put(text);
    }
  }
  /// Writes the end of a character that the last piece cut short.
  void finish() {
    if (escaped_) put(shown_.finish());
  }

 private:
  static void put(std::string_view text) {
    if (!text.empty()) std::cout << text << std::flush;
  }
  const bool escaped_ = isatty(STDOUT_FILENO) == 1;
  terminal_text shown_;
};

// The chat through the HTTP door, its answer printed as the event stream brings it.
int run_stream(const ask_options& o, const std::string& path, std::string_view prompt,
               const std::string& key) {
  if (has_control_byte(key)) return usage_error("the key holds a control character");
  const std::string body = stream_request_body(o, prompt);
  if (body.size() > max_request_len) {
    return usage_error("the request is too long (" + std::to_string(body.size()) +
                       " bytes; the daemon takes at most " + std::to_string(max_request_len) + ")");
  }
  answer_stream answer;
  answer_output out;
  std::string error_body;
  int status = 0;
  bool streamed = false;
  auto on_body = [&](const response_head& head, std::string_view bytes) {
    status = head.status;
    streamed = head.status == 200 && head.event_stream;
    if (!streamed) {
      error_body.append(bytes);
      return true;
    }
    out.write(answer.feed(bytes));
    return !answer.failed() && !answer.done();
  };
  exchange_result result = exchange_http(path, stream_request_text(body, key), on_body);
  if (result.status == exchange_status::unreachable) return unreachable(result);
  if (result.status == exchange_status::foreign) return foreign(result);
  if (result.status == exchange_status::no_reply) {
    say(result.detail);
    return exit_no_reply;
  }
  if (!streamed) {
    say(http_error_message(status, error_body));
    return exit_error_reply;
  }
  // The line end the text lacks; after a failure only when some text came.
  const bool complete = answer.done() && !answer.failed();
  out.finish();
  if ((complete || answer.has_text()) && !answer.ends_line()) out.write("\n");
  if (answer.failed()) {
    say(answer.error_message());
    return exit_error_reply;
  }
  if (!answer.done()) {
    say("the daemon closed the connection in the middle of the answer");
    return exit_no_reply;
  }
  return exit_success;
}

// --set-key, --forget-key or --keys.
int run_key_store(const ask_options& o) {
  // $CREDENTIALS_DIRECTORY is systemd's read-only copy for the daemon: never the place to write.
  const std::string store =
      key_store_path(nullptr, std::getenv("XDG_CONFIG_HOME"), std::getenv("HOME"), false);
  if (store.empty()) return usage_error("neither XDG_CONFIG_HOME nor HOME is set: no key store");
  if (o.key_store == key_action::forget) return forget_key(store, o.key_provider);
  if (o.key_store == key_action::list) return list_keys(store);
  new_key key = read_new_key(o.key_provider);
  if (!key.error.empty()) return usage_error(key.error);
  return store_key(store, o.key_provider, key.key);
}

int run(const ask_options& o) {
  std::optional<std::string> key = read_key(o);
  if (!key) return exit_usage;
  std::optional<std::string> path = socket_path_of(o);
  if (!path) return exit_usage;
  std::string prompt;
  if (o.mode == ask_mode::chat) {
    if (!o.words.empty()) {
      prompt = prompt_from_words(o.words);
    } else {
      prompt = prompt_from_input(std::string(std::istreambuf_iterator<char>(std::cin), {}));
    }
    if (prompt.empty()) return usage_error("no prompt: give it as arguments or on standard input");
  }
  if (prompt.size() > max_request_len) return usage_error("the prompt is too long");
  if (streams_answer(o, isatty(STDOUT_FILENO) == 1)) return run_stream(o, *path, prompt, *key);
  built_request request = build_request(o, prompt, *key);
  if (!request.error.empty()) return usage_error(request.error);
  if (request.text.size() > max_request_len) {
    return usage_error("the request is too long (" + std::to_string(request.text.size()) +
                       " bytes; the daemon takes at most " + std::to_string(max_request_len) + ")");
  }
  exchange_result result = exchange_request(*path, request.text);
  switch (result.status) {
    case exchange_status::reply:
      return print(render_reply(o.mode, o.raw, result.payload), o.raw);
    case exchange_status::no_reply:
      say(result.detail +
          " (an unknown provider name or a request the daemon cannot read gets no reply)");
      return exit_no_reply;
    case exchange_status::foreign:
      return foreign(result);
    case exchange_status::unreachable:
      break;
  }
  return unreachable(result);
}

}  // namespace

int main(int argc, char** argv) {
  parsed_arguments args = parse_arguments(argc, argv);
  if (!args.error.empty()) return usage_error(args.error);
  if (args.options.help) {
    std::cout << usage_text();
    return exit_success;
  }
  if (args.options.version) {
    std::cout << "duvuzo-ask " << ask_version << "\n";
    return exit_success;
  }
  if (args.options.key_store != key_action::none) return run_key_store(args.options);
  return run(args.options);
}
