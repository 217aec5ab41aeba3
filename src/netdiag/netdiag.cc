// The pure parts of the socket-owner look-up: endpoints, the inet_diag requests, reading the
// kernel's answers, matching listeners, and the rule for trusted owners.
#include "netdiag/netdiag.h"

#include <arpa/inet.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <climits>
#include <cstring>

namespace {

// Converts TCP endpoints to and from inet_diag socket ids, builds the exact-socket and
// listener-dump SOCK_DIAG_BY_FAMILY requests, and walks one received netlink datagram message by
// message, passing each socket of the wanted sequence to a callback. listener_match ranks how a
// listening socket's address covers a server endpoint, so a caller can prefer an exact bind to a
// wildcard. uid_min_from_login_defs and owner_trusted together make the trust rule: the last
// UID_MIN line sets the bound that owner_trusted compares owners against. No state is shared; each
// function works only on its arguments.
constexpr std::uint32_t dynamic_uid_first = 61184;  // systemd's DynamicUser= range
constexpr std::uint32_t dynamic_uid_last = 65519;
constexpr std::uint32_t nobody_uid = 65534;
constexpr std::uint32_t default_uid_min = 1000;

// Any family other than AF_INET counts as 16 bytes, so an endpoint with family 0 copies all 16.
std::size_t address_size(std::uint8_t family) { return family == AF_INET ? 4 : 16; }

// The sockid fields of an endpoint: the address bytes in network order, the port big-endian.
void put_endpoint(const tcp_endpoint& e, __be16& port, __be32 (&addr)[4]) {
  port = htons(e.port);
  std::memcpy(addr, e.addr.data(), address_size(e.family));
}

tcp_endpoint take_endpoint(std::uint8_t family, __be16 port, const __be32 (&addr)[4]) {
  tcp_endpoint e;
  e.family = family;
  e.port = ntohs(port);
  std::memcpy(e.addr.data(), addr, address_size(family));
  return e;
}

diag_request base_request(std::uint8_t family, std::uint32_t seq, std::uint16_t flags) {
  diag_request r;
  // Zeroing first leaves every field not set below (interface, extensions, unused address bytes,
  // padding) at 0 in the bytes sent.
  std::memset(&r, 0, sizeof r);
  r.header.nlmsg_len = sizeof r;
  r.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  r.header.nlmsg_flags = flags;
  r.header.nlmsg_seq = seq;
  r.body.sdiag_family = family;
  r.body.sdiag_protocol = IPPROTO_TCP;
  // No cookie, so the kernel looks the socket up by its addresses and ports alone.
  r.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  r.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  return r;
}

bool all_zero(const std::uint8_t* p, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    if (p[i] != 0) return false;
  }
  return true;
}

// An IPv6 endpoint's IPv4 address when it is IPv4-mapped (::ffff:a.b.c.d).
bool mapped_v4(const tcp_endpoint& e, const std::uint8_t*& v4) {
  static const std::uint8_t prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (e.family != AF_INET6 || std::memcmp(e.addr.data(), prefix, 12) != 0) return false;
  v4 = e.addr.data() + 12;
  return true;
}

// One SOCK_DIAG_BY_FAMILY message's socket; false when the payload is too short.
bool read_socket(const std::uint8_t* payload, std::size_t n, diag_socket& out) {
  inet_diag_msg m;
  if (n < sizeof m) return false;
  std::memcpy(&m, payload, sizeof m);
  if (m.idiag_family != AF_INET && m.idiag_family != AF_INET6) return false;
  out.local = take_endpoint(m.idiag_family, m.id.idiag_sport, m.id.idiag_src);
  out.remote = take_endpoint(m.idiag_family, m.id.idiag_dport, m.id.idiag_dst);
  out.state = m.idiag_state;
  out.uid = m.idiag_uid;
  out.inode = m.idiag_inode;
  return true;
}

}  // namespace

bool endpoint_from_text(const char* ip, long port, tcp_endpoint& out) {
  if (ip == nullptr || port < 0 || port > 65535) return false;
  tcp_endpoint e;
  if (inet_pton(AF_INET, ip, e.addr.data()) == 1) {
    e.family = AF_INET;
  } else if (inet_pton(AF_INET6, ip, e.addr.data()) == 1) {
    e.family = AF_INET6;
  } else {
    return false;
  }
  e.port = static_cast<std::uint16_t>(port);
  out = e;
  return true;
}

bool is_loopback(const tcp_endpoint& e) {
  if (e.family == AF_INET) return e.addr[0] == 127;
  if (e.family != AF_INET6) return false;
  const std::uint8_t* v4 = nullptr;
  if (mapped_v4(e, v4)) return v4[0] == 127;
  // ::1 is fifteen zero bytes followed by 1.
  return all_zero(e.addr.data(), 15) && e.addr[15] == 1;
}

diag_request exact_socket_request(const tcp_endpoint& local, const tcp_endpoint& remote,
                                  std::uint32_t seq) {
  diag_request r = base_request(local.family, seq, NLM_F_REQUEST);
  // Every state bit is set so the socket is found whatever its state; the caller judges the state
  // afterwards.
  r.body.idiag_states = ~0u;
  put_endpoint(local, r.body.id.idiag_sport, r.body.id.idiag_src);
  put_endpoint(remote, r.body.id.idiag_dport, r.body.id.idiag_dst);
  return r;
}

diag_request listener_dump_request(std::uint8_t family, std::uint32_t seq) {
  diag_request r = base_request(family, seq, NLM_F_REQUEST | NLM_F_DUMP);
  r.body.idiag_states = 1u << TCP_LISTEN;
  return r;
}

diag_progress read_diag_answer(std::string_view bytes, std::uint32_t seq, bool dump,
                               const std::function<void(const diag_socket&)>& each) {
  diag_progress p;
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  std::size_t at = 0;
  // Stops once fewer bytes than a header remain; such a trailing fragment is ignored, not
  // reported.
  while (bytes.size() - at >= sizeof(nlmsghdr)) {
    nlmsghdr h;
    std::memcpy(&h, data + at, sizeof h);
    // A length below the header or past the data's end makes the message boundaries unknowable, so
    // reading stops.
    if (h.nlmsg_len < sizeof h || h.nlmsg_len > bytes.size() - at) {
      p.malformed = true;
      return p;
    }
    const std::uint8_t* payload = data + at + NLMSG_HDRLEN;
    const std::size_t payload_len = h.nlmsg_len - std::min<std::size_t>(h.nlmsg_len, NLMSG_HDRLEN);
    // The step is the aligned length, clamped to what remains: a final message of length 90 with
    // no padding aligns to 92, but only 90 bytes are left, so `at` lands exactly on the end.
    at += std::min<std::size_t>(NLMSG_ALIGN(h.nlmsg_len), bytes.size() - at);
    // The offset has already moved past this message, so skipping it cannot loop.
    if (h.nlmsg_seq != seq) continue;
    if (h.nlmsg_type == NLMSG_DONE) {
      p.finished = true;
    } else if (h.nlmsg_type == NLMSG_ERROR) {
      nlmsgerr e;
      p.finished = true;
      if (payload_len < sizeof e.error) {
        p.malformed = true;
        return p;
      }
      std::memcpy(&e.error, payload, sizeof e.error);
      if (e.error == INT_MIN) {  // no errno; and its negation does not fit an int
        p.malformed = true;
        return p;
      }
      // The kernel sends a negated errno; -2 is stored as 2, and 0 (an acknowledgement) leaves
      // error at 0.
      p.error = e.error < 0 ? -e.error : e.error;
    } else if (h.nlmsg_type == SOCK_DIAG_BY_FAMILY) {
      diag_socket s;
      if (read_socket(payload, payload_len, s)) each(s);
      // A single-socket answer is complete with its first socket message.
      if (!dump) p.finished = true;
    }
    if (p.finished) return p;
  }
  return p;
}

int listener_match(const diag_socket& listener, const tcp_endpoint& server) {
  if (listener.local.port != server.port) return 0;
  const tcp_endpoint& l = listener.local;
  if (l.family == server.family &&
      std::memcmp(l.addr.data(), server.addr.data(), address_size(l.family)) == 0) {
    return 2;
  }
  const std::uint8_t* v4 = nullptr;
  if (server.family == AF_INET && mapped_v4(l, v4)) {
    return std::memcmp(v4, server.addr.data(), 4) == 0 ? 2 : 0;
  }
  // Neither the same address nor a mapped form of it: only an all-zero wildcard can still take the
  // server.
  if (!all_zero(l.addr.data(), address_size(l.family))) return 0;
  // 0.0.0.0 takes IPv4 only; :: takes IPv6 and, unless it is IPv6-only, IPv4 too.
  return l.family == server.family || l.family == AF_INET6 ? 1 : 0;
}

std::uint32_t uid_min_from_login_defs(std::string_view text) {
  std::uint32_t found = default_uid_min;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // The newline is consumed too; a last line without one empties the text.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    const std::size_t start = line.find_first_not_of(" \t");
    if (start == std::string_view::npos) continue;
    // The key must be exactly UID_MIN followed by a blank, so UID_MINIMUM or a bare UID_MIN is
    // skipped.
    line.remove_prefix(start);
    if (line.substr(0, 7) != "UID_MIN" || line.size() < 8 || (line[7] != ' ' && line[7] != '\t'))
      continue;
    line.remove_prefix(7);
    line.remove_prefix(std::min(line.size(), line.find_first_not_of(" \t")));
    std::uint64_t value = 0;
    std::size_t digits = 0;
    // The loop stops once value reaches 2^31, so the 64-bit value cannot overflow; "4294967296"
    // stops there and is rejected below.
    while (digits < line.size() && line[digits] >= '0' && line[digits] <= '9' &&
           value < (1u << 31)) {
      value = value * 10 + static_cast<std::uint64_t>(line[digits] - '0');
      ++digits;
    }
    const std::string_view rest = line.substr(digits);
    // A trailing '\r' is allowed so CRLF files still parse.
    const bool clean = rest.find_first_not_of(" \t\r") == std::string_view::npos;
    // Every UID_MIN line overwrites the result, so a later invalid line resets it to 1000 even
    // after a valid one.
    found = digits > 0 && clean && value < (1u << 31) ? static_cast<std::uint32_t>(value)
                                                      : default_uid_min;
  }
  return found;
}

bool owner_trusted(std::uint32_t owner, std::uint32_t own, std::uint32_t uid_min) {
  // Checked before the nobody test: a daemon run as 65534 still trusts its own sockets.
  if (owner == own || owner == 0) return true;
  if (owner == nobody_uid) return false;
  // With uid_min 1000, owner 999 is trusted; 1000 and above pass only inside the dynamic-user
  // range.
  if (owner < uid_min) return true;
  return owner >= dynamic_uid_first && owner <= dynamic_uid_last;
}
