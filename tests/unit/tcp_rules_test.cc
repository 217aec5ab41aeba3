// Unit tests of the TCP listener's browser rules: loopback Host names and the 403 for
// requests that a web page may have sent.
#include "http/tcp_rules.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

// Only three spellings count as loopback: localhost in any case, a 127.x.x.x dotted quad of plain
// decimal parts, and [::1] in any full or short spelling. Each may carry a port from 1 to 65535
// and blanks around it. Other numeric IPv4 forms, and IPv6 that is unbracketed, zoned or mapped,
// are refused. So are userinfo, a final dot, empty, zero, signed or out-of-range ports, trailing
// text and bytes after a NUL.
TEST(TcpRules, LoopbackHostNames) {
  struct row {
    std::string host;
    bool loopback;
  } rows[] = {
      {"localhost", true},
      {"LocalHost:8080", true},
      {"127.0.0.1", true},
      {"127.1.2.3:65535", true},
      {"127.255.255.255:1", true},
      {"[::1]", true},
      {"[::1]:11434", true},
      {"[0:0:0:0:0:0:0:1]:80", true},
      {" localhost:80\t", true},  // blanks around the value
      {"", false},
      {"localhost.", false},  // a name with its final dot is resolved by DNS
      {"localhost.:80", false},
      {"localhost.example.com", false},
      {"127.0.0.1.evil.com", false},
      {"evil.com", false},
      {"0x7f.1", false},
      {"0x7f000001", false},
      {"2130706433", false},
      {"127.1", false},
      {"127.0.0.01", false},
      {"128.0.0.1", false},
      {"0.0.0.0", false},
      {"[::]", false},
      {"[::2]", false},
      {"[::ffff:127.0.0.1]", false},
      {"::1", false},  // IPv6 without brackets
      {"[::1", false},
      {"::1]", false},
      {"[::1%lo]", false},
      {"[localhost]", false},
      {"user@localhost", false},
      {"user:pw@127.0.0.1:80", false},
      {"localhost:", false},
      {"localhost:0", false},
      {"localhost:65536", false},
      {"localhost:8080x", false},
      {"localhost:+80", false},
      {"localhost:80:80", false},
      {"[::1]:", false},
      {"[::1]80", false},
      {std::string("localhost\0.evil.com", 19), false},
      {std::string("127.0.0.1\0", 10), false},
  };
  for (const row& r : rows) {
    // The two rows built with explicit lengths keep their NUL byte, so the check must read the
    // whole value rather than stop at the first NUL.
    SCOPED_TRACE(r.host);
    EXPECT_EQ(is_loopback_host(r.host), r.loopback);
  }
}

// A request passes only with exactly one header named Host, matched in any case and holding a
// loopback name; a second Host, even a matching one, refuses. Every Origin header, trimmed of
// blanks, must equal an allowed origin byte for byte, so changed case, a prefix, null and empty
// are refused.
TEST(TcpRules, BrowserRequestsAreRefused) {
  using headers = std::vector<std::pair<std::string, std::string>>;
  // The allowed origins given to browser_refusal; the check after the table shows that an empty
  // list refuses any Origin header.
  const std::vector<std::string> allowed = {"http://localhost:3000", "app://editor"};
  struct row {
    const char* what;
    headers h;
    const char* code;  // null: admitted
  } rows[] = {
      {"a tool on this machine", {{"Host", "127.0.0.1:8080"}, {"User-Agent", "x"}}, nullptr},
      {"names in any case", {{"hOST", "localhost"}}, nullptr},
      {"an allowed origin", {{"Host", "localhost:8080"}, {"Origin", "app://editor"}}, nullptr},
      {"an allowed origin, blanks around it",
       {{"Host", "localhost"}, {"origin", " http://localhost:3000 "}},
       nullptr},
      {"a web page",
       {{"Host", "127.0.0.1:8080"}, {"Origin", "https://evil.com"}},
       "origin_not_allowed"},
      {"an origin of another case is another origin",
       {{"Host", "localhost"}, {"Origin", "HTTP://LOCALHOST:3000"}},
       "origin_not_allowed"},
      {"an allowed origin's prefix",
       {{"Host", "localhost"}, {"Origin", "http://localhost:300"}},
       "origin_not_allowed"},
      {"the opaque origin", {{"Host", "localhost"}, {"Origin", "null"}}, "origin_not_allowed"},
      {"an empty origin", {{"Host", "localhost"}, {"Origin", ""}}, "origin_not_allowed"},
      {"a second origin that is not allowed",
       {{"Host", "localhost"}, {"Origin", "app://editor"}, {"Origin", "https://evil.com"}},
       "origin_not_allowed"},
      {"DNS rebinding", {{"Host", "evil.com:8080"}}, "host_not_allowed"},
      {"no Host", {{"Accept", "*/*"}}, "host_not_allowed"},
      {"no headers", {}, "host_not_allowed"},
      {"two Hosts", {{"Host", "localhost"}, {"host", "localhost"}}, "host_not_allowed"},
      {"a loopback Host after a foreign one",
       {{"Host", "evil.com"}, {"Host", "localhost"}},
       "host_not_allowed"},
      {"an empty Host", {{"Host", ""}}, "host_not_allowed"},
      {"a header named like Host", {{"Hostname", "localhost"}}, "host_not_allowed"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    // A status of 0 means admitted. A refusal is a 403 whose code tells a bad Host from a bad
    // Origin, with a message and the type invalid_request_error.
    const http_error e = browser_refusal(r.h, allowed);
    if (r.code == nullptr) {
      EXPECT_EQ(e.status, 0) << e.message;
      continue;
    }
    EXPECT_EQ(e.status, 403);
    EXPECT_EQ(e.code, r.code);
    EXPECT_FALSE(e.message.empty());
    EXPECT_EQ(e.type, "invalid_request_error");
  }
  // No origin is allowed unless given.
  EXPECT_EQ(browser_refusal({{"Host", "localhost"}, {"Origin", "app://editor"}}, {}).status, 403);
}

}  // namespace
