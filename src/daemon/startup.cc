// Start-up: options, message routing, detaching, signals, the listening socket and the
// descriptors the loop needs.
#include <fcntl.h>
#include <getopt.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/timerfd.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>
#include <dirent.h>

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "daemon/daemon.h"
#include "transfer/transfer.h"

int debug_enabled = 0;
int log_enabled = 0;
volatile sig_atomic_t shutdown_requested = 0;
int epoll_fd = -1;
int timer_fd = -1;
epoll_event event_batch[event_batch_size];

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

void report_errno(const char* label, int priority) {
  if (foreground_mode()) {
    perror(label);
  } else {
    syslog(priority, "%s: %s", label, strerror(errno));
  }
}

void report_message(int priority, bool error_prefix, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  if (foreground_mode()) {
    if (error_prefix) fputs("Error: ", stderr);
    vfprintf(stderr, fmt, ap);
    fputc('\n', stderr);
  } else {
    vsyslog(priority, fmt, ap);
  }
  va_end(ap);
}

void on_shutdown_signal(int) { shutdown_requested = 1; }

namespace {

// Closes every descriptor of the process. close_range does it in one call where the kernel
// has it; otherwise the open ones are found in /proc, and only without /proc does it walk
// every number below the open-files limit (which can take minutes under large limits).
void close_all_descriptors() {
  if (syscall(SYS_close_range, 0u, ~0u, 0u) == 0) return;
  if (DIR* d = opendir("/proc/self/fd")) {
    int self = dirfd(d);
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
      int fd = atoi(e->d_name);
      if (fd != self) close(fd);
    }
    closedir(d);
    return;
  }
  long max = sysconf(_SC_OPEN_MAX);
  if (max < 0) return;
  for (long fd = max - 1; fd >= 0; --fd) close(static_cast<int>(fd));
}

}  // namespace

int daemonize() {
  pid_t pid = fork();
  if (pid < 0) {
    perror("daemonize: fork");
    return -1;
  }
  if (pid > 0) _exit(0);
  if (setsid() < 0) {
    perror("daemonize: setsid");
    return -1;
  }
  pid = fork();
  if (pid < 0) {
    perror("daemonize: second fork");
    return -1;
  }
  if (pid > 0) _exit(0);
  if (chdir("/") < 0) {
    perror("daemonize: chdir");
    return -1;
  }
  umask(0);
  close_all_descriptors();
  int null_fd = open("/dev/null", O_RDWR);
  if (null_fd < 0) {
    syslog(LOG_ERR, "Failed to open /dev/null: %s", strerror(errno));
    return -1;
  }
  dup2(null_fd, 0);
  dup2(null_fd, 1);
  dup2(null_fd, 2);
  if (null_fd > 2) close(null_fd);
  openlog("duvuzo", LOG_PID | LOG_NDELAY, LOG_DAEMON);
  syslog(LOG_INFO, "Daemon started successfully");
  return 0;
}
