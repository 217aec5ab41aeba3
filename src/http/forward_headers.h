// The headers of a request passed through to a provider's own API and of its answer passed
// back, and the key header the daemon sets in place of the client's.
#ifndef DUVUZO_HTTP_FORWARD_HEADERS_H
#define DUVUZO_HTTP_FORWARD_HEADERS_H

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/buf.h"

/// True for a client's request header that goes on to the provider: every end-to-end header
/// except Host, Content-Length, Expect and Accept-Encoding (libcurl sets them for its own
/// request and its own decoding), Cookie, Origin, the daemon's own X-Duvuzo-*, the key
/// headers that the daemon sets itself (Authorization, x-api-key, and api-key and
/// x-goog-api-key, which other APIs read keys from), and the hop-by-hop headers: Connection,
/// Keep-Alive, Proxy-*, TE, Trailer, Transfer-Encoding, Upgrade, and those that `connection`
/// names (the Connection headers' values, comma-separated). A name that is not an HTTP token
/// is never forwarded. Case is ignored.
bool is_forwarded_request_header(std::string_view name, std::string_view connection);

/// The lines for CURLOPT_HTTPHEADER of the headers in `headers` (as http_request_reader gives
/// them) that is_forwarded_request_header passes, in their order: "Name: value" with the
/// blanks around the value removed, or "Name;" for an empty value (libcurl's way of sending
/// one; "Name:" would remove a header of its own). A value holding CR, LF or NUL drops its
/// header.
std::vector<std::string> forwarded_request_headers(
    const std::vector<std::pair<std::string, std::string>>& headers);

/// True for a header of a provider's answer passed back to the client of its own API: those
/// the chat door passes (is_passed_provider_header: retry and rate-limit headers, request
/// ids), Content-Type, x-should-retry (the SDKs' retry hint), openai-processing-ms and
/// openai-version. Case is ignored.
bool is_passed_through_response_header(std::string_view name);
/// Appends "name: value\r\n" to `out` when is_passed_through_response_header(name) and the
/// value holds no CR, LF or NUL; returns whether it did.
bool append_passed_through_header(std::string& out, std::string_view name, std::string_view value);

/// True when a Content-Type value names an event stream: its media type, before any
/// parameter and without blanks, is "text/event-stream" (case ignored).
bool is_event_stream_type(std::string_view content_type);

/// A header line that holds a key: wiped when it goes. Move-only; null for no line.
class key_header_line {
 public:
  key_header_line() = default;
  explicit key_header_line(c_buf text) : text_(std::move(text)) {}
  key_header_line(key_header_line&& o) noexcept : text_(std::move(o.text_)) {}
  key_header_line& operator=(key_header_line&& o) noexcept {
    wipe_text(text_);
    text_ = std::move(o.text_);
    return *this;
  }
  ~key_header_line() { wipe_text(text_); }

  /// The line for CURLOPT_HTTPHEADER, NUL-terminated; null when none is to be sent.
  const char* get() const { return text_.get(); }

 private:
  c_buf text_;
};

/// The key to send with a request to a provider's own API and how it is sent.
struct passthrough_key {
  key_header_line line;  ///< null: no key is sent (or `refused`, or out of memory)
  bool refused = false;  ///< the key to send holds a control byte (check_key): answer 400
};
/// The key header for a row of the anthropic family (`anthropic`) or another: `stored` is the
/// daemon's key for the row, `client_api_key` the client's x-api-key value and `client_bearer`
/// its Authorization Bearer value (empty: none). A stored key always wins and the client's is
/// dropped (a tool's placeholder never reaches a provider): "x-api-key: K" for anthropic,
/// "Authorization: Bearer K" for the others, as the chat door sends it. Without a stored key
/// the client's goes on: to anthropic in the header the client used (x-api-key when it sent
/// both; Anthropic's OAuth tokens need Bearer), to the others as "Authorization: Bearer K",
/// whichever the client used (Bearer when it sent both). Blanks around a key are removed.
passthrough_key passthrough_key_header(bool anthropic, std::string_view stored,
                                       std::string_view client_api_key,
                                       std::string_view client_bearer);

#endif  // DUVUZO_HTTP_FORWARD_HEADERS_H
