// The start-up sequence of the daemon: from the command line to the ready line, with the
// release of what was created when a step fails; then the loop and the shutdown.
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <sys/un.h>
#include <syslog.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "audit/audit.h"
#include "client/client.h"
#include "common/fd.h"
#include "daemon/daemon.h"
#include "keys/keys.h"
#include "netdiag/netdiag.h"
#include "transfer/transfer.h"

namespace {

constexpr std::size_t socket_path_size = 4096;
char socket_path[socket_path_size];

// What start-up has created so far; released in reverse when a later step fails.
struct startup_state {
  unique_fd listen;
  unique_fd epoll;
  unique_fd timer;
  own_socket_file file;  // what bind made; removed again when a later step fails

  int fail() {
    listen.reset();
    remove_own_socket(file);
    epoll.reset();
    epoll_fd = -1;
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

// Socket activation (sd_listen_fds(3)): the listening socket that systemd passed, when
// LISTEN_PID names this process. Returns the descriptor, -1 when none was passed, or -2 after
// reporting one that cannot be served.
int activated_socket() {
  const int n = sd_listen_fds(1);
  if (n == 0) return -1;
  if (n < 0) {
    report_message(LOG_ERR, true, "sd_listen_fds: %s", strerror(-n));
    return -2;
  }
  if (n != 1) {
    report_message(LOG_ERR, true, "systemd passed %d sockets; duvuzo takes exactly one", n);
    return -2;
  }
  const int fd = SD_LISTEN_FDS_START;
  if (sd_is_socket_unix(fd, SOCK_STREAM, 1, nullptr, 0) <= 0) {
    report_message(LOG_ERR, true,
                   "descriptor %d from systemd is not a listening UNIX stream socket", fd);
    return -2;
  }
  return fd;
}

// The path that an activated socket is bound to, for the ready line.
void note_activated_path(int fd) {
  sockaddr_un addr{};
  socklen_t len = sizeof addr;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0 &&
      len > offsetof(sockaddr_un, sun_path) && addr.sun_path[0] != '\0') {
    snprintf(socket_path, sizeof socket_path, "%.*s",
             static_cast<int>(len - offsetof(sockaddr_un, sun_path)), addr.sun_path);
  }
}

constexpr const char* another_daemon = "another daemon is already serving %s; leaving it alone";

// Another daemon accepts connections at socket_path: it keeps its socket, this one stops.
void report_another_daemon() { report_message(LOG_ERR, true, another_daemon, socket_path); }

// The listening socket, bound at socket_path with mode 0600, unless another daemon serves
// that path. Returns 0 or 1.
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
  if (socket_is_served(socket_path)) {
    report_another_daemon();
    return st.fail();
  }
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
  st.file = note_own_socket(socket_path);
  if (chmod(socket_path, 0600) < 0) report_errno("chmod", LOG_WARNING);
  if (listen(st.listen.get(), 128) < 0) {
    report_errno("listen", LOG_ERR);
    return st.fail();
  }
  return 0;
}

// The epoll instance, with the listening socket and the timer descriptor watched for input.
int open_loop_descriptors(startup_state& st) {
  st.epoll.reset(epoll_create1(0));
  if (!st.epoll.valid()) {
    report_errno("epoll_create1", LOG_ERR);
    return st.fail();
  }
  epoll_fd = st.epoll.get();
  if (watch_descriptor(st.listen.get(), EPOLLIN, watch_op::add) < 0) {
    report_errno("epoll_ctl: server socket", LOG_ERR);
    return st.fail();
  }
  st.timer.reset(timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK));
  if (!st.timer.valid()) {
    report_errno("timerfd_create", LOG_ERR);
    return st.fail();
  }
  if (watch_descriptor(st.timer.get(), EPOLLIN, watch_op::add) < 0) {
    report_errno("epoll_ctl: timer", LOG_ERR);
    return st.fail();
  }
  return 0;
}

// libcurl's global state, share handle and multi handle.
int start_transfer_engine(startup_state& st) {
  // The callbacks registered with the multi handle use the daemon-wide descriptors.
  timer_fd = st.timer.get();
  switch (init_transfer_engine()) {
    case engine_init::ok:
      return 0;
    case engine_init::global_failed:
      report_message(LOG_ERR, true, "Failed to initialize libcurl");
      break;
    case engine_init::share_failed:
      report_message(LOG_ERR, true, "Failed to initialize share handle");
      release_transfer_engine();  // what was made: libcurl's global state
      break;
    case engine_init::multi_failed:
      report_message(LOG_ERR, true, "Failed to initialize libcurl multi handle");
      release_transfer_engine();  // the share handle and the global state
      break;
  }
  epoll_fd = -1;
  timer_fd = -1;
  return st.fail();
}

// Whether another daemon serves the socket path that the detached process will use: HOME
// taken from "/", the working directory after detaching. Reports it when so.
bool served_before_detaching(const char* home) {
  snprintf(socket_path, sizeof socket_path, "%s%s/.zarnu.sock", home[0] == '/' ? "" : "/", home);
  if (!socket_is_served(socket_path)) return false;
  fputs("Error: ", stderr);  // nothing is detached yet: the caller's standard error
  fprintf(stderr, another_daemon, socket_path);
  fputc('\n', stderr);
  return true;
}

}  // namespace

int daemon_main(int argc, char** argv) {
  run_modes modes = parse_options(argc, argv);
  if (modes.error != nullptr) {
    fprintf(stderr, "Error: %s\n", modes.error);
    return 1;
  }
  debug_enabled = modes.debug ? 1 : 0;
  log_enabled = modes.log ? 1 : 0;
  audit_peer_enabled = modes.audit_peer && modes.log ? 1 : 0;
  time_limits = {modes.connect_timeout_ms, modes.idle_timeout_s, modes.timeout_ms};
  request_timeout_ms = modes.request_timeout_ms;
  if (!hide_process_memory()) report_errno("prctl, setrlimit: hiding the memory", LOG_WARNING);

  const char* home = getenv("HOME");
  if (home == nullptr) {
    fputs("Error: HOME environment variable not set\n", stderr);
    return 1;
  }
  init_key_store(getenv("CREDENTIALS_DIRECTORY"), getenv("XDG_CONFIG_HOME"), home);
  const int activated = activated_socket();
  if (activated == -2) return 1;
  // Under a service manager (a socket it passed, or a notification socket of a Type=notify
  // unit) the daemon stays the process it started, and says when it is ready instead.
  const bool supervised = activated >= 0 || getenv("NOTIFY_SOCKET") != nullptr;
  if (!foreground_mode()) {
    // Refused here too, before the fork, so that the caller sees why and status 1; the
    // detached process checks again (another daemon may have started in between).
    if (!supervised && activated < 0 && served_before_detaching(home)) return 1;
    if (!supervised && daemonize() != 0) return 1;
    if (supervised) openlog("duvuzo", LOG_PID | LOG_NDELAY, LOG_DAEMON);
  }
  install_signals();
  snprintf(socket_path, sizeof socket_path, "%s/.zarnu.sock", home);

  startup_state st;
  if (activated >= 0) {
    // The socket file belongs to the socket unit: it is neither made nor removed here.
    st.listen.reset(activated);
    note_activated_path(activated);
  } else if (open_listening_socket(st) != 0) {
    return 1;
  }
  if (open_loop_descriptors(st) != 0) return 1;
  if (start_transfer_engine(st) != 0) return 1;
  // Without it every local model server is refused: its owner cannot be checked.
  if (open_netdiag() != 0) report_errno("socket NETLINK_SOCK_DIAG", LOG_WARNING);

  if (log_enabled) open_random_source();

  st.epoll.release();
  st.timer.release();
  // The daemon's socket: the framed door, and the HTTP door for a request line.
  static listener listeners[1];
  listeners[0] = {st.listen.release(), admit_same_user, &framed_door};
  if (foreground_mode()) {
    fprintf(stderr, "Duvuzo ready on %s\n", socket_path);
  } else {
    syslog(LOG_INFO, "Duvuzo ready on %s", socket_path);
  }
  sd_notify(0, "READY=1");  // does nothing without NOTIFY_SOCKET
  run_event_loop(listeners, 1);
  sd_notify(0, "STOPPING=1");
  shutdown_daemon(listeners, 1, st.file);  // a socket that systemd passed has no file noted
  return 0;
}
