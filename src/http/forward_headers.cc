// Which headers pass through to a provider's own API and back, and the key header.
#include "http/forward_headers.h"

#include <cstdlib>
#include <cstring>

#include "http/header_text.h"
#include "http/http.h"
#include "keys/keys.h"

namespace {

// Whether the comma-separated list `connection` names `name`.
bool named_in(std::string_view connection, std::string_view name) {
  // Each comma-separated item is trimmed of spaces and tabs and compared ignoring case; for
  // example "keep-alive, X-Foo" names "x-foo".
  while (!connection.empty()) {
    const std::size_t comma = connection.find(',');
    if (same_text_ignoring_case(trim_blanks(connection.substr(0, comma)), name)) return true;
    // Stops after the last item: npos + 1 wraps to 0, so remove_prefix would remove nothing and
    // the loop would never end.
    if (comma == connection.npos) break;
    connection.remove_prefix(comma + 1);
  }
  return false;
}

bool has_line_break(std::string_view value) {
  // The explicit count of 3 puts the NUL byte into the set; a plain string literal would stop
  // before it.
  return value.find_first_of("\r\n\0", 0, 3) != value.npos;
}

// "prefix" + key, or null when out of memory.
key_header_line key_line(std::string_view prefix, std::string_view key) {
  // The buffer holds the prefix, the key and a NUL; "x-api-key: " (11 bytes) with a 5-byte key
  // takes 17.
  c_buf text(static_cast<char*>(std::malloc(prefix.size() + key.size() + 1)));
  // A default key_header_line has a null get(), which passthrough_key reads as no line sent.
  if (!text) return {};
  std::memcpy(text.get(), prefix.data(), prefix.size());
  std::memcpy(text.get() + prefix.size(), key.data(), key.size());
  text.get()[prefix.size() + key.size()] = '\0';
  return key_header_line(std::move(text));
}

}  // namespace

bool is_forwarded_request_header(std::string_view name, std::string_view connection) {
  static constexpr std::string_view dropped[] = {
      "host",       "content-length", "expect",    "accept-encoding", "cookie",
      "origin",     "authorization",  "x-api-key", "api-key",         "x-goog-api-key",
      "connection", "keep-alive",     "te",        "trailer",         "transfer-encoding",
      "upgrade"};
  // A name that is not a token is refused before the lists are checked.
  if (!is_token(name)) return false;
  for (std::string_view d : dropped) {
    if (same_text_ignoring_case(name, d)) return false;
  }
  // The prefix checks cover every Proxy-* and X-Duvuzo-* name, in any case.
  if (starts_with_ignoring_case(name, "proxy-") || starts_with_ignoring_case(name, "x-duvuzo-")) {
    return false;
  }
  return !named_in(connection, name);
}

std::vector<std::string> forwarded_request_headers(
    const std::vector<std::pair<std::string, std::string>>& headers) {
  // Joins every Connection header's value so that one named_in call sees all of them; the trailing
  // comma only adds an empty item, which never equals a token name.
  std::string connection;
  for (const auto& [name, value] : headers) {
    if (same_text_ignoring_case(name, "connection")) connection.append(value).append(",");
  }
  std::vector<std::string> lines;
  for (const auto& [name, value] : headers) {
    const std::string_view v = trim_blanks(value);
    // A CR, LF or NUL in the value would break the single header line, so that header is skipped.
    if (!is_forwarded_request_header(name, connection) || has_line_break(v)) continue;
    std::string line = name;
    if (v.empty()) {
      line += ';';
    } else {
      line += ": ";
      line.append(v);
    }
    lines.push_back(std::move(line));
  }
  return lines;
}

bool is_passed_through_response_header(std::string_view name) {
  static constexpr std::string_view more[] = {"content-type", "x-should-retry",
                                              "openai-processing-ms", "openai-version"};
  if (is_passed_provider_header(name)) return true;
  for (std::string_view m : more) {
    if (same_text_ignoring_case(name, m)) return true;
  }
  return false;
}

bool append_passed_through_header(std::string& out, std::string_view name, std::string_view value) {
  if (!is_passed_through_response_header(name) || has_line_break(value)) return false;
  out.append(name).append(": ").append(value).append("\r\n");
  return true;
}

bool is_event_stream_type(std::string_view content_type) {
  // "Text/Event-Stream; charset=utf-8" is cut at ';' and trimmed to "Text/Event-Stream", which
  // matches; with no ';', find gives npos and the whole value is compared.
  return same_text_ignoring_case(trim_blanks(content_type.substr(0, content_type.find(';'))),
                                 "text/event-stream");
}

passthrough_key passthrough_key_header(bool anthropic, std::string_view stored,
                                       std::string_view client_api_key,
                                       std::string_view client_bearer) {
  stored = trim_blanks(stored);
  client_api_key = trim_blanks(client_api_key);
  client_bearer = trim_blanks(client_bearer);
  std::string_view key;
  bool as_api_key = false;
  // A stored key takes precedence over any client key; anthropic rows send it as x-api-key, all
  // others as Bearer.
  if (!stored.empty()) {
    key = stored;
    as_api_key = anthropic;
  } else if (anthropic && !client_api_key.empty()) {
    key = client_api_key;
    as_api_key = true;
  } else {
    // An anthropic client that sent only Bearer ends up here as well and keeps Bearer; for other
    // families, Bearer wins when both were sent.
    key = client_bearer.empty() ? client_api_key : client_bearer;
  }
  passthrough_key out;
  // No key anywhere leaves the line null and refused false, so the request goes without a key.
  if (key.empty()) return out;
  const key_check checked = check_key(key);
  // A key that check_key rejects, or that it leaves empty, sets refused and sends no line.
  if (!checked.usable || checked.key.empty()) {
    out.refused = true;
    return out;
  }
  out.line = key_line(as_api_key ? "x-api-key: " : "Authorization: Bearer ", checked.key);
  return out;
}
