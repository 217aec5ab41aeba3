// Start-up time: runs the daemon again and again and measures how long it takes to print its
// ready line and to accept its first connection.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/fd.h"
#include "loadgen/loadgen.h"

namespace {

constexpr std::uint64_t give_up_ns = 5'000'000'000;

bool can_connect(const sockaddr_un& addr) {
  unique_fd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  return fd.valid() &&
         connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
}

// Reads the child's standard error until `line` has been seen; false on end of file or after
// the give-up time.
bool wait_for_line(int fd, const std::string& line, std::uint64_t t0) {
  std::string seen;
  char buf[4096];
  while (seen.find(line) == std::string::npos) {
    if (now_ns() - t0 > give_up_ns) return false;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    seen.append(buf, static_cast<std::size_t>(n));
  }
  return true;
}

// Stops the started process (and, for a detached daemon, the listener) and waits for it.
void stop(pid_t child, pid_t listener) {
  if (listener > 0 && listener != child) kill(listener, SIGTERM);
  kill(child, SIGTERM);
  int status = 0;
  waitpid(child, &status, 0);
  if (listener > 0 && listener != child) {
    const std::uint64_t t0 = now_ns();
    while (kill(listener, 0) == 0 && now_ns() - t0 < give_up_ns) usleep(1000);
  }
}

// Median time, over `runs` runs, from fork to the exit of `argv`.
double run_to_exit_ms(std::vector<const char*> argv, int runs) {
  argv.push_back(nullptr);
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    const std::uint64_t t0 = now_ns();
    const pid_t child = fork();
    if (child < 0) return -1;
    if (child == 0) {
      const int null_fd = open("/dev/null", O_WRONLY);
      dup2(null_fd, 1);
      execv(argv[0], const_cast<char**>(argv.data()));
      _exit(127);
    }
    int status = 0;
    waitpid(child, &status, 0);
    times.push_back(static_cast<double>(now_ns() - t0) / 1e6);
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

double median_ms(std::vector<double> v) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int run_startup(const std::string& socket_path, const std::string& wait_line, int runs,
                const std::vector<std::string>& argv) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket_path.c_str(), sizeof addr.sun_path - 1);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<double> to_line, to_connect;
  for (int run = 0; run < runs; ++run) {
    unlink(socket_path.c_str());
    int pipe_fds[2] = {-1, -1};
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) return 1;
    unique_fd err_read(pipe_fds[0]), err_write(pipe_fds[1]);
    const std::uint64_t t0 = now_ns();
    const pid_t child = fork();
    if (child < 0) return 1;
    if (child == 0) {
      dup2(err_write.get(), 2);
      execv(args[0], args.data());
      _exit(127);
    }
    err_write.reset();
    if (!wait_line.empty()) {
      if (!wait_for_line(err_read.get(), wait_line, t0)) {
        std::fprintf(stderr, "startup: no ready line from %s\n", args[0]);
        stop(child, 0);
        return 1;
      }
      to_line.push_back(static_cast<double>(now_ns() - t0) / 1e6);
    }
    while (!can_connect(addr)) {
      if (now_ns() - t0 > give_up_ns) {
        std::fprintf(stderr, "startup: %s did not accept a connection\n", args[0]);
        stop(child, 0);
        return 1;
      }
      usleep(50);
    }
    to_connect.push_back(static_cast<double>(now_ns() - t0) / 1e6);
    stop(child, listener_pid(socket_path));
  }
  std::printf("mode=startup runs=%d ready_line_ms_median=%.2f ready_line_ms_max=%.2f", runs,
              median_ms(to_line),
              to_line.empty() ? -1 : *std::max_element(to_line.begin(), to_line.end()));
  std::printf(" connect_ms_median=%.2f connect_ms_max=%.2f", median_ms(to_connect),
              *std::max_element(to_connect.begin(), to_connect.end()));
  // This program links the same libcurl: "version" loads it, prints its version and exits.
  std::printf(" true_ms_median=%.2f libcurl_program_ms_median=%.2f\n",
              run_to_exit_ms({"/bin/true"}, runs),
              run_to_exit_ms({"/proc/self/exe", "version"}, runs));
  return 0;
}
