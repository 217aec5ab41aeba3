// The two doors' exchanges as the load generator sees them: the HTTP door's request, and the
// checks of a framed reply and of an HTTP response.
#include <strings.h>

#include <cstdlib>
#include <string>

#include "client/wire.h"
#include "loadgen/loadgen.h"

namespace {

constexpr std::string_view header_end = "\r\n\r\n";

// Caps echoed reply text at 200 bytes, so an error message stays short whatever the reply held.
std::string shown(std::string_view text) { return std::string(text.substr(0, 200)); }

// The Content-Length value of a header block, or -1 when it has none.
long content_length(std::string_view block) {
  constexpr std::string_view name = "content-length:";
  // Starts after the first CRLF, skipping the status line. Each later line is matched
  // case-insensitively on its start, and strtol skips the blanks after the colon: "HTTP/1.1 200
  // OK\r\ncontent-length: 12\r\n" gives 12. A line that is exactly the name, with no value, is not
  // taken.
  std::size_t at = block.find("\r\n");  // the status line has no header
  while (at != std::string_view::npos && at + 2 < block.size()) {
    const std::string_view line = block.substr(at + 2);
    if (line.size() > name.size() && strncasecmp(line.data(), name.data(), name.size()) == 0) {
      return std::strtol(std::string(line.substr(name.size(), 24)).c_str(), nullptr, 10);
    }
    at = block.find("\r\n", at + 2);
  }
  return -1;
}

// The checks both doors share, on the first bytes of the payload or body.
std::string check_content(std::string_view content, std::string_view expect) {
  // Any "error" key in the checked bytes fails the reply. This is tested before the expected text,
  // so an error reply fails even when it also holds that text.
  if (content.find("\"error\"") != std::string_view::npos) return shown(content);
  if (!expect.empty() && content.find(expect) == std::string_view::npos) {
    return "unexpected reply: " + shown(content);
  }
  return {};
}

}  // namespace

std::string http_post_request(std::string_view path, std::string_view host,
                              const std::vector<std::string>& headers, std::string_view body,
                              bool keep_alive) {
  std::string out = "POST ";
  out += path;
  out += " HTTP/1.1\r\nHost: ";
  out += host;
  out += "\r\n";
  // Each caller header goes out as given, one per line, so it must not carry its own CRLF.
  for (const std::string& h : headers) out += h + "\r\n";
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  // Without keep-alive the request asks the server to close, so the response ends at end of file.
  if (!keep_alive) out += "Connection: close\r\n";
  out += "\r\n";
  out += body;
  return out;
}

// Gives the full response size once the header block is complete. For example, a 100-byte block
// with Content-Length: 50 gives 150. It gives npos when the block is unfinished or has no
// Content-Length.
std::size_t http_response_length(std::string_view head) {
  const std::size_t body_at = http_body_offset(head);
  if (body_at == std::string_view::npos) return body_at;
  const long length = content_length(head.substr(0, body_at));
  return length < 0 ? std::string_view::npos : body_at + static_cast<std::size_t>(length);
}

std::size_t http_body_offset(std::string_view head) {
  const std::size_t at = head.find(header_end);
  return at == std::string_view::npos ? at : at + header_end.size();
}

std::string check_framed_reply(std::string_view head, std::uint64_t total, std::string_view expect,
                               std::uint64_t* payload) {
  *payload = 0;
  if (total < 4 || head.size() < 4) return "end of file without a reply";
  *payload = decode_length(reinterpret_cast<const unsigned char*>(head.data()));
  // The size must match exactly. A prefix of 10 needs exactly 14 bytes in total, and extra bytes
  // fail too.
  if (total != *payload + 4) return "truncated reply";
  return check_content(head.substr(4, *payload), expect);
}

std::string check_http_response(std::string_view head, std::uint64_t total, std::string_view expect,
                                std::uint64_t* body_bytes) {
  *body_bytes = 0;
  const std::size_t body_at = http_body_offset(head);
  if (body_at == std::string_view::npos) return "no complete header block: " + shown(head);
  // Only an exact HTTP/1.1 200 status passes. Any other version or code fails here.
  if (head.substr(0, 13) != "HTTP/1.1 200 ") return "status: " + shown(head.substr(0, 40));
  *body_bytes = total - body_at;
  const long length = content_length(head.substr(0, body_at));
  // Without a Content-Length, any body size is accepted.
  if (length >= 0 && *body_bytes != static_cast<std::uint64_t>(length)) {
    return "truncated response";
  }
  return check_content(head.substr(body_at), expect);
}
