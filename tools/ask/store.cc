// duvuzo-ask: the key store on disk (store.h): the thin input and output shell around the pure
// steps of keys.cc.
#include "store.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cstring>
#include <iostream>
#include <iterator>
#include <utility>

#include "common/fd.h"
#include "routing/routing.h"

namespace {

std::string system_error(const std::string& what) { return what + ": " + std::strerror(errno); }

int failure(const std::string& message) {
  std::cerr << "duvuzo-ask: " << message << "\n";
  return exit_key_failure;
}

void warn(const std::string& message) { std::cerr << "duvuzo-ask: warning: " << message << "\n"; }

std::string store_refusal(const std::string& store, const std::string& problem) {
  return "the daemon refuses every key in " + store + ": " + problem;
}

// The terminal's settings from before its echo was turned off, for the signal handler.
termios saved_termios;
volatile sig_atomic_t echo_is_off = 0;
const int echo_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

void restore_echo_and_die(int sig) {
  if (echo_is_off) tcsetattr(STDIN_FILENO, TCSANOW, &saved_termios);
  signal(sig, SIG_DFL);
  raise(sig);
}

// Turns the echo of the terminal on standard input off for its lifetime. A signal that ends
// the command turns it back on first: the shell must not be left without echo.
class no_echo {
 public:
  no_echo() {
    if (tcgetattr(STDIN_FILENO, &saved_termios) != 0) return;  // not a terminal
    terminal_ = true;
    struct sigaction action {};
    action.sa_handler = restore_echo_and_die;
    sigemptyset(&action.sa_mask);
    for (size_t i = 0; i < std::size(echo_signals); ++i) {
      sigaction(echo_signals[i], &action, &previous_[i]);
    }
    termios quiet = saved_termios;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    echo_is_off = 1;
    // TCSAFLUSH drops what was typed (and echoed) before the echo went off.
    quiet_ = tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0;
  }
  ~no_echo() {
    if (!terminal_) return;
    tcsetattr(STDIN_FILENO, TCSANOW, &saved_termios);
    echo_is_off = 0;
    for (size_t i = 0; i < std::size(echo_signals); ++i) {
      sigaction(echo_signals[i], &previous_[i], nullptr);
    }
  }
  no_echo(const no_echo&) = delete;
  no_echo& operator=(const no_echo&) = delete;

  bool terminal() const { return terminal_; }
  bool quiet() const { return quiet_; }

 private:
  bool terminal_ = false;
  bool quiet_ = false;
  struct sigaction previous_[std::size(echo_signals)] = {};
};

// Reads standard input onto `input` up to its first line end or its end; "" or what failed.
std::string read_first_line(std::string& input) {
  char buf[4096];
  while (input.find('\n') == std::string::npos) {
    if (input.size() > max_key_input) {
      return "the key is too long: no line end in the first " + std::to_string(max_key_input) +
             " bytes of standard input";
    }
    ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return system_error("cannot read standard input");
    if (n == 0) break;
    input.append(buf, static_cast<size_t>(n));
  }
  return {};
}

// Creates the directory `path` and its missing parents with mode 0700 (less the umask).
std::string make_directories(const std::string& path) {
  for (size_t end = path.find('/', 1);; end = path.find('/', end + 1)) {
    const std::string part = path.substr(0, end);
    struct stat st;
    if (part.back() != '/' && mkdir(part.c_str(), 0700) != 0 && errno != EEXIST &&
        !(stat(part.c_str(), &st) == 0 && S_ISDIR(st.st_mode))) {
      return system_error("cannot create the directory " + part);
    }
    if (end == std::string::npos) return {};
  }
}

std::string write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return system_error("cannot write the key file");
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Writes the key file's text to `fd`, on disk before the descriptor is closed.
std::string write_key_file(unique_fd fd, std::string_view key) {
  std::string error = write_all(fd.get(), key);
  if (error.empty()) error = write_all(fd.get(), "\n");
  if (error.empty() && fsync(fd.get()) != 0) error = system_error("cannot sync the key file");
  if (error.empty() && close(fd.release()) != 0) error = system_error("cannot write the key file");
  return error;
}

// Puts a rename or removal in `dir` on disk.
std::string sync_directory(const std::string& dir) {
  unique_fd fd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid() || fsync(fd.get()) != 0) return system_error("cannot sync " + dir);
  return {};
}

}  // namespace

new_key read_new_key(std::string_view provider) {
  std::string input;
  std::string error;
  {
    no_echo echo;
    if (echo.terminal() && !echo.quiet()) {
      return {{}, system_error("cannot turn off the echo of the terminal")};
    }
    if (echo.terminal()) std::cerr << "Key for " << provider << ": " << std::flush;
    error = read_first_line(input);
    if (echo.terminal()) std::cerr << "\n";  // for the line end typed, which was not echoed
  }
  if (!error.empty()) return {{}, error};
  return key_from_input(input);
}

int store_key(const std::string& store, const std::string& provider, std::string_view key) {
  umask(077);  // the directories get 0700 and the temporary file 0600, never more
  if (std::string error = make_directories(store); !error.empty()) return failure(error);
  struct stat st;
  if (stat(store.c_str(), &st) != 0) return failure(system_error("cannot use " + store));
  if (!S_ISDIR(st.st_mode)) return failure(store + " is not a directory");
  if (const char* problem = key_dir_problem(st, geteuid())) {
    return failure("the key is not stored: " + store_refusal(store, problem));
  }
  std::string temporary = store + "/." + provider + ".XXXXXX";
  unique_fd fd(mkostemp(temporary.data(), O_CLOEXEC));
  if (!fd.valid()) return failure(system_error("cannot create a file in " + store));
  const std::string path = store + "/" + provider;
  std::string error = write_key_file(std::move(fd), key);
  if (error.empty() && rename(temporary.c_str(), path.c_str()) != 0) {
    error = system_error("cannot replace " + path);
  }
  if (!error.empty()) {
    unlink(temporary.c_str());
    return failure(error);
  }
  if (std::string sync = sync_directory(store); !sync.empty()) return failure(sync);
  return exit_success;
}

int forget_key(const std::string& store, const std::string& provider) {
  const std::string path = store + "/" + provider;
  if (unlink(path.c_str()) != 0) {
    if (errno == ENOENT) return failure("no key is stored for " + provider + ": no " + path);
    return failure(system_error("cannot remove " + path));
  }
  if (std::string sync = sync_directory(store); !sync.empty()) return failure(sync);
  return exit_success;
}

int list_keys(const std::string& store) {
  unique_fd dir(open(store.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid() && errno == ENOENT) return exit_success;  // no store, no keys
  if (!dir.valid()) return failure(system_error("cannot open the key store " + store));
  struct stat st;
  if (fstat(dir.get(), &st) != 0) return failure(system_error("cannot use " + store));
  if (const char* problem = key_dir_problem(st, geteuid())) {
    warn(store_refusal(store, problem));
  }
  int status = exit_success;
  for (const provider_entry* row = provider_table; row->name != nullptr; ++row) {
    const std::string path = store + "/" + row->name;
    if (fstatat(dir.get(), row->name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) status = failure(system_error("cannot use " + path));
      continue;
    }
    std::cout << row->name << "\n" << std::flush;
    if (const char* problem = key_file_problem(st, geteuid())) {
      warn("the daemon refuses " + path + ": " + problem);
    }
  }
  return status;
}
