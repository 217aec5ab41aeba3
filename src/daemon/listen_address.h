// The value of --listen: a numeric loopback address and a port, the only TCP addresses the
// daemon serves, since it serves its own user on this machine and nobody else.
#ifndef DUVUZO_DAEMON_LISTEN_ADDRESS_H
#define DUVUZO_DAEMON_LISTEN_ADDRESS_H

#include <sys/socket.h>

#include <string>
#include <string_view>

/// An address to bind a TCP listener to.
struct listen_address {
  sockaddr_storage addr{};  ///< sockaddr_in or sockaddr_in6, port in network order
  socklen_t len = 0;
};

/// Parses "A.B.C.D:PORT" with A.B.C.D in 127.0.0.0/8 (dotted decimal, four parts, no leading
/// zeros) or "[::1]:PORT", PORT 1 to 65535 in decimal digits, into `out`. Returns an empty
/// text when it did, else the message that stops start-up (`out` unchanged): any other
/// address (0.0.0.0, [::], another host's) says the daemon serves only its own user on this
/// machine; a name, even "localhost", is refused as not numeric, since what a name resolves
/// to may change; a zone, a missing or bad port, an IPv6 address without brackets.
std::string parse_listen_address(std::string_view text, listen_address& out);

#endif  // DUVUZO_DAEMON_LISTEN_ADDRESS_H
