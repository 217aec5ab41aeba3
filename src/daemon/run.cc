// The start-up sequence of the daemon: from the command line to the ready line, with the
// release of what was created when a step fails.
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/fd.h"
#include "daemon/daemon.h"
#include "transfer/transfer.h"

namespace {

constexpr std::size_t socket_path_size = 4096;
char socket_path[socket_path_size];

// What start-up has created so far; released in reverse when a later step fails.
struct startup_state {
  unique_fd listen;
  unique_fd epoll;
  unique_fd timer;
  bool file_created = false;

  int fail() {
    listen.reset();
    if (file_created) unlink(socket_path);
    epoll.reset();
    timer.reset();
    return 1;
  }
};

void install_signals() {
  signal(SIGTERM, on_shutdown_signal);
  signal(SIGINT, on_shutdown_signal);
  signal(SIGPIPE, SIG_IGN);
  // The loop unblocks these only inside its wait, so a signal can never slip in between the
  // test of shutdown_requested and the start of the wait.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigprocmask(SIG_BLOCK, &set, nullptr);
}

// Steps 6 to 11: the listening socket, bound at socket_path with mode 0600. Returns 0 or 1.
int open_listening_socket(startup_state& st) {
  st.listen.reset(socket(AF_UNIX, SOCK_STREAM, 0));
  if (!st.listen.valid()) {
    report_errno("socket", LOG_ERR);
    return st.fail();
  }
  sockaddr_un addr;
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  if (std::strlen(socket_path) > sizeof addr.sun_path - 1) {
    report_message(LOG_ERR, true, "socket path too long: %s", socket_path);
    return st.fail();
  }
  std::strncpy(addr.sun_path, socket_path, sizeof addr.sun_path - 1);
  if (unlink(socket_path) < 0 && errno != ENOENT) {
    report_errno("unlink (stale socket)", LOG_WARNING);
  }
  // The file is created under a mask that leaves only the owner's bits, so it never exists
  // with wider permissions, not even until the chmod below.
  mode_t old_mask = umask(0177);
  int rc = bind(st.listen.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  umask(old_mask);
  if (rc < 0) {
    report_errno("bind", LOG_ERR);
    return st.fail();
  }
  st.file_created = true;
  if (chmod(socket_path, 0600) < 0) report_errno("chmod", LOG_WARNING);
  if (listen(st.listen.get(), 128) < 0) {
    report_errno("listen", LOG_ERR);
    return st.fail();
  }
  return 0;
}

// Steps 12 to 15: the epoll instance and the timer descriptor, both watching for input.
int open_loop_descriptors(startup_state& st) {
  st.epoll.reset(epoll_create1(0));
  if (!st.epoll.valid()) {
    report_errno("epoll_create1", LOG_ERR);
    return st.fail();
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = static_cast<std::uint64_t>(st.listen.get());
  if (epoll_ctl(st.epoll.get(), EPOLL_CTL_ADD, st.listen.get(), &ev) < 0) {
    report_errno("epoll_ctl: server socket", LOG_ERR);
    return st.fail();
  }
  st.timer.reset(timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK));
  if (!st.timer.valid()) {
    report_errno("timerfd_create", LOG_ERR);
    return st.fail();
  }
  ev.data.u64 = static_cast<std::uint64_t>(st.timer.get());
  if (epoll_ctl(st.epoll.get(), EPOLL_CTL_ADD, st.timer.get(), &ev) < 0) {
    report_errno("epoll_ctl: timer", LOG_ERR);
    return st.fail();
  }
  return 0;
}

// Steps 16 to 18: libcurl's global state, share handle and multi handle.
int start_transfer_engine(startup_state& st) {
  // The callbacks registered with the multi handle use the daemon-wide descriptors.
  epoll_fd = st.epoll.get();
  timer_fd = st.timer.get();
  switch (init_transfer_engine()) {
    case engine_init::ok:
      return 0;
    case engine_init::global_failed:
      report_message(LOG_ERR, true, "Failed to initialize libcurl");
      break;
    case engine_init::share_failed:
      report_message(LOG_ERR, true, "Failed to initialize share handle");
      curl_global_cleanup();
      break;
    case engine_init::multi_failed:
      report_message(LOG_ERR, true, "Failed to initialize libcurl multi handle");
      curl_share_cleanup(share_handle);
      share_handle = nullptr;
      curl_global_cleanup();
      break;
  }
  epoll_fd = -1;
  timer_fd = -1;
  return st.fail();
}

}  // namespace

int daemon_main(int argc, char** argv) {
  run_modes modes = parse_options(argc, argv);
  debug_enabled = modes.debug ? 1 : 0;
  log_enabled = modes.log ? 1 : 0;

  const char* home = getenv("HOME");
  if (home == nullptr) {
    fputs("Error: HOME environment variable not set\n", stderr);
    return 1;
  }
  if (!foreground_mode() && daemonize() != 0) return 1;
  install_signals();
  snprintf(socket_path, sizeof socket_path, "%s/.zarnu.sock", home);

  startup_state st;
  if (open_listening_socket(st) != 0) return 1;
  if (open_loop_descriptors(st) != 0) return 1;
  if (start_transfer_engine(st) != 0) return 1;

  st.epoll.release();
  st.timer.release();
  int listen_fd = st.listen.release();
  if (foreground_mode()) {
    fprintf(stderr, "Duvuzo ready on %s\n", socket_path);
  } else {
    syslog(LOG_INFO, "Duvuzo ready on %s", socket_path);
  }
  run_event_loop(listen_fd);
  shutdown_daemon(listen_fd, socket_path);
  return 0;
}
