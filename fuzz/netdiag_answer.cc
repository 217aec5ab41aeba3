// Fuzz target for the socket-owner look-up's readers of outside input: a netlink datagram as
// the kernel's answer (any bytes, any lengths), and a login.defs text.
//
// Input: a first byte (bit 0: a dump is expected; bits 1-2: the sequence asked for, 0 to 3),
// then the datagram, which is also read as a login.defs text.
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "netdiag/netdiag.h"

namespace {

void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "netdiag invariant broken: %s\n", what);
  std::abort();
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
  const std::uint32_t uid_min = uid_min_from_login_defs(bytes);
  check(uid_min < (1u << 31), "UID_MIN beyond the uid range");
  owner_trusted(seq, 1000, uid_min);
  return 0;
}
