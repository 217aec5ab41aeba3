// Detaching from the terminal and the session: the daemon mode's double fork.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "daemon/daemon.h"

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
  // Only the owner's bits: whatever the daemon or a library it calls creates stays private.
  // (The socket file gets its mode 0600 from its own mask at bind either way.)
  umask(077);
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
