// Unit tests of the same-user check on TCP: the question about an accepted connection, the
// verdict on the kernel's answer, and the check itself against real loopback connections.
#include "netdiag/tcp_peer.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "common/fd.h"
#include "netdiag_support.h"

namespace {

using namespace netdiag_support;

// Turns two textual endpoints into socket addresses and asks tcp_peer_query about the client's
// socket. seq defaults to 5, the number the verdict table treats as the current request; its
// answers numbered 4 stand for an earlier one.
tcp_peer_question question(const char* client_ip, long client_port, const char* our_ip,
                           long our_port, std::uint32_t seq = 5) {
  socklen_t client_len = 0, ours_len = 0;
  const sockaddr_storage client = sockaddr_of(ep(client_ip, client_port), client_len);
  const sockaddr_storage ours = sockaddr_of(ep(our_ip, our_port), ours_len);
  return tcp_peer_query(client, client_len, ours, ours_len, seq);
}

TEST(TcpPeerQuery, NamesTheClientSocketByTheConnection) {
  struct row {
    const char* what;
    const char* client_ip;
    const char* our_ip;
    int family;             // of the request; 0: not valid
    const char* asked_src;  // the addresses as asked
    const char* asked_dst;
  } rows[] = {
      {"IPv4", "127.0.0.2", "127.0.0.1", AF_INET, "127.0.0.2", "127.0.0.1"},
      {"IPv6", "::1", "::1", AF_INET6, "::1", "::1"},
      {"IPv4 client on a dual-stack socket: asked as IPv4", "::ffff:127.0.0.3", "::ffff:127.0.0.1",
       AF_INET, "127.0.0.3", "127.0.0.1"},
      {"one end mapped names no connection", "::ffff:127.0.0.3", "::1", 0, "", ""},
      {"two families", "127.0.0.1", "::1", 0, "", ""},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    const tcp_peer_question q = question(r.client_ip, 40001, r.our_ip, 8080, 77);
    ASSERT_EQ(q.valid, r.family != 0);
    if (!q.valid) continue;
    const inet_diag_req_v2& b = q.request.body;
    // The request is one fixed-size netlink message, header and inet_diag_req_v2 body together, so
    // its length is the whole struct.
    EXPECT_EQ(q.request.header.nlmsg_len, sizeof q.request);
    EXPECT_EQ(q.request.header.nlmsg_type, SOCK_DIAG_BY_FAMILY);
    EXPECT_EQ(q.request.header.nlmsg_flags, NLM_F_REQUEST);  // no dump: one socket or an error
    EXPECT_EQ(q.request.header.nlmsg_seq, 77u);
    EXPECT_EQ(b.sdiag_family, r.family);
    EXPECT_EQ(b.sdiag_protocol, IPPROTO_TCP);
    EXPECT_EQ(b.id.idiag_sport, htons(40001));  // the client's socket is the one asked about
    EXPECT_EQ(b.id.idiag_dport, htons(8080));
    // An IPv4 address fills only the first 4 of the 16 address bytes, so only those are compared
    // and the rest of each field is not checked.
    const std::size_t n = r.family == AF_INET ? 4 : 16;
    const tcp_endpoint src = ep(r.asked_src, 0), dst = ep(r.asked_dst, 0);
    EXPECT_EQ(std::memcmp(b.id.idiag_src, src.addr.data(), n), 0);
    EXPECT_EQ(std::memcmp(b.id.idiag_dst, dst.addr.data(), n), 0);
    // Both cookie words set to INET_DIAG_NOCOOKIE make the kernel find the socket by addresses and
    // ports alone.
    EXPECT_EQ(b.id.idiag_cookie[0], INET_DIAG_NOCOOKIE);
    EXPECT_EQ(b.id.idiag_cookie[1], INET_DIAG_NOCOOKIE);
  }
}

// Only IPv4 or IPv6 addresses of their full length make a question. A Unix address at either end,
// or a length one byte short, is refused, and a default question admits nobody whatever the
// answer, even an empty one.
TEST(TcpPeerQuery, RefusesAddressesThatAreNotTcp) {
  socklen_t len = 0;
  const sockaddr_storage v4 = sockaddr_of(ep("127.0.0.1", 80), len);
  sockaddr_storage unix_addr{};
  unix_addr.ss_family = AF_UNIX;
  EXPECT_FALSE(tcp_peer_query(unix_addr, sizeof(sockaddr_un), v4, len, 1).valid);
  EXPECT_FALSE(tcp_peer_query(v4, len, unix_addr, sizeof(sockaddr_un), 1).valid);
  EXPECT_FALSE(tcp_peer_query(v4, len - 1, v4, len, 1).valid);  // cut short
  EXPECT_FALSE(tcp_peer_verdict({}, tcp_peer_question{}, 0).admit);
}

// Only an answer to request 5 for the exact client-to-server pair is admitted, in the established
// state, with our uid and a nonzero fifth socket_message argument; mapped IPv6 forms of the same
// addresses count as a match. An answer to request 4 is skipped, not refused, so a later matching
// one still counts. Another uid, root included, and FIN_WAIT1 with an owner report the uid but
// refuse. TIME_WAIT, SYN_RECV, a zero fifth argument, other addresses or ports, errors, truncation
// and a dump's end refuse with the uid unknown.
TEST(TcpPeerVerdict, AdmitsOnlyTheConnectionEstablishedByOurUser) {
  const std::uint32_t own = 1000;
  const tcp_endpoint client = ep("127.0.0.2", 40001), server = ep("127.0.0.1", 8080);
  const tcp_endpoint mapped_client = ep("::ffff:127.0.0.2", 40001);
  const tcp_endpoint mapped_server = ep("::ffff:127.0.0.1", 8080);
  const tcp_endpoint zero = ep("0.0.0.0", 0);
  const std::string ours = socket_message(5, client, server, own, 4321);
  struct row {
    const char* what;
    std::string answer;
    bool admit;
    bool uid_known;
    std::uint32_t uid;
  } rows[] = {
      {"our user's established socket", ours, true, true, own},
      {"an IPv6 client socket with mapped addresses",
       socket_message(5, mapped_client, mapped_server, own, 4321), true, true, own},
      {"a late answer first, then ours", socket_message(4, client, server, 0, 1) + ours, true, true,
       own},
      {"another user", socket_message(5, client, server, 1001, 4321), false, true, 1001},
      {"root is another user too", socket_message(5, client, server, 0, 4321), false, true, 0},
      {"TIME_WAIT: uid 0 names nobody", socket_message(5, client, server, 0, 0, TCP_TIME_WAIT),
       false, false, 0},
      {"established but held by no process", socket_message(5, client, server, own, 0), false,
       false, 0},
      {"TIME_WAIT of our own uid is not a client",
       socket_message(5, client, server, own, 0, TCP_TIME_WAIT), false, false, 0},
      {"SYN_RECV", socket_message(5, client, server, 0, 0, TCP_SYN_RECV), false, false, 0},
      {"closing, still held by its owner",
       socket_message(5, client, server, own, 4321, TCP_FIN_WAIT1), false, true, own},
      {"the listener the kernel falls back to",
       socket_message(5, client, zero, own, 99, TCP_LISTEN), false, false, 0},
      {"another client port", socket_message(5, ep("127.0.0.2", 40002), server, own, 1), false,
       false, 0},
      {"another client address", socket_message(5, ep("127.0.0.3", 40001), server, own, 1), false,
       false, 0},
      {"another server port", socket_message(5, client, ep("127.0.0.1", 8081), own, 1), false,
       false, 0},
      {"ends swapped", socket_message(5, server, client, own, 1), false, false, 0},
      {"an IPv6 socket", socket_message(5, ep("::1", 40001), ep("::1", 8080), own, 1), false, false,
       0},
      {"no such connection", error_message(5, ENOENT), false, false, 0},
      {"an error of no errno", message(NLMSG_ERROR, 5, "ab", 2), false, false, 0},
      {"nothing", "", false, false, 0},
      {"only an earlier request's answer", socket_message(4, client, server, own, 1), false, false,
       0},
      {"cut in the middle", ours.substr(0, ours.size() - 8), false, false, 0},
      {"too short for a socket", message(SOCK_DIAG_BY_FAMILY, 5, "abcd", 4), false, false, 0},
      {"a length beyond the datagram", message(SOCK_DIAG_BY_FAMILY, 5, "", 0, 4096), false, false,
       0},
      {"a dump's end", done_message(5), false, false, 0},
  };
  const tcp_peer_question q = question("127.0.0.2", 40001, "127.0.0.1", 8080);
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    const peer_verdict v = tcp_peer_verdict(r.answer, q, own);
    EXPECT_EQ(v.admit, r.admit);
    EXPECT_EQ(v.uid_known, r.uid_known);
    EXPECT_EQ(v.uid, r.uid);
    // The reason is empty exactly when the connection is admitted, so every refusal carries an
    // explanation.
    EXPECT_EQ(*v.reason == '\0', r.admit) << v.reason;
  }
}

// A real connection from `client_family` to `connect_ip` on a listener of `listen_family`
// bound to `listen_ip`, its client socket made as `client_uid` (root only), accepted: the
// addresses that the accepting side sees.
struct accepted_conn {
  unique_fd listener, client, server;
  sockaddr_storage peer{}, ours{};
  // Both lengths start at the full storage size because getpeername and getsockname read the
  // buffer size from them and write back the address's real length.
  socklen_t peer_len = sizeof(sockaddr_storage), ours_len = sizeof(sockaddr_storage);
};
// Binds the listener to port 0 so the kernel picks a free port, reads that port back, and opens
// the client socket, under client_uid when it differs from ours. It then connects to connect_ip on
// that port and accepts. The accepted socket's peer and local addresses are what the checks are
// given.
void connect_and_accept(int listen_family, const char* listen_ip, int client_family,
                        const char* connect_ip, std::uint32_t client_uid, accepted_conn& c) {
  c.listener.reset(socket(listen_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(c.listener.valid());
  int off = 0;
  // Turning IPV6_V6ONLY off lets a listener on :: accept IPv4 clients as mapped addresses, which
  // the dual-stack rows rely on.
  if (listen_family == AF_INET6) {
    setsockopt(c.listener.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  }
  socklen_t len = 0;
  sockaddr_storage sa = sockaddr_of(ep(listen_ip, 0), len);
  ASSERT_EQ(bind(c.listener.get(), reinterpret_cast<sockaddr*>(&sa), len), 0) << strerror(errno);
  ASSERT_EQ(listen(c.listener.get(), 4), 0);
  ASSERT_EQ(getsockname(c.listener.get(), reinterpret_cast<sockaddr*>(&sa), &len), 0);
  tcp_endpoint bound;
  ASSERT_TRUE(endpoint_from_sockaddr(sa, len, bound));
  // The filesystem uid is switched only around socket(), so the kernel records client_uid as the
  // client socket's owner while the rest of the process keeps its own. Setting another uid this
  // way needs root.
  if (client_uid != geteuid()) setfsuid(client_uid);
  c.client.reset(socket(client_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (client_uid != geteuid()) setfsuid(geteuid());
  ASSERT_TRUE(c.client.valid());
  sockaddr_storage to = sockaddr_of(ep(connect_ip, bound.port), len);
  ASSERT_EQ(connect(c.client.get(), reinterpret_cast<sockaddr*>(&to), len), 0) << strerror(errno);
  // No address is asked of accept4; the accepted socket's addresses are read afterwards with
  // getpeername and getsockname.
  c.server.reset(accept4(c.listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(c.server.valid());
  ASSERT_EQ(getpeername(c.server.get(), reinterpret_cast<sockaddr*>(&c.peer), &c.peer_len), 0);
  ASSERT_EQ(getsockname(c.server.get(), reinterpret_cast<sockaddr*>(&c.ours), &c.ours_len), 0);
}

// Skipped where no sock_diag netlink socket can be opened. Each row makes a real loopback
// connection as our own user and expects the kernel to name us as the client's owner. It then
// expects refusal once the client is closed.
TEST(TcpPeerCheck, TheKernelNamesTheClientOfARealConnection) {
  if (open_netdiag() != 0) GTEST_SKIP() << "no NETLINK_SOCK_DIAG here: " << strerror(errno);
  const std::uint32_t own = geteuid();
  struct row {
    const char* what;
    int listen_family;
    const char* listen_ip;
    int client_family;
    const char* connect_ip;
  } rows[] = {
      {"IPv4", AF_INET, "127.0.0.1", AF_INET, "127.0.0.1"},
      {"IPv4 to another loopback address", AF_INET, "127.0.0.2", AF_INET, "127.0.0.2"},
      {"IPv6", AF_INET6, "::1", AF_INET6, "::1"},
      {"IPv4 client, dual-stack listener", AF_INET6, "::", AF_INET, "127.0.0.1"},
      {"IPv6 client to a mapped address", AF_INET6, "::", AF_INET6, "::ffff:127.0.0.1"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    accepted_conn c;
    connect_and_accept(r.listen_family, r.listen_ip, r.client_family, r.connect_ip, own, c);
    const peer_verdict v = check_tcp_peer(c.peer, c.peer_len, c.ours, c.ours_len);
    EXPECT_TRUE(v.admit) << v.reason;
    EXPECT_EQ(v.uid, own);
    // Once the client has gone, nothing of it is ours any more.
    c.client.reset();
    // Closing the client's descriptor takes its socket out of the established state, and the
    // verdict never admits that.
    EXPECT_FALSE(check_tcp_peer(c.peer, c.peer_len, c.ours, c.ours_len).admit);
  }
  // Only root can create a socket under another uid, so this row runs only as root; 65534 is
  // simply a uid that differs from root's.
  if (geteuid() == 0) {
    SCOPED_TRACE("a client of another user");
    accepted_conn c;
    connect_and_accept(AF_INET, "127.0.0.1", AF_INET, "127.0.0.1", 65534, c);
    const peer_verdict v = check_tcp_peer(c.peer, c.peer_len, c.ours, c.ours_len);
    EXPECT_FALSE(v.admit);
    EXPECT_TRUE(v.uid_known);
    EXPECT_EQ(v.uid, 65534u);
  }
  // With the netlink socket closed, a check of a live connection of our own must refuse, not
  // admit.
  close_netdiag();
  accepted_conn c;
  connect_and_accept(AF_INET, "127.0.0.1", AF_INET, "127.0.0.1", own, c);
  EXPECT_FALSE(check_tcp_peer(c.peer, c.peer_len, c.ours, c.ours_len).admit);  // no socket
}

}  // namespace
