// The socket-owner look-up over the daemon's netlink socket. The kernel answers a
// SOCK_DIAG_BY_FAMILY request while it is being sent (sock_diag(7)), so the answer is read
// at once; the rest of a dump is produced as it is read. Only the check of a TCP client, which
// has nothing to fall back on, waits a short while should the answer not be there.
#include <fcntl.h>
#include <linux/sock_diag.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "netdiag/netdiag.h"
#include "netdiag/tcp_peer.h"

int netdiag_fd = -1;
std::uint32_t netdiag_own_uid = 0;
std::uint32_t netdiag_uid_min = 1000;

namespace {

std::uint32_t last_seq = 0;

std::uint32_t read_uid_min() {
  FILE* f = std::fopen("/etc/login.defs", "re");
  if (f == nullptr) return uid_min_from_login_defs("");
  char text[65536];
  const std::size_t n = std::fread(text, 1, sizeof text, f);
  std::fclose(f);
  return uid_min_from_login_defs(std::string_view(text, n));
}

// An exchange was cut short before its whole answer was read: what is left of it is
// discarded before the next question.
bool answer_pending = false;

// Answers left from an earlier exchange that was cut short.
void discard_pending() {
  if (!answer_pending) return;
  char buf[8192];
  while (recv(netdiag_fd, buf, sizeof buf, MSG_DONTWAIT) > 0) {
  }
  answer_pending = false;
}

// Sends `r` whole on netdiag_fd.
bool send_diag(const diag_request& r) {
  if (netdiag_fd < 0) return false;
  discard_pending();
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  answer_pending = true;  // until its answer is read whole
  return sendto(netdiag_fd, &r, sizeof r, 0, reinterpret_cast<const sockaddr*>(&kernel),
                sizeof kernel) == static_cast<ssize_t>(sizeof r);
}

// One datagram of the answer into `buf`: its length, or -1 when none came within `wait_ms`,
// the read failed, or it was longer than `size`. MSG_TRUNC reports a longer one, which is
// not read as if it were whole.
ssize_t receive_diag(char* buf, std::size_t size, int wait_ms) {
  for (;;) {
    const ssize_t n = recv(netdiag_fd, buf, size, MSG_DONTWAIT | MSG_TRUNC);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN && wait_ms > 0) {
      pollfd p{netdiag_fd, POLLIN, 0};
      if (poll(&p, 1, wait_ms) <= 0) return -1;
      wait_ms = 0;
      continue;
    }
    if (n <= 0 || static_cast<std::size_t>(n) > size) return -1;
    return n;
  }
}

// Sends `r` and reads its answer, giving each socket to `each`. False when the exchange
// failed or the kernel reported an error (`error` then holds it).
bool ask(const diag_request& r, bool dump, const std::function<void(const diag_socket&)>& each,
         int& error) {
  error = 0;
  if (!send_diag(r)) return false;
  // The kernel fills a dump's datagrams up to the size it sees asked for (32 KiB at most).
  alignas(nlmsghdr) char buf[32768];
  // A dump of listeners is a few datagrams; the bound only stops a kernel that never ends it.
  for (int reads = 0; reads < 4096; ++reads) {
    const ssize_t n = receive_diag(buf, sizeof buf, 0);
    if (n < 0) return false;
    const diag_progress p = read_diag_answer(std::string_view(buf, static_cast<std::size_t>(n)),
                                             r.header.nlmsg_seq, dump, each);
    if (p.malformed) return false;
    if (p.finished) {
      answer_pending = false;
      error = p.error;
      return p.error == 0;
    }
  }
  return false;
}

// The owner of the listener that takes connections to `server`: the one bound to its very
// address before a wildcard one.
socket_owner listener_owner(const tcp_endpoint& server) {
  socket_owner best;
  int best_match = 0;
  auto consider = [&](const diag_socket& s) {
    const int m = listener_match(s, server);
    if (m > best_match) {
      best_match = m;
      best = {true, s.uid};
    }
  };
  int error = 0;
  ask(listener_dump_request(server.family, ++last_seq), true, consider, error);
  // An IPv6 listener without IPV6_V6ONLY takes IPv4 connections too.
  if (server.family == AF_INET && best_match < 2) {
    ask(listener_dump_request(AF_INET6, ++last_seq), true, consider, error);
  }
  return best;
}

}  // namespace

int open_netdiag() {
  netdiag_own_uid = static_cast<std::uint32_t>(geteuid());
  netdiag_uid_min = read_uid_min();
  netdiag_fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  return netdiag_fd < 0 ? -1 : 0;
}

void close_netdiag() {
  if (netdiag_fd >= 0) close(netdiag_fd);
  netdiag_fd = -1;
}

socket_owner find_socket_owner(const tcp_endpoint& local, const tcp_endpoint& remote) {
  if (local.family != remote.family || local.family == 0) return {};
  socket_owner found;
  auto take = [&](const diag_socket& s) {
    if (s.uid != 0 || s.inode != 0) found = {true, s.uid};
  };
  int error = 0;
  ask(exact_socket_request(local, remote, ++last_seq), false, take, error);
  if (found.found) return found;
  // Not accepted yet (uid 0 and inode 0), or not known: whoever listens there is who serves
  // the connection.
  return listener_owner(local);
}

peer_verdict check_tcp_peer(const sockaddr_storage& client, socklen_t client_len,
                            const sockaddr_storage& ours, socklen_t ours_len) {
  const tcp_peer_question q = tcp_peer_query(client, client_len, ours, ours_len, ++last_seq);
  if (!q.valid) return tcp_peer_verdict({}, q, netdiag_own_uid);
  alignas(nlmsghdr) char buf[8192];
  const ssize_t n = send_diag(q.request) ? receive_diag(buf, sizeof buf, tcp_peer_wait_ms) : -1;
  if (n < 0) {
    peer_verdict v;
    v.reason = "the kernel did not answer";
    return v;
  }
  answer_pending = false;  // the answer to an exact question is one datagram
  return tcp_peer_verdict(std::string_view(buf, static_cast<std::size_t>(n)), q, netdiag_own_uid);
}
