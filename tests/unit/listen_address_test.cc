// Unit tests of --listen's address: the loopback addresses taken, and the message for all
// others.
#include "daemon/listen_address.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cstring>
#include <string>

namespace {

// Each row pairs accepted text with the family, address and port that the stored socket address
// must decode to. The long form 0:0:0:0:0:0:0:1 must read back as "::1", so the check is on the
// stored bytes and not on how the input was spelled.
TEST(ListenAddress, TakesNumericLoopbackAddresses) {
  struct row {
    const char* text;
    int family;
    const char* ip;
    int port;
  } rows[] = {
      {"127.0.0.1:8080", AF_INET, "127.0.0.1", 8080},
      {"127.1.2.3:1", AF_INET, "127.1.2.3", 1},
      {"127.255.255.255:65535", AF_INET, "127.255.255.255", 65535},
      {"[::1]:11434", AF_INET6, "::1", 11434},
      {"[0:0:0:0:0:0:0:1]:80", AF_INET6, "::1", 80},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.text);
    listen_address a;
    // An empty message means the text was accepted. ASSERT ends the row here, so the checks below
    // never read an address that was not filled in.
    ASSERT_EQ(parse_listen_address(r.text, a), "");
    ASSERT_EQ(a.addr.ss_family, r.family);
    char ip[INET6_ADDRSTRLEN] = "";
    if (r.family == AF_INET) {
      sockaddr_in in;
      // The length must be the family's own struct size, not the size of sockaddr_storage.
      ASSERT_EQ(a.len, sizeof in);
      // The bytes are copied out of the storage rather than read through a cast pointer.
      std::memcpy(&in, &a.addr, sizeof in);
      // The port is kept in network byte order, so ntohs is needed to compare it with 8080.
      EXPECT_EQ(ntohs(in.sin_port), r.port);
      inet_ntop(AF_INET, &in.sin_addr, ip, sizeof ip);
    } else {
      sockaddr_in6 in6;
      ASSERT_EQ(a.len, sizeof in6);
      std::memcpy(&in6, &a.addr, sizeof in6);
      EXPECT_EQ(ntohs(in6.sin6_port), r.port);
      // No zone was given in any IPv6 row, so the scope id must stay zero.
      EXPECT_EQ(in6.sin6_scope_id, 0u);
      inet_ntop(AF_INET6, &in6.sin6_addr, ip, sizeof ip);
    }
    EXPECT_STREQ(ip, r.ip);
  }
}

// The reason is matched as a substring, so a message may carry more text around it. Every row must
// also name the option at the message's start and leave the output untouched.
TEST(ListenAddress, RefusesEverythingElseWithItsReason) {
  constexpr const char* own_user = "serves only its own user on this machine";
  constexpr const char* numeric = "not a numeric address";
  constexpr const char* port = "the port must be a number from 1 to 65535";
  constexpr const char* brackets = "is written";
  struct row {
    std::string text;
    const char* reason;  // a part of the message
  } rows[] = {
      {"0.0.0.0:8080", own_user},
      {"192.168.1.2:8080", own_user},
      {"128.0.0.1:8080", own_user},
      {"[::]:8080", own_user},
      {"[::2]:8080", own_user},
      {"[::ffff:127.0.0.1]:8080", own_user},  // loopback, but not as the listener's family
      {"localhost:8080", numeric},            // names are not looked up
      {"127.1:8080", numeric},
      {"0x7f.0.0.1:8080", numeric},
      {"127.0.0.01:8080", numeric},
      {" 127.0.0.1:8080", numeric},
      {std::string("127.0.0.1\0x:8080", 15), numeric},
      {"[fe80::1%lo]:8080", "not a numeric IPv6 address"},
      {"[localhost]:8080", "not a numeric IPv6 address"},
      {"127.0.0.1", "give ADDRESS:PORT"},
      {"", "give ADDRESS:PORT"},
      {"127.0.0.1:", port},
      {"127.0.0.1:0", port},
      {"127.0.0.1:65536", port},
      {"127.0.0.1:99999999999", port},
      {"127.0.0.1:080", port},
      {"127.0.0.1:+80", port},
      {"127.0.0.1:80 ", port},
      {"127.0.0.1:http", port},
      {"::1:8080", brackets},
      {"[::1]", brackets},
      {"[::1]8080", brackets},
      {"[::1:8080", brackets},
      {"[::1]:", port},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.text);
    listen_address a;
    // 7 is no real socket address length. Finding it unchanged after a refusal shows that nothing
    // was written into the output.
    a.len = 7;
    const std::string message = parse_listen_address(r.text, a);
    EXPECT_NE(message.find(r.reason), std::string::npos) << message;
    // rfind from position 0 is a prefix test: every refusal must begin with "--listen ".
    EXPECT_EQ(message.rfind("--listen ", 0), 0u) << message;
    EXPECT_EQ(a.len, 7u);  // left as it was
  }
}

}  // namespace
