// Reading one HTTP request: recognising the door by its first bytes, and the incremental
// reader around libhttp-parser with the door's header and body limits.
#include <string.h>
#include <strings.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "http/http.h"

namespace {

bool same_text_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The credentials of an "Authorization" value when its scheme is Bearer (the scheme's case
// does not matter), else empty.
std::string_view bearer_value(std::string_view value) {
  constexpr std::string_view scheme = "bearer";
  value = trim_blanks(value);
  if (value.size() <= scheme.size() || !same_text_ignoring_case(value.substr(0, 6), scheme) ||
      (value[6] != ' ' && value[6] != '\t')) {
    return {};
  }
  return trim_blanks(value.substr(scheme.size()));
}

// Appends to a header value that may be a key: a value that must grow moves to a new
// buffer, and the old one is wiped before it is freed.
void append_wiping(std::string& s, const char* at, std::size_t n) {
  if (s.size() + n <= s.capacity()) {
    s.append(at, n);
    return;
  }
  std::string grown;
  grown.reserve(std::max(s.size() + n, 2 * s.capacity()));
  grown.append(s).append(at, n);
  explicit_bzero(s.data(), s.size());
  s.swap(grown);
}

// RFC 9110's token characters.
bool is_tchar(unsigned char ch) {
  return (ch >= '0' && ch <= '9') || (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') ||
         (ch != '\0' && std::strchr("!#$%&'*+-.^_`|~", ch) != nullptr);
}

bool is_letter(unsigned char ch) { return (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z'); }

bool is_known_method(std::string_view token) {
#define DUVUZO_METHOD(num, name, text) \
  if (token == #text) return true;
  HTTP_METHOD_MAP(DUVUZO_METHOD)
#undef DUVUZO_METHOD
  return false;
}

int hex_digit(char ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
  return -1;
}

// The rest of a request line after its method: "TARGET SP HTTP/1.x" and the line's end.
request_start classify_line_rest(std::string_view rest) {
  std::size_t i = 0;
  while (i < rest.size() && static_cast<unsigned char>(rest[i]) > ' ' && rest[i] != 0x7f) ++i;
  if (i == rest.size()) return request_start::need_more;
  if (i == 0 || rest[i] != ' ') return request_start::not_http;
  constexpr std::string_view version = "HTTP/1.";
  const std::string_view tail = rest.substr(i + 1);
  const std::size_t common = std::min(tail.size(), version.size());
  if (tail.substr(0, common) != version.substr(0, common)) return request_start::not_http;
  if (tail.size() <= version.size()) return request_start::need_more;
  if (tail[version.size()] < '0' || tail[version.size()] > '9') return request_start::not_http;
  const std::string_view end = tail.substr(version.size() + 1);
  if (end.empty() || (end == "\r")) return request_start::need_more;
  if (end[0] == '\n' || end.substr(0, 2) == "\r\n") return request_start::unknown_method;
  return request_start::not_http;
}

}  // namespace

bool is_http_start(const unsigned char first[4]) {
  static constexpr const char* starts[] = {"GET ", "POST", "HEAD", "PUT ", "DELE", "OPTI", "PATC"};
  for (const char* s : starts) {
    if (std::memcmp(first, s, 4) == 0) return true;
  }
  return false;
}

bool may_be_http_start(const unsigned char first[4]) {
  if (!is_letter(first[0])) return false;
  for (int i = 1; i < 4; ++i) {
    if (!is_tchar(first[i]) && first[i] != ' ') return false;
  }
  return true;
}

request_start classify_request_start(std::string_view bytes) {
  constexpr std::string_view h2_preface = "PRI * HTTP/2.0\r\n";
  const std::size_t common = std::min(bytes.size(), h2_preface.size());
  if (bytes.substr(0, common) == h2_preface.substr(0, common)) {
    return common == h2_preface.size() ? request_start::http2_preface : request_start::need_more;
  }
  std::size_t i = 0;
  while (i < bytes.size() && i <= max_method_length && is_tchar(bytes[i])) ++i;
  if (i > max_method_length) return request_start::not_http;
  if (i == bytes.size()) return request_start::need_more;
  if (i == 0 || bytes[i] != ' ') return request_start::not_http;
  if (is_known_method(bytes.substr(0, i))) return request_start::http;
  if (bytes.size() > max_http_header_bytes) return request_start::not_http;
  return classify_line_rest(bytes.substr(i + 1));
}

request_start classify_http_only_start(std::string_view bytes) {
  const request_start start = classify_request_start(bytes);
  if (start == request_start::http2_preface) return request_start::not_http;
  if (start != request_start::http) return start;
  // A known method: the rest of its line must have the form too.
  if (bytes.size() > max_http_header_bytes) return request_start::not_http;
  const request_start line = classify_line_rest(bytes.substr(bytes.find(' ') + 1));
  return line == request_start::unknown_method ? request_start::http : line;
}

bool percent_decode(std::string_view text, std::string& out) {
  out.clear();
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    const int hi = i + 2 < text.size() ? hex_digit(text[i + 1]) : -1;
    const int lo = hi >= 0 ? hex_digit(text[i + 2]) : -1;
    if (lo < 0) return false;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return true;
}

// The parser's callbacks. They are called from C, so nothing may leave them by an exception:
// a failed allocation becomes the reader's error and stops the parser.
struct http_reader_callbacks {
  static http_request_reader& reader(http_parser* p) {
    return *static_cast<http_request_reader*>(p->data);
  }

  // Records the error and gives the parser's "stop" answer.
  static int fail(http_request_reader& r, int status, const char* message) noexcept {
    try {
      r.error_ = {status, message, "invalid_request_error", {}};
    } catch (const std::bad_alloc&) {
      out_of_memory(r);
    }
    return -1;
  }
  static int out_of_memory(http_request_reader& r) noexcept {
    r.error_.set_out_of_memory();
    return -1;
  }

  // Runs `step` on the reader, turning a failed allocation into the reader's error.
  template <class Step>
  static int guarded(http_parser* p, Step step) noexcept {
    http_request_reader& r = reader(p);
    try {
      return step(r);
    } catch (const std::bad_alloc&) {
      return out_of_memory(r);
    }
  }

  static int on_url(http_parser* p, const char* at, std::size_t n) noexcept {
    return guarded(p, [&](http_request_reader& r) {
      r.url_.append(at, n);
      return 0;
    });
  }

  // A header's name and value may each come in several pieces: a name piece after a value
  // piece begins the next header.
  static int on_header_field(http_parser* p, const char* at, std::size_t n) noexcept {
    return guarded(p, [&](http_request_reader& r) {
      if (r.headers_.empty() || r.in_value_) r.headers_.emplace_back();
      r.in_value_ = false;
      r.headers_.back().first.append(at, n);
      return 0;
    });
  }

  static int on_header_value(http_parser* p, const char* at, std::size_t n) noexcept {
    return guarded(p, [&](http_request_reader& r) {
      if (r.headers_.empty()) r.headers_.emplace_back();
      r.in_value_ = true;
      append_wiping(r.headers_.back().second, at, n);
      return 0;
    });
  }

  static int on_headers_complete(http_parser* p) noexcept {
    return guarded(p, [p](http_request_reader& r) {
      if ((p->flags & F_CONTENTLENGTH) && p->content_length > max_http_body_bytes) {
        return fail(r, 413, "the request body is larger than 10 MiB");
      }
      r.method_ = http_method_str(static_cast<http_method>(p->method));
      if (!split_url(r)) return fail(r, 400, "the request target is not a valid URL");
      bool seen_authorization = false, seen_timeout = false;
      for (const auto& [name, value] : r.headers_) {
        // The first of a repeated header counts.
        if (!seen_authorization && same_text_ignoring_case(name, "authorization")) {
          seen_authorization = true;
          r.bearer_ = bearer_value(value);
        } else if (!seen_timeout && same_text_ignoring_case(name, "x-duvuzo-timeout")) {
          seen_timeout = true;
          r.timeout_given_ = true;
          r.timeout_ = trim_blanks(value);
        } else if (same_text_ignoring_case(name, "expect") &&
                   same_text_ignoring_case(trim_blanks(value), "100-continue")) {
          // An HTTP/1.0 client does not wait for the interim response.
          r.wants_continue_ = p->http_major == 1 && p->http_minor >= 1;
        }
      }
      return 0;
    });
  }

  // Chunked bodies: a chunk that would take the body past the limit is refused from its size
  // line, before its bytes arrive.
  static int on_chunk_header(http_parser* p) noexcept {
    http_request_reader& r = reader(p);
    if (p->content_length > max_http_body_bytes - r.body_.size()) {
      return fail(r, 413, "the request body is larger than 10 MiB");
    }
    return 0;
  }

  static int on_body(http_parser* p, const char* at, std::size_t n) noexcept {
    return guarded(p, [&](http_request_reader& r) {
      if (n > max_http_body_bytes - r.body_.size()) {
        return fail(r, 413, "the request body is larger than 10 MiB");
      }
      r.body_.append(at, n);
      return 0;
    });
  }

  static int on_message_complete(http_parser* p) noexcept {
    http_request_reader& r = reader(p);
    r.complete_ = true;
    // One request per connection: whatever follows is not read.
    http_parser_pause(p, 1);
    return 0;
  }

  // The path of the request target (origin or absolute form), as sent and percent-decoded,
  // and its raw query. False when the target is not a URL or its path's percent-encoding is broken.
  static bool split_url(http_request_reader& r) {
    http_parser_url u;
    http_parser_url_init(&u);
    const int is_connect = r.parser_.method == HTTP_CONNECT;
    if (http_parser_parse_url(r.url_.data(), r.url_.size(), is_connect, &u) != 0) return false;
    auto field = [&](int f) -> std::string_view {
      if (!(u.field_set & (1 << f))) return {};
      return std::string_view(r.url_).substr(u.field_data[f].off, u.field_data[f].len);
    };
    r.query_ = field(UF_QUERY);
    r.raw_path_ = field(UF_PATH);
    return percent_decode(r.raw_path_, r.path_);
  }
};

http_request_reader::http_request_reader() {
  http_parser_init(&parser_, HTTP_REQUEST);
  parser_.data = this;
  http_parser_settings_init(&settings_);
  settings_.on_url = http_reader_callbacks::on_url;
  settings_.on_header_field = http_reader_callbacks::on_header_field;
  settings_.on_header_value = http_reader_callbacks::on_header_value;
  settings_.on_headers_complete = http_reader_callbacks::on_headers_complete;
  settings_.on_chunk_header = http_reader_callbacks::on_chunk_header;
  settings_.on_body = http_reader_callbacks::on_body;
  settings_.on_message_complete = http_reader_callbacks::on_message_complete;
}

http_request_reader::~http_request_reader() {
  for (auto& header : headers_) explicit_bzero(header.second.data(), header.second.size());
  explicit_bzero(bearer_.data(), bearer_.size());
}

bool http_request_reader::keep_alive() const {
  return complete_ && parser_.http_major == 1 && parser_.http_minor == 1 &&
         http_should_keep_alive(&parser_) != 0;
}

std::size_t http_request_reader::feed(const char* data, std::size_t n) {
  std::size_t taken = 0;
  while (taken < n && !complete_ && !error_.status) {
    // The method is set once the headers are complete. Until then the parser gets no more
    // than the header allowance left, so that the limit holds to the byte in any split.
    const bool in_headers = method_.empty();
    std::size_t chunk = n - taken;
    if (in_headers) {
      if (header_bytes_ == max_http_header_bytes) {
        http_reader_callbacks::fail(*this, 431, "the request headers are larger than 64 KiB");
        break;
      }
      chunk = std::min(chunk, max_http_header_bytes - header_bytes_);
    }
    const std::size_t used = http_parser_execute(&parser_, &settings_, data + taken, chunk);
    if (in_headers) header_bytes_ += used;
    taken += used;
    const http_errno err = HTTP_PARSER_ERRNO(&parser_);
    if (error_.status || complete_) break;
    if (err == HPE_HEADER_OVERFLOW) {
      http_reader_callbacks::fail(*this, 431, "the request headers are larger than 64 KiB");
    } else if (err != HPE_OK || used < chunk) {
      // Whatever stopped the parser short of the end of the bytes without completing the
      // request (a syntax error, an upgrade) leaves it unable to serve this request.
      http_reader_callbacks::fail(*this, 400, "not a valid HTTP/1.1 request");
    }
  }
  return taken;
}
