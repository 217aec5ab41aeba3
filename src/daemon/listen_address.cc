// Parsing --listen ADDRESS:PORT.
#include "daemon/listen_address.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>
#include <cstring>

namespace {

// 1 to 65535 in decimal digits only; 0 when the text is not such a port.
unsigned port_of(std::string_view text) {
  // Returns 0 for anything that is not a port. A leading '0' is refused, so "0" and "080" both
  // fail. The five-digit cap keeps the largest possible value at 99999, which fits in unsigned;
  // the range check on the last line then turns "65536" into 0.
  if (text.empty() || text.size() > 5 || text[0] == '0') return 0;
  unsigned port = 0;
  for (char ch : text) {
    if (ch < '0' || ch > '9') return 0;
    port = port * 10 + static_cast<unsigned>(ch - '0');
  }
  return port <= 65535 ? port : 0;
}

std::string refused(std::string_view text, const char* why) {
  std::string m = "--listen ";
  m.append(text);
  m += ": ";
  m += why;
  return m;
}

constexpr const char* only_loopback =
    "not a loopback address; the daemon serves only its own user on this machine, so it "
    "listens only on 127.0.0.0/8 or [::1]";

}  // namespace

std::string parse_listen_address(std::string_view text, listen_address& out) {
  std::string_view host, port;
  bool bracketed = false;
  if (!text.empty() && text[0] == '[') {
    const std::size_t close = text.find(']');
    // This refuses an unclosed bracket, "[::1]" with nothing after it, and "[::1]x80", where the
    // character after ']' is not ':'.
    if (close == text.npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return refused(text, "an IPv6 address is written [::1]:PORT");
    }
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
    bracketed = true;
  } else {
    // The last colon separates the port. An unbracketed IPv6 text such as "::1:80" then leaves a
    // colon in host ("::1"), and the check below refuses it.
    const std::size_t colon = text.rfind(':');
    if (colon == text.npos) return refused(text, "give ADDRESS:PORT, e.g. 127.0.0.1:8080");
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (host.find(':') != host.npos) {
      return refused(text, "an IPv6 address is written in brackets, [::1]:PORT");
    }
  }
  const unsigned number = port_of(port);
  if (number == 0) return refused(text, "the port must be a number from 1 to 65535");
  // inet_pton wants it NUL-terminated, and would stop at a NUL inside.
  const std::string address = host.find('\0') == host.npos ? std::string(host) : "";
  listen_address parsed;
  if (bracketed) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(static_cast<std::uint16_t>(number));
    // inet_pton takes no "%zone" suffix, so a zone is refused here too.
    if (inet_pton(AF_INET6, address.c_str(), &a.sin6_addr) != 1) {
      return refused(text, "not a numeric IPv6 address");
    }
    if (!IN6_IS_ADDR_LOOPBACK(&a.sin6_addr)) return refused(text, only_loopback);
    std::memcpy(&parsed.addr, &a, sizeof a);
    parsed.len = sizeof a;
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(number));
    if (inet_pton(AF_INET, address.c_str(), &a.sin_addr) != 1) {
      return refused(text,
                     "not a numeric address; give 127.0.0.1 or [::1] (names, even localhost, "
                     "are not looked up)");
    }
    if ((ntohl(a.sin_addr.s_addr) >> 24) != 127) return refused(text, only_loopback);
    std::memcpy(&parsed.addr, &a, sizeof a);
    parsed.len = sizeof a;
  }
  // out is written only here, so every refusal above leaves the caller's value untouched.
  out = parsed;
  return {};
}
