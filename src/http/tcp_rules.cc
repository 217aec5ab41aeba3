// The browser rules of the loopback TCP listener: Origin and Host.
#include "http/tcp_rules.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include "http/header_text.h"

namespace {

// Five digits at most keeps the sum within unsigned, and a leading zero is accepted: "08080" gives
// 8080 and passes, while "0", "65536" and "" fail.
bool is_port(std::string_view text) {
  if (text.empty() || text.size() > 5) return false;
  unsigned port = 0;
  for (char ch : text) {
    if (ch < '0' || ch > '9') return false;
    port = port * 10 + static_cast<unsigned>(ch - '0');
  }
  return port >= 1 && port <= 65535;
}

// inet_pton of `text` (no NUL inside) into `out`.
bool numeric_address(int family, std::string_view text, void* out) {
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN || text.find('\0') != text.npos) {
    return false;
  }
  const std::string copy(text);
  return inet_pton(family, copy.c_str(), out) == 1;
}

bool is_loopback_name(std::string_view host) {
  if (same_text_ignoring_case(host, "localhost")) return true;
  // Only a bracketed literal is read as IPv6: "[::1]" gives "::1". A bare "::1" falls through to
  // the IPv4 parse and fails.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    in6_addr a;
    return numeric_address(AF_INET6, host.substr(1, host.size() - 2), &a) &&
           IN6_IS_ADDR_LOOPBACK(&a);
  }
  in_addr a;
  return numeric_address(AF_INET, host, &a) && (ntohl(a.s_addr) >> 24) == 127;
}

http_error forbidden(const char* message, const char* code) {
  return {403, message, "invalid_request_error", code};
}

}  // namespace

bool is_loopback_host(std::string_view value) {
  value = trim_blanks(value);
  // The port follows the last ':' after the name; an IPv6 literal's colons are inside its
  // brackets.
  const std::size_t colon = value.rfind(':');
  const std::size_t bracket = value.rfind(']');
  // Examples: for "[::1]:8080" the last ':' follows the ']', so the port is "8080" and the name is
  // "[::1]". For "[::1]" the last ':' is inside the brackets and nothing is split. "localhost:"
  // leaves an empty port and is refused.
  if (colon != value.npos && (bracket == value.npos || colon > bracket)) {
    if (!is_port(value.substr(colon + 1))) return false;
    value = value.substr(0, colon);
  }
  return is_loopback_name(value);
}

http_error browser_refusal(const std::vector<std::pair<std::string, std::string>>& headers,
                           const std::vector<std::string>& allowed_origins) {
  int hosts = 0;
  bool loopback_host = false;
  // Each Origin header is checked as it comes. loopback_host keeps only the last Host's verdict,
  // which is enough because two or more Host headers are refused below.
  for (const auto& [name, value] : headers) {
    if (same_text_ignoring_case(name, "origin")) {
      const std::string_view origin = trim_blanks(value);
      bool allowed = false;
      for (const std::string& a : allowed_origins) allowed = allowed || a == origin;
      if (!allowed) {
        return forbidden(
            "requests from web pages are refused: the Origin header names no origin given "
            "with --allow-origin",
            "origin_not_allowed");
      }
    } else if (same_text_ignoring_case(name, "host")) {
      ++hosts;
      loopback_host = is_loopback_host(value);
    }
  }
  if (hosts == 0) return forbidden("the request has no Host header", "host_not_allowed");
  if (hosts > 1) return forbidden("the request has more than one Host header", "host_not_allowed");
  if (!loopback_host) {
    return forbidden(
        "the Host header does not name this machine's loopback (localhost, 127.X.Y.Z or "
        "[::1]): the daemon answers only requests addressed to it there",
        "host_not_allowed");
  }
  return {};
}
