// Helpers shared by the unit tests of the socket-owner look-ups: endpoints, the kernel's
// answers as bytes, and socket addresses for real loopback sockets.
#ifndef DUVUZO_TESTS_UNIT_NETDIAG_SUPPORT_H
#define DUVUZO_TESTS_UNIT_NETDIAG_SUPPORT_H

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cstring>
#include <string>

#include "netdiag/netdiag.h"

namespace netdiag_support {

inline tcp_endpoint ep(const char* ip, long port) {
  tcp_endpoint e;
  EXPECT_TRUE(endpoint_from_text(ip, port, e)) << ip;
  return e;
}

/// One netlink message of `type` and sequence `seq` carrying `payload`, padded to alignment.
inline std::string message(std::uint16_t type, std::uint32_t seq, const void* payload,
                           std::size_t n, std::uint32_t len_override = 0) {
  nlmsghdr h{};
  h.nlmsg_len = len_override != 0 ? len_override : static_cast<std::uint32_t>(NLMSG_LENGTH(n));
  h.nlmsg_type = type;
  h.nlmsg_seq = seq;
  std::string out(reinterpret_cast<const char*>(&h), sizeof h);
  out.append(static_cast<const char*>(payload), n);
  out.resize(NLMSG_ALIGN(out.size()), '\0');
  return out;
}

/// The kernel's report of a socket with own address `local`, peer `remote`, owner `uid`.
inline std::string socket_message(std::uint32_t seq, const tcp_endpoint& local,
                                  const tcp_endpoint& remote, std::uint32_t uid,
                                  std::uint32_t inode, std::uint8_t state = TCP_ESTABLISHED) {
  inet_diag_msg m{};
  m.idiag_family = local.family;
  m.idiag_state = state;
  m.id.idiag_sport = htons(local.port);
  m.id.idiag_dport = htons(remote.port);
  std::memcpy(m.id.idiag_src, local.addr.data(), local.family == AF_INET ? 4 : 16);
  std::memcpy(m.id.idiag_dst, remote.addr.data(), remote.family == AF_INET ? 4 : 16);
  m.idiag_uid = uid;
  m.idiag_inode = inode;
  return message(SOCK_DIAG_BY_FAMILY, seq, &m, sizeof m);
}

inline std::string done_message(std::uint32_t seq) {
  int zero = 0;
  return message(NLMSG_DONE, seq, &zero, sizeof zero);
}

inline std::string error_message(std::uint32_t seq, int error) {
  nlmsgerr e{};
  e.error = -error;
  return message(NLMSG_ERROR, seq, &e, sizeof e);
}

/// The socket address of `e`; its length in `len`.
inline sockaddr_storage sockaddr_of(const tcp_endpoint& e, socklen_t& len) {
  sockaddr_storage sa{};
  if (e.family == AF_INET) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(e.port);
    std::memcpy(&a.sin_addr, e.addr.data(), 4);
    std::memcpy(&sa, &a, sizeof a);
    len = sizeof a;
  } else {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(e.port);
    std::memcpy(&a.sin6_addr, e.addr.data(), 16);
    std::memcpy(&sa, &a, sizeof a);
    len = sizeof a;
  }
  return sa;
}

}  // namespace netdiag_support

#endif  // DUVUZO_TESTS_UNIT_NETDIAG_SUPPORT_H
