// The pure parts of the same-user check on TCP: the question about one accepted connection
// and the verdict on the kernel's answer.
#include "netdiag/tcp_peer.h"

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <cstring>

namespace {

// An IPv4-mapped IPv6 endpoint (::ffff:a.b.c.d) as the IPv4 one; any other as it is.
tcp_endpoint unmapped(const tcp_endpoint& e) {
  static const std::uint8_t prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (e.family != AF_INET6 || std::memcmp(e.addr.data(), prefix, sizeof prefix) != 0) return e;
  tcp_endpoint v4;
  v4.family = AF_INET;
  v4.port = e.port;
  std::memcpy(v4.addr.data(), e.addr.data() + 12, 4);
  return v4;
}

bool same_endpoint(const tcp_endpoint& a, const tcp_endpoint& b) {
  const tcp_endpoint x = unmapped(a), y = unmapped(b);
  return x.family == y.family && x.port == y.port &&
         std::memcmp(x.addr.data(), y.addr.data(), x.family == AF_INET ? 4 : 16) == 0;
}

peer_verdict refused(const char* reason) {
  peer_verdict v;
  v.reason = reason;
  return v;
}

}  // namespace

bool endpoint_from_sockaddr(const sockaddr_storage& sa, socklen_t len, tcp_endpoint& out) {
  tcp_endpoint e;
  if (sa.ss_family == AF_INET && len >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    sockaddr_in a;
    std::memcpy(&a, &sa, sizeof a);
    e.family = AF_INET;
    e.port = ntohs(a.sin_port);
    std::memcpy(e.addr.data(), &a.sin_addr, 4);
  } else if (sa.ss_family == AF_INET6 && len >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    sockaddr_in6 a;
    std::memcpy(&a, &sa, sizeof a);
    e.family = AF_INET6;
    e.port = ntohs(a.sin6_port);
    std::memcpy(e.addr.data(), &a.sin6_addr, 16);
  } else {
    return false;
  }
  out = e;
  return true;
}

tcp_peer_question tcp_peer_query(const sockaddr_storage& client, socklen_t client_len,
                                 const sockaddr_storage& ours, socklen_t ours_len,
                                 std::uint32_t seq) {
  tcp_peer_question q;
  tcp_endpoint c, s;
  if (!endpoint_from_sockaddr(client, client_len, c) ||
      !endpoint_from_sockaddr(ours, ours_len, s) || c.family != s.family) {
    return q;
  }
  // The kernel keeps a connection that came in over IPv4 under AF_INET, whichever socket
  // family accepted it; one mapped end alone names no connection.
  const tcp_endpoint c4 = unmapped(c), s4 = unmapped(s);
  if (c4.family != s4.family) return q;
  q.client = c4;
  q.server = s4;
  q.request = exact_socket_request(c4, s4, seq);
  q.valid = true;
  return q;
}

peer_verdict tcp_peer_verdict(std::string_view answer, const tcp_peer_question& q,
                              std::uint32_t own_uid) {
  if (!q.valid) return refused("the connection's addresses name no TCP connection");
  bool found = false;
  diag_socket s;
  const diag_progress p =
      read_diag_answer(answer, q.request.header.nlmsg_seq, false, [&](const diag_socket& one) {
        found = true;
        s = one;
      });
  if (p.malformed) return refused("the kernel's answer is malformed");
  if (p.error != 0) return refused("the kernel knows no such connection");
  if (!found) return refused("the kernel's answer holds no socket");
  if (!same_endpoint(s.local, q.client) || !same_endpoint(s.remote, q.server)) {
    return refused("the kernel answered with another socket");
  }
  peer_verdict v;
  // A socket that no process holds (TIME_WAIT, an unaccepted SYN_RECV, one closed by its
  // owner) has no inode, and its uid (0 for the first two) names nobody who could be told.
  v.uid_known = s.inode != 0;
  v.uid = v.uid_known ? s.uid : 0;
  v.inode = s.inode;
  if (s.state != TCP_ESTABLISHED) {
    v.reason = "the client's socket is no longer connected";
  } else if (!v.uid_known) {
    v.reason = "no process holds the client's socket";
  } else if (s.uid != own_uid) {
    v.reason = "the client's socket belongs to another user";
  } else {
    v.admit = true;
  }
  return v;
}
