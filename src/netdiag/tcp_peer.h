// The same-user check for a connection accepted on a loopback TCP listener: SO_PEERCRED says
// nothing on TCP, so the kernel's socket diagnostics are asked who owns the client's socket.
#ifndef DUVUZO_NETDIAG_TCP_PEER_H
#define DUVUZO_NETDIAG_TCP_PEER_H

#include <sys/socket.h>

#include <cstdint>
#include <string_view>

#include "netdiag/netdiag.h"

/// The endpoint of an address from getpeername or getsockname; false for a family other than
/// AF_INET and AF_INET6 or a length too short for its family.
bool endpoint_from_sockaddr(const sockaddr_storage& sa, socklen_t len, tcp_endpoint& out);

/// The question about one accepted connection: the client's socket, named by its own address
/// (the client's) and its peer's (ours).
struct tcp_peer_question {
  bool valid = false;      ///< false: the addresses name no TCP connection; nothing is asked
  tcp_endpoint client;     ///< the client's end, as asked
  tcp_endpoint server;     ///< ours, as asked
  diag_request request{};  ///< the bytes to send: SOCK_DIAG_BY_FAMILY, NLM_F_REQUEST, no dump
};
/// The question for the connection whose client end is `client` (from getpeername) and whose
/// own end is `ours` (from getsockname), with sequence `seq`. An IPv4 client on a dual-stack
/// IPv6 socket shows as IPv4-mapped addresses on both ends: the question is then asked in
/// AF_INET with the IPv4 addresses, the family the kernel keeps such a connection under. Not
/// valid: an address that is not AF_INET or AF_INET6, ends of two families, or only one end
/// IPv4-mapped.
tcp_peer_question tcp_peer_query(const sockaddr_storage& client, socklen_t client_len,
                                 const sockaddr_storage& ours, socklen_t ours_len,
                                 std::uint32_t seq);

/// Whether the client may be served, and what the kernel said of its owner.
struct peer_verdict {
  bool admit = false;
  bool uid_known = false;  ///< `uid` owns the client's socket (for "refused uid N")
  std::uint32_t uid = 0;
  std::uint32_t inode = 0;  ///< the client socket's inode, when `uid_known`
  const char* reason = "";  ///< why it was refused, a static text; empty when admitted
};
/// The verdict on `answer` (one netlink datagram received for `q`): admitted only when its
/// first message of q's sequence is one TCP socket in TCP_ESTABLISHED whose own address and
/// port are q's client and whose peer is q's server (an IPv4-mapped address equals its IPv4
/// one), held by a process (it has an inode) and owned by `own_uid`. Refused: an invalid question,
/// NLMSG_ERROR, no socket, a message cut short, another state (a listener found in the client's
/// place, a TIME_WAIT or SYN_RECV socket, which the kernel reports with uid 0), another connection,
/// another uid. The uid is known only for a socket of q's connection that a process holds (an
/// inode).
peer_verdict tcp_peer_verdict(std::string_view answer, const tcp_peer_question& q,
                              std::uint32_t own_uid);

/// Longest wait for the kernel's answer; it answers while the request is sent, so this bound
/// is never reached in practice and only keeps the loop from hanging.
inline constexpr int tcp_peer_wait_ms = 50;
/// The verdict for an accepted connection, asked on netdiag_fd (its daemon user is
/// netdiag_own_uid): refused when the socket is not open or the exchange fails. Waits at most
/// tcp_peer_wait_ms.
peer_verdict check_tcp_peer(const sockaddr_storage& client, socklen_t client_len,
                            const sockaddr_storage& ours, socklen_t ours_len);

#endif  // DUVUZO_NETDIAG_TCP_PEER_H
