// Command-line options and the run modes they select.
#include <getopt.h>

#include "daemon/daemon.h"

int debug_enabled = 0;
int log_enabled = 0;

bool foreground_mode() { return debug_enabled || log_enabled; }

run_modes parse_options(int argc, char** argv) {
  static const option long_options[] = {
      {"debug", no_argument, nullptr, 'd'},
      {"log", no_argument, nullptr, 'g'},
      {nullptr, 0, nullptr, 0},
  };
  run_modes modes;
  int opt;
  while ((opt = getopt_long(argc, argv, "dg", long_options, nullptr)) != -1) {
    if (opt == 'd') modes.debug = true;
    if (opt == 'g') modes.log = true;
    // Anything else ('?' for an unknown option, already reported by getopt) is ignored.
  }
  return modes;
}
