// The start-up sequence of the daemon: from the command line to the ready line, with the
// release of what was created when a step fails; then the loop and the shutdown.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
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
#include "daemon/listen_address.h"
#include "keys/keys.h"
#include "netdiag/netdiag.h"
#include "transfer/transfer.h"

namespace {

constexpr std::size_t socket_path_size = 4096;
char socket_path[socket_path_size];

// Most TCP listeners served (--listen, or passed by the service manager).
constexpr int max_tcp_listeners = 16;

// What start-up has created so far; released in reverse when a later step fails.
struct startup_state {
  unique_fd listen;
  unique_fd tcp[max_tcp_listeners];
  int tcp_count = 0;
  unique_fd epoll;
  unique_fd timer;
  own_socket_file file;  // what bind made; removed again when a later step fails

  int fail() {
    listen.reset();
    for (unique_fd& t : tcp) t.reset();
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

// True for a socket bound to a loopback address (127.0.0.0/8, ::1, or 127.0.0.0/8 mapped).
bool bound_to_loopback(int fd) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) < 0) return false;
  if (addr.ss_family == AF_INET) {
    return (ntohl(reinterpret_cast<const sockaddr_in&>(addr).sin_addr.s_addr) >> 24) == 127;
  }
  if (addr.ss_family != AF_INET6) return false;
  const in6_addr& a = reinterpret_cast<const sockaddr_in6&>(addr).sin6_addr;
  return IN6_IS_ADDR_LOOPBACK(&a) || (IN6_IS_ADDR_V4MAPPED(&a) && a.s6_addr[12] == 127);
}

// Socket activation (sd_listen_fds(3)): the sockets that systemd passed, when LISTEN_PID
// names this process: exactly one listening UNIX stream socket (the framed and HTTP doors)
// besides any listening TCP sockets bound to loopback addresses (the HTTP door). Returns the UNIX
// socket's descriptor or -1 (none passed; the TCP ones are in `st`), or -2 after reporting one
// that cannot be served.
int activated_sockets(startup_state& st) {
  const int n = sd_listen_fds(1);
  if (n == 0) return -1;
  if (n < 0) {
    report_message(LOG_ERR, true, "sd_listen_fds: %s", strerror(-n));
    return -2;
  }
  int unix_fd = -1;
  for (int fd = SD_LISTEN_FDS_START; fd < SD_LISTEN_FDS_START + n; ++fd) {
    if (sd_is_socket_inet(fd, 0, SOCK_STREAM, 1, 0) > 0) {
      if (!bound_to_loopback(fd)) {
        report_message(LOG_ERR, true,
                       "descriptor %d from systemd listens on an address that is not loopback: "
                       "duvuzo serves only its own user on this machine",
                       fd);
        return -2;
      }
      if (st.tcp_count == max_tcp_listeners) {
        report_message(LOG_ERR, true, "systemd passed more than %d TCP sockets", max_tcp_listeners);
        return -2;
      }
      // Accepting must never block the loop.
      fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
      st.tcp[st.tcp_count++].reset(fd);
      continue;
    }
    if (unix_fd >= 0) {
      report_message(LOG_ERR, true, "systemd passed %d sockets; duvuzo takes exactly one", n);
      return -2;
    }
    if (sd_is_socket_unix(fd, SOCK_STREAM, 1, nullptr, 0) <= 0) {
      report_message(LOG_ERR, true,
                     "descriptor %d from systemd is not a listening UNIX stream socket", fd);
      return -2;
    }
    unix_fd = fd;
  }
  return unix_fd;
}

// Says where a TCP listener serves: "Duvuzo listens on http://127.0.0.1:8080".
void report_tcp_listener(int fd) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) < 0) return;
  char host[INET6_ADDRSTRLEN] = "?";
  int port = 0;
  const bool v6 = addr.ss_family == AF_INET6;
  if (v6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(addr);
    inet_ntop(AF_INET6, &a.sin6_addr, host, sizeof host);
    port = ntohs(a.sin6_port);
  } else {
    const auto& a = reinterpret_cast<const sockaddr_in&>(addr);
    inet_ntop(AF_INET, &a.sin_addr, host, sizeof host);
    port = ntohs(a.sin_port);
  }
  report_message(LOG_INFO, false, "Duvuzo listens on http://%s%s%s:%d", v6 ? "[" : "", host,
                 v6 ? "]" : "", port);
}

// A listening TCP socket on `a`, or an invalid descriptor with `why` set ("Address already in
// use", for one).
unique_fd open_tcp_listener(const listen_address& a, const char*& why) {
  unique_fd fd(socket(a.addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  const int on = 1;
  if (fd.valid()) {
    setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (a.addr.ss_family == AF_INET6) {
      setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    }
  }
  if (!fd.valid() || bind(fd.get(), reinterpret_cast<const sockaddr*>(&a.addr), a.len) < 0 ||
      listen(fd.get(), 128) < 0) {
    why = strerror(errno);
    fd.reset();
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
  for (int i = 0; i < st.tcp_count; ++i) {
    if (watch_descriptor(st.tcp[i].get(), EPOLLIN, watch_op::add) < 0) {
      report_errno("epoll_ctl: TCP socket", LOG_ERR);
      return st.fail();
    }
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
  // The TCP listeners asked for: only loopback addresses, checked before anything starts.
  static listen_address tcp_addresses[max_tcp_listeners];
  if (modes.listen.size() > static_cast<std::size_t>(max_tcp_listeners)) {
    fprintf(stderr, "Error: at most %d --listen addresses\n", max_tcp_listeners);
    return 1;
  }
  for (std::size_t i = 0; i < modes.listen.size(); ++i) {
    const std::string why = parse_listen_address(modes.listen[i], tcp_addresses[i]);
    if (!why.empty()) {
      fprintf(stderr, "Error: --listen %s: %s\n", modes.listen[i].c_str(), why.c_str());
      return 1;
    }
  }
  init_key_store(getenv("CREDENTIALS_DIRECTORY"), getenv("XDG_CONFIG_HOME"), home);
  startup_state st;
  const int activated = activated_sockets(st);
  if (activated == -2) return 1;
  // Under a service manager (a socket it passed, or a notification socket of a Type=notify
  // unit) the daemon stays the process it started, and says when it is ready instead.
  const bool supervised = activated >= 0 || st.tcp_count > 0 || getenv("NOTIFY_SOCKET") != nullptr;
  if (!foreground_mode()) {
    // Refused here too, before the fork, so that the caller sees why and status 1; the
    // detached process checks again (another daemon may have started in between).
    if (!supervised && activated < 0 && served_before_detaching(home)) return 1;
    // A port that is taken is found now too, while the caller still sees the error.
    for (std::size_t i = 0; !supervised && i < modes.listen.size(); ++i) {
      const char* why = nullptr;
      if (!open_tcp_listener(tcp_addresses[i], why).valid()) {
        fprintf(stderr, "Error: --listen %s: %s\n", modes.listen[i].c_str(), why);
        return 1;
      }
    }
    if (!supervised && daemonize() != 0) return 1;
    if (supervised) openlog("duvuzo", LOG_PID | LOG_NDELAY, LOG_DAEMON);
  }
  install_signals();
  snprintf(socket_path, sizeof socket_path, "%s/.zarnu.sock", home);

  if (activated >= 0) {
    // The socket file belongs to the socket unit: it is neither made nor removed here.
    st.listen.reset(activated);
    note_activated_path(activated);
  } else if (open_listening_socket(st) != 0) {
    return 1;
  }
  for (std::size_t i = 0; i < modes.listen.size(); ++i) {
    const char* why = nullptr;
    st.tcp[st.tcp_count] = open_tcp_listener(tcp_addresses[i], why);
    if (!st.tcp[st.tcp_count++].valid()) {
      report_message(LOG_ERR, true, "--listen %s: %s", modes.listen[i].c_str(), why);
      return st.fail();
    }
  }
  if (open_loop_descriptors(st) != 0) return 1;
  if (start_transfer_engine(st) != 0) return 1;
  // Without it every local model server is refused (its owner cannot be checked), and no TCP
  // client can be admitted.
  if (open_netdiag() != 0) {
    report_errno("socket NETLINK_SOCK_DIAG", st.tcp_count > 0 ? LOG_ERR : LOG_WARNING);
    if (st.tcp_count > 0) return st.fail();
  }

  if (log_enabled) open_random_source();

  st.epoll.release();
  st.timer.release();
  // The daemon's socket: the framed door, and the HTTP door for a request line. Each TCP
  // port: the HTTP door only, for the daemon's user as the kernel names it.
  static listener listeners[1 + max_tcp_listeners];
  static std::vector<std::string> allowed_origins;
  allowed_origins = std::move(modes.allow_origins);
  int count = 0;
  listeners[count++] = {st.listen.release(), admit_same_user, &framed_door};
  for (int i = 0; i < st.tcp_count; ++i) {
    listener& l = listeners[count];
    l.fd = st.tcp[i].release();
    l.admit = admit_same_user_tcp;
    l.first_door = &http_only_door;
    l.tcp = true;
    l.allowed_origins = &allowed_origins;
    l.address_len = sizeof l.address;
    if (getsockname(l.fd, reinterpret_cast<sockaddr*>(&l.address), &l.address_len) < 0) {
      l.address_len = 0;  // no connection can be named: every client is refused
    }
    report_tcp_listener(listeners[count++].fd);
  }
  if (foreground_mode()) {
    fprintf(stderr, "Duvuzo ready on %s\n", socket_path);
  } else {
    syslog(LOG_INFO, "Duvuzo ready on %s", socket_path);
  }
  sd_notify(0, "READY=1");  // does nothing without NOTIFY_SOCKET
  run_event_loop(listeners, count);
  sd_notify(0, "STOPPING=1");
  shutdown_daemon(listeners, count, st.file);  // a socket that systemd passed has no file noted
  return 0;
}
