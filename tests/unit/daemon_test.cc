// Unit tests of the daemon module: command-line parsing.
#include "daemon/daemon.h"

#include <getopt.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

run_modes parse(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  optind = 0;  // glibc: start a fresh scan
  opterr = 0;  // keep the test output quiet about the unknown options below
  run_modes m = parse_options(static_cast<int>(args.size()), argv.data());
  opterr = 1;
  return m;
}

TEST(DaemonOptions, Modes) {
  struct row {
    std::vector<std::string> args;
    bool debug, log;
  } rows[] = {
      {{"duvuzo"}, false, false},
      {{"duvuzo", "-d"}, true, false},
      {{"duvuzo", "-g"}, false, true},
      {{"duvuzo", "-dg"}, true, true},
      {{"duvuzo", "-d", "-g"}, true, true},
      {{"duvuzo", "--debug", "--log"}, true, true},
      {{"duvuzo", "-x", "-d"}, true, false},         // unknown option ignored
      {{"duvuzo", "--verbose", "-g"}, false, true},  // unknown long option ignored
      {{"duvuzo", "stray", "-d"}, true, false},      // non-options ignored
      {{"duvuzo", "-dd"}, true, false},
  };
  for (row& r : rows) {
    SCOPED_TRACE(testing::PrintToString(r.args));
    run_modes m = parse(r.args);
    EXPECT_EQ(m.debug, r.debug);
    EXPECT_EQ(m.log, r.log);
  }
}

TEST(DaemonOptions, RequestTimeout) {
  struct row {
    std::vector<std::string> args;
    long ms;     // the request deadline
    bool error;  // start-up stops (and the value does not matter)
  } rows[] = {
      {{"duvuzo", "-d"}, 30000, false},  // the default
      {{"duvuzo", "--request-timeout", "5"}, 5000, false},
      {{"duvuzo", "--request-timeout=0.25"}, 250, false},
      {{"duvuzo", "--request-timeout", "0"}, 30000, true},
      {{"duvuzo", "--request-timeout", "soon"}, 30000, true},
      {{"duvuzo", "--request-timeout"}, 30000, true},  // no value
  };
  for (row& r : rows) {
    SCOPED_TRACE(testing::PrintToString(r.args));
    run_modes m = parse(r.args);
    EXPECT_EQ(m.error != nullptr, r.error);
    if (!r.error) {
      EXPECT_EQ(m.request_timeout_ms, r.ms);
    }
  }
}

}  // namespace
