// Unit tests of the socket-owner look-up: reading the kernel's answers, the requests, listener
// matching, the trust rule, and the look-up itself against real loopback sockets.
#include "netdiag/netdiag.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "common/fd.h"
#include "netdiag_support.h"

namespace {

using namespace netdiag_support;

// Answers are read for sequence 7, and other sequences' messages are skipped. In exact mode the
// first socket ends the answer; in dump mode it ends only with the done message. The rows also fix
// edge cases. A payload too short for a socket is skipped but still finishes the answer. An error
// without its errno finishes it and marks it malformed. Fewer bytes than a header are neither
// finished nor malformed.
TEST(NetdiagAnswer, ReadsSocketsOfItsSequenceUntilTheEnd) {
  const tcp_endpoint server = ep("127.0.0.1", 8080), client = ep("127.0.0.1", 40000);
  const tcp_endpoint server6 = ep("::1", 8080), client6 = ep("::1", 40000);
  const std::string first = socket_message(7, server, client, 65534, 99);
  const std::string late = socket_message(6, server, client, 1000, 98);  // an earlier request's
  // An IPv6 socket reported without an owner (uid 0, inode 0), as the TIME_WAIT case below
  // describes.
  const std::string v6 = socket_message(7, server6, client6, 0, 0);
  struct row {
    const char* what;
    std::string bytes;
    bool dump;
    std::vector<std::uint32_t> uids;
    bool finished;
    int error;
    bool malformed;
  } rows[] = {
      {"exact answer: its one socket ends it", first + late, false, {65534}, true, 0, false},
      {"a late answer is skipped", late + first, false, {65534}, true, 0, false},
      {"dump: every socket, then done",
       first + v6 + done_message(7),
       true,
       {65534, 0},
       true,
       0,
       false},
      {"dump not finished in this datagram", first + v6, true, {65534, 0}, false, 0, false},
      {"kernel error", error_message(7, ENOENT), false, {}, true, ENOENT, false},
      {"another sequence's error is not ours",
       error_message(5, ENOENT) + first,
       false,
       {65534},
       true,
       0,
       false},
      {"length beyond the datagram",
       message(SOCK_DIAG_BY_FAMILY, 7, "", 0, 4096),
       false,
       {},
       false,
       0,
       true},
      {"length shorter than a header",
       message(SOCK_DIAG_BY_FAMILY, 7, "", 0, 8),
       false,
       {},
       false,
       0,
       true},
      {"payload too short for a socket",
       message(SOCK_DIAG_BY_FAMILY, 7, "abcd", 4),
       false,
       {},
       true,
       0,
       false},
      {"error message without its errno",
       message(NLMSG_ERROR, 7, "ab", 2),
       false,
       {},
       true,
       0,
       true},
      {"a cut header", first.substr(0, 10), false, {}, false, 0, false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    std::vector<std::uint32_t> uids;
    // The callback runs once for each socket the reader accepts; rows expecting no uids must never
    // call it.
    const diag_progress p =
        read_diag_answer(r.bytes, 7, r.dump, [&](const diag_socket& s) { uids.push_back(s.uid); });
    EXPECT_EQ(uids, r.uids);
    EXPECT_EQ(p.finished, r.finished);
    EXPECT_EQ(p.error, r.error);
    EXPECT_EQ(p.malformed, r.malformed);
  }
}

// The message is built with htons. The ports read back as 11434 and 51234 only if the reader
// converts them to host order, while the addresses must keep their raw bytes.
TEST(NetdiagAnswer, SocketFieldsKeepTheirByteOrder) {
  const tcp_endpoint server = ep("::1", 11434), client = ep("::1", 51234);
  diag_socket got;
  read_diag_answer(socket_message(1, server, client, 61184, 1234, TCP_LISTEN), 1, false,
                   [&](const diag_socket& s) { got = s; });
  EXPECT_EQ(got.local.port, 11434);
  EXPECT_EQ(got.remote.port, 51234);
  EXPECT_EQ(got.local.addr, server.addr);
  EXPECT_EQ(got.state, TCP_LISTEN);
  EXPECT_EQ(got.uid, 61184u);
  EXPECT_EQ(got.inode, 1234u);
}

TEST(NetdiagRequest, ExactRequestNamesTheSocketByItsOwnAddress) {
  const diag_request r = exact_socket_request(ep("127.0.0.1", 8080), ep("127.0.0.2", 40001), 9);
  // The length covers header and body together, so the request goes as a single message.
  EXPECT_EQ(r.header.nlmsg_len, sizeof r);
  EXPECT_EQ(r.header.nlmsg_type, SOCK_DIAG_BY_FAMILY);
  EXPECT_EQ(r.header.nlmsg_flags, NLM_F_REQUEST);  // not a dump: one socket or an error
  EXPECT_EQ(r.header.nlmsg_seq, 9u);
  EXPECT_EQ(r.body.sdiag_family, AF_INET);
  EXPECT_EQ(r.body.sdiag_protocol, IPPROTO_TCP);
  EXPECT_EQ(r.body.id.idiag_sport, htons(8080));
  EXPECT_EQ(r.body.id.idiag_dport, htons(40001));
  // Both sides are in network order, so the first 32-bit word of the address array holds the IPv4
  // address.
  EXPECT_EQ(r.body.id.idiag_src[0], inet_addr("127.0.0.1"));
  EXPECT_EQ(r.body.id.idiag_dst[0], inet_addr("127.0.0.2"));
  // With both cookie words set to INET_DIAG_NOCOOKIE, the kernel finds the socket by its addresses
  // and ports alone.
  EXPECT_EQ(r.body.id.idiag_cookie[0], INET_DIAG_NOCOOKIE);
  EXPECT_EQ(r.body.id.idiag_cookie[1], INET_DIAG_NOCOOKIE);

  const diag_request d = listener_dump_request(AF_INET6, 10);
  EXPECT_EQ(d.header.nlmsg_flags, NLM_F_REQUEST | NLM_F_DUMP);
  EXPECT_EQ(d.body.sdiag_family, AF_INET6);
  // The state mask has only the TCP_LISTEN bit set, so the dump lists listening sockets only.
  EXPECT_EQ(d.body.idiag_states, 1u << TCP_LISTEN);
}

TEST(NetdiagListener, MatchPrefersTheSameAddressOverAWildcard) {
  struct row {
    const char* listener;
    long port;
    const char* server;
    int match;
  } rows[] = {
      {"127.0.0.1", 8080, "127.0.0.1", 2},
      {"0.0.0.0", 8080, "127.0.0.1", 1},
      {"::", 8080, "127.0.0.1", 1},  // dual-stack listener
      {"::ffff:127.0.0.1", 8080, "127.0.0.1", 2},
      {"::ffff:127.0.0.2", 8080, "127.0.0.1", 0},
      {"127.0.0.2", 8080, "127.0.0.1", 0},
      {"127.0.0.1", 8081, "127.0.0.1", 0},  // another port
      {"::1", 8080, "::1", 2},
      {"::", 8080, "::1", 1},
      {"0.0.0.0", 8080, "::1", 0},  // an IPv4 listener takes no IPv6 connection
      {"::2", 8080, "::1", 0},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(std::string(r.listener) + " for " + r.server);
    diag_socket l;
    l.local = ep(r.listener, r.port);
    l.state = TCP_LISTEN;
    // The connection is always to port 8080, so only the 8081 row differs by port.
    EXPECT_EQ(listener_match(l, ep(r.server, 8080)), r.match);
  }
}

TEST(NetdiagEndpoint, TextAndLoopback) {
  struct row {
    const char* ip;
    long port;
    bool valid;
    bool loopback;
  } rows[] = {
      {"127.0.0.1", 8080, true, true},    {"127.255.0.9", 1, true, true},
      {"::1", 11434, true, true},         {"::ffff:127.0.0.1", 80, true, true},
      {"10.0.0.1", 8080, true, false},    {"::2", 8080, true, false},
      {"0.0.0.0", 8080, true, false},     {"::ffff:10.0.0.1", 80, true, false},
      {"localhost", 8080, false, false},  {"", 8080, false, false},
      {"127.0.0.1", 65536, false, false}, {"127.0.0.1", -1, false, false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(std::string(r.ip) + ":" + std::to_string(r.port));
    tcp_endpoint e;
    EXPECT_EQ(endpoint_from_text(r.ip, r.port, e), r.valid);
    if (r.valid) {
      EXPECT_EQ(is_loopback(e), r.loopback);
    }
  }
  tcp_endpoint e;
  // A null text is refused, not read.
  EXPECT_FALSE(endpoint_from_text(nullptr, 80, e));
}

// The default of 1000 holds unless a line gives UID_MIN as a whole word followed by a number that
// fits. Tabs, spaces and a trailing CR are allowed; trailing letters, a longer key or an
// out-of-range number are not.
TEST(NetdiagTrust, LoginDefsUidMin) {
  struct row {
    const char* text;
    std::uint32_t uid_min;
  } rows[] = {
      {"", 1000},
      {"UID_MIN\t\t\t 500\nUID_MAX 60000\n", 500},
      {"# UID_MIN 200\n", 1000},               // a comment
      {"SYS_UID_MIN 100\nUID_MAX 5\n", 1000},  // other settings only
      {"  UID_MIN 2000", 2000},                // leading blanks, no final newline
      {"UID_MIN 2000\r\n", 2000},
      {"UID_MIN\n", 1000},
      {"UID_MIN abc\n", 1000},
      {"UID_MIN 12x\n", 1000},
      {"UID_MINX 3\n", 1000},
      {"UID_MIN 99999999999999\n", 1000},   // out of range
      {"UID_MIN 300\nUID_MIN 400\n", 400},  // the last one counts
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.text);
    EXPECT_EQ(uid_min_from_login_defs(r.text), r.uid_min);
  }
}

// The owner is trusted when it is the daemon's own uid, root, below uid_min, or in the range 61184
// to 65519. The rows 61183 and 65520 mark that range's bounds. 65534 is trusted only when it is
// the daemon's own uid.
TEST(NetdiagTrust, OwnersThatMayServe) {
  struct row {
    std::uint32_t owner, own, uid_min;
    bool trusted;
  } rows[] = {
      {1000, 1000, 1000, true},                                 // the daemon's own user
      {0, 1000, 1000, true},                                    // root
      {999, 1000, 1000, true},                                  // a system account
      {1001, 1000, 1000, false},                                // another user
      {1000, 1001, 1000, false},   {65534, 1000, 1000, false},  // nobody
      {65534, 1000, 70000, false},                              // nobody even below a high UID_MIN
      {65534, 65534, 1000, true},  // a daemon run as nobody serves itself
      {61184, 1000, 1000, true},   // systemd dynamic users
      {65519, 1000, 1000, true},   {61183, 1000, 1000, false},
      {65520, 1000, 1000, false},  {450, 1000, 500, true},
      {600, 1000, 500, false},     {4294967295u, 1000, 1000, false},  // no user
  };
  for (const row& r : rows) {
    SCOPED_TRACE(std::to_string(r.owner) + " for " + std::to_string(r.own));
    EXPECT_EQ(owner_trusted(r.owner, r.own, r.uid_min), r.trusted);
  }
}

// The look-up against the kernel: a connection before its server accepts it (the listener's
// owner) and after (the accepting process's), in both families and through a dual-stack
// listener.
TEST(NetdiagLookup, FindsTheServerOfARealConnection) {
  // The look-up needs a working NETLINK_SOCK_DIAG socket; errno from the failed open is shown in
  // the skip message.
  if (open_netdiag() != 0) GTEST_SKIP() << "no NETLINK_SOCK_DIAG here: " << strerror(errno);
  struct row {
    int family;
    const char* listen_ip;
    const char* connect_ip;
  } rows[] = {
      {AF_INET, "127.0.0.1", "127.0.0.1"},
      {AF_INET6, "::1", "::1"},
      {AF_INET6, "::", "127.0.0.1"},  // IPv4 into an IPv6 listener
  };
  for (const row& r : rows) {
    SCOPED_TRACE(std::string(r.listen_ip) + " <- " + r.connect_ip);
    // As root the listener is made as "nobody": a connection it has not accepted yet is then
    // told from the process that will accept it.
    const std::uint32_t listener_uid = geteuid() == 0 ? 65534 : geteuid();
    // The listener is created while the filesystem uid is 65534, the owner the look-ups below
    // expect. The fsuid is set back to 0 straight after, so the client and accepted sockets belong
    // to root.
    if (geteuid() == 0) setfsuid(listener_uid);
    unique_fd l(socket(r.family, SOCK_STREAM, 0));
    if (geteuid() == 0) setfsuid(0);
    ASSERT_TRUE(l.valid());
    int off = 0;
    // With IPV6_V6ONLY off, the "::" listener also takes the IPv4 connection of the third row.
    if (r.family == AF_INET6) setsockopt(l.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    socklen_t len = 0;
    // Port 0 lets the kernel choose; getsockname then reads back the port it chose.
    sockaddr_storage sa = sockaddr_of(ep(r.listen_ip, 0), len);
    ASSERT_EQ(bind(l.get(), reinterpret_cast<sockaddr*>(&sa), len), 0) << strerror(errno);
    ASSERT_EQ(listen(l.get(), 4), 0);
    ASSERT_EQ(getsockname(l.get(), reinterpret_cast<sockaddr*>(&sa), &len), 0);
    const long port = r.family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&sa)->sin_port)
                                          : ntohs(reinterpret_cast<sockaddr_in6*>(&sa)->sin6_port);
    const tcp_endpoint server = ep(r.connect_ip, port);
    unique_fd c(socket(server.family, SOCK_STREAM, 0));
    socklen_t to_len = 0;
    sockaddr_storage to = sockaddr_of(server, to_len);
    ASSERT_EQ(connect(c.get(), reinterpret_cast<sockaddr*>(&to), to_len), 0) << strerror(errno);
    sockaddr_storage mine{};
    socklen_t mine_len = sizeof mine;
    // The client's own address and port are read back and become the remote side of the look-up.
    ASSERT_EQ(getsockname(c.get(), reinterpret_cast<sockaddr*>(&mine), &mine_len), 0);
    char ip[INET6_ADDRSTRLEN];
    const bool v4 = mine.ss_family == AF_INET;
    inet_ntop(mine.ss_family,
              v4 ? static_cast<void*>(&reinterpret_cast<sockaddr_in*>(&mine)->sin_addr)
                 : static_cast<void*>(&reinterpret_cast<sockaddr_in6*>(&mine)->sin6_addr),
              ip, sizeof ip);
    const tcp_endpoint client =
        ep(ip, v4 ? ntohs(reinterpret_cast<sockaddr_in*>(&mine)->sin_port)
                  : ntohs(reinterpret_cast<sockaddr_in6*>(&mine)->sin6_port));

    socket_owner before = find_socket_owner(server, client);  // in the accept queue
    EXPECT_TRUE(before.found);
    EXPECT_EQ(before.uid, listener_uid);
    unique_fd accepted(accept(l.get(), nullptr, nullptr));
    ASSERT_TRUE(accepted.valid());
    socket_owner after = find_socket_owner(server, client);
    EXPECT_TRUE(after.found);
    // The accepted socket was created by this process, so its owner is the effective uid.
    EXPECT_EQ(after.uid, geteuid());
    // Closed by the server first, the connection stays in TIME_WAIT, reported without an owner
    // (uid 0, inode 0) as an unaccepted one is by some kernels: the listener's owner counts,
    // found among enough other listeners that the kernel's list takes several datagrams.
    std::vector<unique_fd> others;
    // The extra listeners stay open in others until the row ends, so they are all listed during
    // the look-up.
    for (int i = 0; i < 600; ++i) {
      unique_fd o(socket(AF_INET, SOCK_STREAM, 0));
      sockaddr_in any{};
      any.sin_family = AF_INET;
      any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ASSERT_EQ(bind(o.get(), reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
      ASSERT_EQ(listen(o.get(), 1), 0);
      others.push_back(std::move(o));
    }
    // The accepted socket is closed before the client, so the server side is the one left in
    // TIME_WAIT.
    accepted.reset();
    c.reset();
    socket_owner closed = find_socket_owner(server, client);
    EXPECT_TRUE(closed.found);
    // The owner is still found, with the listener's uid.
    EXPECT_EQ(closed.uid, listener_uid);
    // No listener any more: nobody to trust.
    l.reset();
    EXPECT_FALSE(find_socket_owner(server, client).found);
  }
  // After close_netdiag a look-up must still return, reporting no owner found.
  close_netdiag();
  EXPECT_FALSE(find_socket_owner(ep("127.0.0.1", 1), ep("127.0.0.1", 2)).found);
}

}  // namespace
