// Command-line options and the run modes they select.
#include <getopt.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "daemon/daemon.h"

// These are set by daemon_main from run_modes. Any nonzero debug or log flag keeps the daemon in
// the foreground.
int debug_enabled = 0;
int log_enabled = 0;
int audit_peer_enabled = 0;

bool foreground_mode() { return debug_enabled || log_enabled; }

// Returns milliseconds, or -1 when the text is not a number of seconds in (0, 86400]. For example,
// "1.5" gives 1500. "10s", "inf", "nan" and "-3" are refused. "0.0001" rounds to 0 ms and is
// refused as well.
long parse_seconds(const char* text) {
  if (text == nullptr || *text == '\0') return -1;
  errno = 0;
  char* end = nullptr;
  const double seconds = std::strtod(text, &end);
  if (errno != 0 || *end != '\0' || !std::isfinite(seconds) || seconds <= 0 || seconds > 86400) {
    return -1;
  }
  const long ms = std::lround(seconds * 1000);
  return ms > 0 ? ms : -1;
}

namespace {

// Values start at 256 so they cannot clash with the short option characters. The four time limits
// must stay adjacent and in this order, because the default case tests optopt against the range
// from opt_connect_timeout to opt_request_timeout.
enum long_only : int {
  opt_audit_peer = 256,
  opt_connect_timeout,
  opt_idle_timeout,
  opt_timeout,
  opt_request_timeout,
  opt_listen,
  opt_allow_origin,
};

// Stores the limit `text` (seconds) in `*ms`; false, with modes.error set, when it is bad.
bool take_limit(run_modes& modes, const char* text, long* ms, const char* message) {
  *ms = parse_seconds(text);
  // A later good value does not clear modes.error, so one bad limit anywhere on the command line
  // stops start-up.
  if (*ms > 0) return true;
  modes.error = message;
  return false;
}

}  // namespace

run_modes parse_options(int argc, char** argv) {
  static const option long_options[] = {
      {"debug", no_argument, nullptr, 'd'},
      {"log", no_argument, nullptr, 'g'},
      {"audit-peer", no_argument, nullptr, opt_audit_peer},
      {"connect-timeout", required_argument, nullptr, opt_connect_timeout},
      {"idle-timeout", required_argument, nullptr, opt_idle_timeout},
      {"timeout", required_argument, nullptr, opt_timeout},
      {"request-timeout", required_argument, nullptr, opt_request_timeout},
      {"listen", required_argument, nullptr, opt_listen},
      {"allow-origin", required_argument, nullptr, opt_allow_origin},
      {nullptr, 0, nullptr, 0},
  };
  run_modes modes;
  // Zero means --idle-timeout was not given, so modes.idle_timeout_s keeps its default.
  long idle_ms = 0;
  int opt;
  // The short options "d" and "g" take no argument.
  while ((opt = getopt_long(argc, argv, "dg", long_options, nullptr)) != -1) {
    switch (opt) {
      case 'd':
        modes.debug = true;
        break;
      case 'g':
        modes.log = true;
        break;
      case opt_audit_peer:
        modes.audit_peer = true;
        break;
      case opt_connect_timeout:
        take_limit(modes, optarg, &modes.connect_timeout_ms,
                   "--connect-timeout needs a positive number of seconds");
        break;
      case opt_idle_timeout:
        take_limit(modes, optarg, &idle_ms, "--idle-timeout needs a positive number of seconds");
        break;
      case opt_timeout:
        take_limit(modes, optarg, &modes.timeout_ms,
                   "--timeout needs a positive number of seconds");
        break;
      case opt_request_timeout:
        take_limit(modes, optarg, &modes.request_timeout_ms,
                   "--request-timeout needs a positive number of seconds");
        break;
      case opt_listen:
        // --listen may be repeated. The texts are kept in order and checked by the caller.
        modes.listen.emplace_back(optarg);
        break;
      case opt_allow_origin:
        modes.allow_origins.emplace_back(optarg);
        break;
      default:
        // A time limit without its value is refused like a bad value; anything else ('?' for
        // an unknown option, already reported by getopt) is ignored.
        if (optopt >= opt_connect_timeout && optopt <= opt_request_timeout) {
          modes.error = "a time limit needs a number of seconds";
        } else if (optopt == opt_listen) {
          modes.error = "--listen needs ADDRESS:PORT";
        } else if (optopt == opt_allow_origin) {
          modes.error = "--allow-origin needs an origin";
        }
        break;
    }
  }
  // libcurl's low-speed time counts whole seconds.
  if (idle_ms > 0) modes.idle_timeout_s = (idle_ms + 999) / 1000;
  return modes;
}
