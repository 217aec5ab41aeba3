// duvuzo-ask: command-line parsing and the --help text.
#include <getopt.h>

#include <string>

#include "ask.h"

namespace {

// Turns the command line into ask_options in two passes. parse_arguments runs getopt_long over
// argv, and for each option calls note_option before apply_option: note_option tallies it in
// request_kinds, and apply_option stores its value and may return a usage error at once. After the
// loop, the words left over become the prompt, and check_combination applies the rules that
// involve several options together. Long-only options take values from 256 up, so they cannot
// collide with the single-byte letters that getopt_long returns for short options.
enum long_only : int {
  opt_key_env = 256,
  opt_key_file,
  opt_set_key,
  opt_forget_key,
  opt_keys,
  opt_stream,
  opt_no_stream,
};

// Each long name returns the same value as its short letter, so both spellings reach one case in
// apply_option. long_name looks names up here by that value, and the all-null row ends the table
// for getopt_long and for that loop.
const option long_options[] = {
    {"provider", required_argument, nullptr, 'p'},
    {"model", required_argument, nullptr, 'm'},
    {"system", required_argument, nullptr, 's'},
    {"key-env", required_argument, nullptr, opt_key_env},
    {"key-file", required_argument, nullptr, opt_key_file},
    {"list-models", no_argument, nullptr, 'l'},
    {"command", required_argument, nullptr, 'c'},
    {"raw", no_argument, nullptr, 'r'},
    {"stream", no_argument, nullptr, opt_stream},
    {"no-stream", no_argument, nullptr, opt_no_stream},
    {"socket", required_argument, nullptr, 'S'},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},
    {"set-key", required_argument, nullptr, opt_set_key},
    {"forget-key", required_argument, nullptr, opt_forget_key},
    {"keys", no_argument, nullptr, opt_keys},
    {nullptr, 0, nullptr, 0},
};

// The option getopt_long just complained about, as the user wrote it.
std::string offending_option(char* const argv[]) {
  // A long option is cut at '=', so "--model=x" is reported as "--model". For a short option,
  // optopt holds the letter. Values from 256 up are long-only, so they fall back to the word
  // itself.
  std::string text = argv[optind - 1];
  if (text.starts_with("--")) return text.substr(0, text.find('='));
  if (optopt > 0 && optopt < 256) return std::string("-") + static_cast<char>(optopt);
  return text;
}

// The long name of option `c`, with its dashes.
std::string long_name(int c) {
  // The search stops at the null row and returns "" when no row carries `c`.
  for (const option* o = long_options; o->name != nullptr; ++o) {
    if (o->val == c) return std::string("--") + o->name;
  }
  return {};
}

// Which request-kind and key store options were given.
struct request_kinds {
  // These are kept apart from ask_options::mode, which holds only the last of -l and -c; both
  // flags are needed to refuse the pair.
  bool listing = false;
  bool commanding = false;
  std::string store_option;  ///< the first key store option given
  // This is a count rather than a flag, so that "--keys --keys" also reaches 2 and is refused.
  int store_options = 0;     ///< how many key store options were given
  std::string other_option;  ///< the first option given that is neither that nor help/version
};

bool is_store_option(int c) { return c == opt_set_key || c == opt_forget_key || c == opt_keys; }

// Notes option `c` in `kinds`, for the checks of check_combination.
void note_option(int c, request_kinds& kinds) {
  if (is_store_option(c)) {
    // The post-increment stores the name only when the count was 0, so the messages always name
    // the first key store option given.
    if (kinds.store_options++ == 0) kinds.store_option = long_name(c);
  } else if (c != 'h' && c != 'V' && kinds.other_option.empty()) {
    kinds.other_option = long_name(c);
  }
}

// Takes one option into `o`; returns the usage error it makes, if any.
std::string apply_option(int c, const char* arg, ask_options& o, request_kinds& kinds) {
  switch (c) {
    case 'p':
      // An empty name would leave provider empty, which the request reads as no provider at all.
      if (*arg == 0) return "--provider needs a name";  // would silently mean the own service
      o.provider = arg;
      break;
    case 'm':
      o.model = arg;
      break;
    case 's':
      o.system = arg;
      // The flag is set apart from the text, so "--system=" with an empty text still counts for
      // the chat-only check in check_combination.
      o.has_system = true;
      break;
    case opt_key_env:
      if (*arg == 0) return "--key-env needs a variable name";
      o.key_env = arg;
      break;
    case opt_key_file:
      if (*arg == 0) return "--key-file needs a file name";
      o.key_file = arg;
      break;
    case 'l':
      kinds.listing = true;
      // A later -l or -c overwrites mode. The kinds flags remember both, so check_combination can
      // still refuse them together.
      o.mode = ask_mode::list_models;
      break;
    case 'c':
      kinds.commanding = true;
      o.command = arg;
      o.mode = ask_mode::command;
      break;
    case 'r':
      o.raw = true;
      break;
    case opt_stream:
      o.stream = stream_choice::always;
      break;
    case opt_no_stream:
      o.stream = stream_choice::never;
      break;
    case 'S':
      o.socket_path = arg;
      break;
    case 'h':
      o.help = true;
      break;
    case 'V':
      o.version = true;
      break;
    case opt_set_key:
    case opt_forget_key:
      // A later store option overwrites key_store, but store_options has counted both, so
      // check_store_combination refuses the pair. The provider name is checked here, and a
      // non-empty error stops parsing at once.
      o.key_store = c == opt_set_key ? key_action::set : key_action::forget;
      o.key_provider = arg;
      return unknown_provider_error(arg);
    case opt_keys:
      o.key_store = key_action::list;
      break;
  }
  return {};
}

// The key store options work on their own: no request, so no other option and no prompt.
std::string check_store_combination(const ask_options& o, const request_kinds& kinds) {
  // The count is checked first, so with two store options the message is about the pair and not
  // about other options.
  if (kinds.store_options > 1) return "--set-key, --forget-key and --keys go one at a time";
  if (!kinds.other_option.empty()) {
    return kinds.store_option + " cannot be used with " + kinds.other_option;
  }
  if (!o.words.empty()) return kinds.store_option + " takes no prompt";
  return {};
}

// The combinations that no single option can check.
std::string check_combination(const ask_options& o, const request_kinds& kinds) {
  // With --help or --version, no combination is checked, so "--help --keys word" parses cleanly
  // and main prints the help.
  if (o.help || o.version) return {};
  if (kinds.store_options > 0) return check_store_combination(o, kinds);
  if (kinds.listing && kinds.commanding) {
    return "--list-models and --command cannot be used together";
  }
  if (!o.key_env.empty() && !o.key_file.empty()) {
    return "--key-env and --key-file cannot be used together";
  }
  // The pair -l and -c was refused above, so kinds.listing alone tells which of the two options
  // the message names.
  if (o.mode != ask_mode::chat && !o.words.empty()) {
    return std::string(kinds.listing ? "--list-models" : "--command") + " takes no prompt";
  }
  if (o.mode != ask_mode::chat && o.has_system) {
    return "--system is only for chat requests";
  }
  // Only an explicit --stream is refused here. stream_choice::automatic with -l, -c or --raw
  // passes, and streams_answer then decides.
  if (o.stream == stream_choice::always && (o.mode != ask_mode::chat || o.raw)) {
    return "--stream is only for chat answers printed as text (not --list-models, --command or "
           "--raw)";
  }
  return {};
}

}  // namespace

parsed_arguments parse_arguments(int argc, char* const argv[]) {
  parsed_arguments result;
  request_kinds kinds;
  // With optind set to 0, glibc reinitialises getopt completely, so parse_arguments can run more
  // than once in one process.
  optind = 0;  // full re-initialisation (glibc)
  // This keeps getopt_long from printing its own messages. The leading ':' in the option string
  // makes a missing argument return ':' instead of '?', so the two errors get different texts.
  opterr = 0;  // the messages are ours
  int c;
  while ((c = getopt_long(argc, argv, ":p:m:s:lc:rS:hV", long_options, nullptr)) != -1) {
    if (c == ':') {
      result.error = "option '" + offending_option(argv) + "' needs an argument";
    } else if (c == '?') {
      result.error = "unknown option '" + offending_option(argv) + "'";
    } else {
      note_option(c, kinds);
      result.error = apply_option(c, optarg, result.options, kinds);
    }
    // The first error is the one reported; options after it are not looked at.
    if (!result.error.empty()) return result;
  }
  // glibc's getopt_long moves words that are not options to the end by default, so prompt words
  // written between options still land here.
  for (int i = optind; i < argc; ++i) result.options.words.emplace_back(argv[i]);
  result.error = check_combination(result.options, kinds);
  return result;
}

std::string usage_text() {
  return R"(Usage: duvuzo-ask [OPTION]... [PROMPT]...
  or:  duvuzo-ask --set-key=PROVIDER | --forget-key=PROVIDER | --keys
Send one request to the duvuzo daemon and print the answer, or manage the keys it holds.

The prompt is the PROMPT words joined by blanks or, when there are none, standard input
(without its trailing line ends).

Options:
  -p, --provider=NAME   provider to ask (default: the daemon's own service, "zarnu")
  -m, --model=MODEL     model to use (default: the provider's default model)
  -s, --system=TEXT     system prompt sent before the question
      --key-env=VAR     take the API key from the environment variable VAR
      --key-file=FILE   take the API key from the first line of FILE
  -l, --list-models     print the provider's model names, one per line
  -c, --command=JSON    send a command request whose "command" member is JSON,
                        and print the reply as it came
  -r, --raw             print the reply payload as it came, without a line end added
                        (control characters unchanged, even on a terminal)
      --stream          print the answer as it arrives (the default when standard
                        output is a terminal); chat requests only, not with --raw
      --no-stream       print the answer once it is complete
  -S, --socket=PATH     the daemon's socket (default: $HOME/.zarnu.sock)
  -h, --help            print this help and exit
  -V, --version         print the version and exit

Key store (each of these alone, without other options or a prompt):
      --set-key=PROVIDER     store the key read from the first line of standard input
                             (not echoed, after a prompt, when it is a terminal)
      --forget-key=PROVIDER  remove the stored key
      --keys                 print the providers that have a stored key, one per line

The key is never taken from the command line, where other users could see it in the
process list. Without --key-env or --key-file no key is sent, and the daemon uses the
key stored for the provider, if any.

The daemon holds keys in $XDG_CONFIG_HOME/duvuzo/keys (default: ~/.config/duvuzo/keys),
one file per provider name holding the key on its first line. --set-key creates the
directory with mode 0700 and replaces the file atomically with one of mode 0600. The
daemon refuses a key file that is a symbolic link, not owned by you, readable by group or
others or larger than 8 KiB, and every key of a directory group or others can write to;
--keys warns about those.

Output: the answer's "content" text, or one model name per line, on standard output;
an "error" reply on standard error. A streamed answer goes through the daemon's HTTP door
on the same socket (POST /v1/chat/completions with "stream": true) and is printed piece by
piece as the provider writes it; other requests use the framed protocol.
On a terminal, control characters of the daemon's text show as escapes: C0 and DEL as
\x1b, C1 (U+0080 to U+009F) as \u009b, a byte 0x80 to 0x9F outside UTF-8 as \x9b (tab and
line feed stay); --raw and output to a pipe or file keep the bytes as they came.

Exit status:
  0   success
  1   the daemon answered with an error reply (its "error" text is on standard error;
      with --raw or --command the reply is printed as it came), or a streamed answer
      with an error status or an error event (the text so far stays printed); or a key
      store operation failed (no key to forget, a file that cannot be written)
  2   the daemon closed the connection without a reply, or in the middle of one (for
      example an unknown provider name or a request it cannot read)
  3   the daemon is not reachable: start it with `duvuzo` or `systemctl --user start duvuzo`;
      or another user (neither you nor root) serves the socket, and nothing was sent
  64  bad usage (options, key source, refused key, empty prompt, socket path)

Examples:
  duvuzo-ask --set-key openai
  duvuzo-ask -p openai "Name three prime numbers."
  duvuzo-ask -p openai --key-env OPENAI_API_KEY "Name three prime numbers."
  git diff | duvuzo-ask -p anthropic --key-file ~/.config/anthropic.key -s "Review this patch."
  duvuzo-ask -p ollama --list-models
)";
}
