// Who owns a local TCP socket: the kernel's socket diagnostics (NETLINK_SOCK_DIAG, inet_diag)
// asked about one connection, and the rule for which owners the daemon trusts with a request.
#ifndef DUVUZO_NETDIAG_NETDIAG_H
#define DUVUZO_NETDIAG_NETDIAG_H

#include <linux/inet_diag.h>
#include <linux/netlink.h>

#include <array>
#include <cstdint>
#include <functional>
#include <string_view>

/// One end of a TCP connection. `addr` holds 4 bytes for AF_INET, 16 for AF_INET6, in network
/// order; `port` is in host order.
struct tcp_endpoint {
  std::uint8_t family = 0;  ///< AF_INET or AF_INET6; 0: none
  std::array<std::uint8_t, 16> addr{};
  std::uint16_t port = 0;
};
/// The endpoint for a numeric address text ("127.0.0.1", "::1") and a port; false when the
/// text is not an address or the port is out of range.
bool endpoint_from_text(const char* ip, long port, tcp_endpoint& out);
/// 127.0.0.0/8, ::1, or an IPv4-mapped 127.0.0.0/8.
bool is_loopback(const tcp_endpoint& e);

/// What the kernel reports of one TCP socket.
struct diag_socket {
  tcp_endpoint local;      ///< the socket's own address
  tcp_endpoint remote;     ///< its peer (zero for a listener)
  std::uint8_t state = 0;  ///< TCP_ESTABLISHED, TCP_LISTEN, ...
  std::uint32_t uid = 0;
  std::uint32_t inode = 0;  ///< 0: no socket file yet (a connection not accepted)
};

/// A SOCK_DIAG_BY_FAMILY request as it goes on the netlink socket.
struct diag_request {
  nlmsghdr header;
  inet_diag_req_v2 body;
};
/// The request for the one TCP socket whose own address is `local` and whose peer is `remote`
/// (both of one family); the answer is one socket or an NLMSG_ERROR.
diag_request exact_socket_request(const tcp_endpoint& local, const tcp_endpoint& remote,
                                  std::uint32_t seq);
/// The request for every listening TCP socket of `family`; the answer ends with NLMSG_DONE.
diag_request listener_dump_request(std::uint8_t family, std::uint32_t seq);

/// Where an answer stands after the bytes given so far.
struct diag_progress {
  bool finished = false;   ///< nothing more comes for this request
  int error = 0;           ///< the kernel's errno from NLMSG_ERROR; 0: none
  bool malformed = false;  ///< a message's length did not fit: the rest was not read
};
/// Reads the netlink messages in `bytes` (one datagram): each socket of sequence `seq` goes to
/// `each`; messages of other sequences (a late answer to an earlier request) are skipped.
/// `dump`: the answer ends with NLMSG_DONE, else with its first message.
diag_progress read_diag_answer(std::string_view bytes, std::uint32_t seq, bool dump,
                               const std::function<void(const diag_socket&)>& each);

/// How well a listening socket's address covers `server`: 2 the same address (an IPv4 one
/// also in its IPv4-mapped form), 1 a wildcard address that takes it, 0 none or another port.
int listener_match(const diag_socket& listener, const tcp_endpoint& server);

/// UID_MIN of a login.defs text, or 1000 when it gives none that is valid.
std::uint32_t uid_min_from_login_defs(std::string_view text);
/// Whether a socket owned by `owner` may receive the requests of a daemon run by `own`: the
/// same user, root, a system account (below `uid_min`) or a systemd dynamic user
/// (61184-65519); never the unprivileged "nobody" (65534) of another user.
bool owner_trusted(std::uint32_t owner, std::uint32_t own, std::uint32_t uid_min);

/// The daemon's netlink socket for the look-ups, opened by open_netdiag at start-up and
/// closed by close_netdiag at shutdown; -1 when it could not be opened.
extern int netdiag_fd;
/// The daemon's user and the UID_MIN of /etc/login.defs, read by open_netdiag.
extern std::uint32_t netdiag_own_uid;
extern std::uint32_t netdiag_uid_min;
/// Opens netdiag_fd (non-blocking, close-on-exec) and reads the trust settings. -1 (errno
/// set) when the socket cannot be opened: every look-up then finds no owner.
int open_netdiag();
void close_netdiag();

/// The owner of the TCP socket with own address `local` and peer `remote`: found is false
/// when the kernel knows no such socket and no listener that takes it. A connection that its
/// server has not accepted yet (reported with uid 0 and inode 0 by some kernels) belongs to the
/// listener on `local`, whose owner is given instead.
struct socket_owner {
  bool found = false;
  std::uint32_t uid = 0;
};
socket_owner find_socket_owner(const tcp_endpoint& local, const tcp_endpoint& remote);

#endif  // DUVUZO_NETDIAG_NETDIAG_H
