// Fuzz target for the socket-owner look-ups' readers of outside input: a netlink datagram as
// the kernel's answer (any bytes, any lengths), read as a look-up's answer and as the answer
// to the same-user check of a TCP client, and a login.defs text.
//
// Input: a first byte (bit 0: a dump is expected; bits 1-2: the sequence asked for, 0 to 3;
// bits 3-4: the TCP client asked about: 127.0.0.1:40000, [::1]:40000, an IPv4 client on a
// dual-stack socket, or the first again, each to port 8080 of the same address), then the datagram,
// which is also read as a login.defs text.
#include <netdb.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "netdiag/netdiag.h"
#include "netdiag/tcp_peer.h"

namespace {

void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "netdiag invariant broken: %s\n", what);
  std::abort();
}

// The address of `ip` and `port`, numeric; its length in `len`.
sockaddr_storage address(const char* ip, const char* port, socklen_t& len) {
  addrinfo hints{};
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  check(getaddrinfo(ip, port, &hints, &found) == 0, "a test address does not parse");
  sockaddr_storage sa{};
  std::memcpy(&sa, found->ai_addr, found->ai_addrlen);
  len = found->ai_addrlen;
  freeaddrinfo(found);
  return sa;
}

// The question of the same-user check about a client at `ip`:40000 of a server at `ip`:8080.
tcp_peer_question question(const char* ip, std::uint32_t seq) {
  socklen_t client_len = 0, server_len = 0;
  const sockaddr_storage client = address(ip, "40000", client_len);
  const sockaddr_storage server = address(ip, "8080", server_len);
  return tcp_peer_query(client, client_len, server, server_len, seq);
}

void check_verdict(std::string_view bytes, std::uint32_t seq, unsigned which) {
  static const char* const ips[] = {"127.0.0.1", "::1", "::ffff:127.0.0.1", "127.0.0.1"};
  static tcp_peer_question questions[4][4];  // [client][sequence], made once
  tcp_peer_question& q = questions[which & 3][seq & 3];
  if (!q.valid) q = question(ips[which & 3], seq & 3);
  check(q.valid, "a question about a loopback connection is not valid");
  const peer_verdict v = tcp_peer_verdict(bytes, q, 1000);
  check(!v.admit || (v.uid_known && v.uid == 1000), "admitted without our uid");
  check(v.admit == (*v.reason == '\0'), "a refusal without a reason, or an admission with one");
  check(v.uid_known || v.uid == 0, "a uid that is not known");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool dump = (data[0] & 1) != 0;
  const std::uint32_t seq = (data[0] >> 1) & 3;
  const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  tcp_endpoint server;
  endpoint_from_text("127.0.0.1", 8080, server);
  int sockets = 0;
  const diag_progress p = read_diag_answer(bytes, seq, dump, [&](const diag_socket& s) {
    check(s.local.family == AF_INET || s.local.family == AF_INET6, "a socket of no family");
    check(s.local.family == s.remote.family, "ends of two families");
    const int m = listener_match(s, server);
    check(m >= 0 && m <= 2, "a listener match out of range");
    ++sockets;
  });
  check(p.error >= 0, "a negative errno");
  check(p.error == 0 || p.finished, "an error that does not end the answer");
  check(dump || sockets <= 1, "more than one socket for an exact request");
  check_verdict(bytes, seq, (data[0] >> 3) & 3);
  const std::uint32_t uid_min = uid_min_from_login_defs(bytes);
  check(uid_min < (1u << 31), "UID_MIN beyond the uid range");
  owner_trusted(seq, 1000, uid_min);
  return 0;
}
