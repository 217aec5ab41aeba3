// The routes of each provider's own API: the path's segments checked and decoded, the
// endpoint looked up in the table of what a row's family serves, and the upstream URL built.
#include "routing/api_routes.h"

#include <cstring>
#include <vector>

#include "http/http.h"
#include "routing/family.h"
#include "routing/routing.h"

namespace {

struct segment {
  std::string_view raw;
  std::string text;  // decoded
};

unsigned method_of(std::string_view method) {
  if (method == "GET") return api_get;
  if (method == "POST") return api_post;
  if (method == "DELETE") return api_delete;
  return 0;
}

api_route refused(int status, std::string message) {
  api_route r;
  r.status = status;
  r.message = std::move(message);
  return r;
}

bool is_dot_segment(std::string_view s) { return s == "." || s == ".."; }

// A decoded segment that is "." or "..", or holds one between escaped '/' or '\': a server
// that decodes those before it normalises would climb out of the API.
bool hides_dot_segment(std::string_view s) {
  std::size_t start = 0;
  while (true) {
    const std::size_t end = s.find_first_of("/\\", start);
    if (is_dot_segment(s.substr(start, end == std::string_view::npos ? end : end - start))) {
      return true;
    }
    if (end == std::string_view::npos) return false;
    start = end + 1;
  }
}

// The segments of `raw_path` decoded; a refusal (400) in `error` when the path cannot be one
// of ours whatever it names.
std::vector<segment> split_path(std::string_view raw_path, api_route& error) {
  std::vector<segment> out;
  if (!raw_path.starts_with('/')) {
    error = refused(400, "the request path must begin with '/'");
    return out;
  }
  std::string_view rest = raw_path.substr(1);
  while (true) {
    const std::size_t end = rest.find('/');
    segment s{rest.substr(0, end), {}};
    if (s.raw.empty()) {
      error = refused(400, "the request path holds an empty segment (a doubled or final '/')");
    } else if (!percent_decode(s.raw, s.text)) {
      error = refused(400, "the request path holds a '%' that is not followed by two hex digits");
    } else if (hides_dot_segment(s.text)) {
      error = refused(400, "the request path holds a \".\" or \"..\" segment");
    }
    if (error.status != 0) return {};
    out.push_back(std::move(s));
    if (end == std::string_view::npos) return out;
    rest.remove_prefix(end + 1);
  }
}

bool is_query_byte(unsigned char ch) { return ch > 0x20 && ch < 0x7f && ch != '#'; }

// `text` escaped as one path segment: RFC 3986's unreserved characters, sub-delims, ':' and '@'
// as they are, every other byte (a '/' among them) as %XX.
void append_segment(std::string& out, std::string_view text) {
  static const char hex[] = "0123456789ABCDEF";
  for (const char c : text) {
    const auto ch = static_cast<unsigned char>(c);
    const bool plain =
        (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
        (ch != '\0' && std::string_view("-._~!$&'()*+,;=:@").find(c) != std::string_view::npos);
    if (plain) {
      out += c;
    } else {
      out += '%';
      out += hex[ch >> 4];
      out += hex[ch & 0xf];
    }
  }
}

// The endpoint of the row's family whose segments `e` has, or null.
const api_endpoint* find_rule(const provider_entry& row, const std::vector<segment>& e) {
  for (const api_endpoint& r : ops_of(row.family).api_endpoints) {
    const std::size_t fixed = r.second.empty() ? 1 : 2;
    if (e.size() < fixed || e[0].text != r.first) continue;
    if (fixed == 2 && e[1].text != r.second) continue;
    if (r.id_follows ? e.size() > fixed : e.size() == fixed) return &r;
  }
  return nullptr;
}

std::string unknown_url(std::string_view method, std::string_view path, std::string_view hint) {
  std::string m = "unknown URL: ";
  m.append(method).append(" ").append(path).append(" (").append(hint).append(")");
  return m;
}

}  // namespace

std::string provider_api_base(const provider_entry& row) {
  const std::string_view url = row.chat_url != nullptr ? row.chat_url : "";
  const char* suffix = ops_of(row.family).api_chat_suffix;
  if (suffix == nullptr || !url.ends_with(suffix)) return {};
  const std::string_view base = url.substr(0, url.size() - std::strlen(suffix));
  if (!base.ends_with('/')) return {};
  return std::string(base);
}

api_route provider_api_route(std::string_view method, std::string_view raw_path,
                             std::string_view query) {
  api_route error;
  std::vector<segment> s = split_path(raw_path, error);
  if (error.status != 0) return error;
  for (const char ch : query) {
    if (!is_query_byte(static_cast<unsigned char>(ch))) {
      return refused(400, "the query string holds a byte that a URL cannot carry");
    }
  }
  const provider_entry* row = find_provider(s[0].text);
  if (row == nullptr || s.size() < 3 || s[1].text != "v1" || provider_api_base(*row).empty()) {
    return refused(
        404, unknown_url(method, raw_path, "a provider's own API is at /PROVIDER/v1/ENDPOINT"));
  }
  const std::vector<segment> e(s.begin() + 2, s.end());
  const api_endpoint* rule = find_rule(*row, e);
  if (rule == nullptr) {
    return refused(404, unknown_url(method, raw_path, ops_of(row->family).api_served));
  }
  const unsigned m = method_of(method);
  if ((rule->methods & m) == 0) {
    api_route r = refused(405, "method " + std::string(method) + " is not allowed for " +
                                   std::string(raw_path) + " (use " + rule->allow + ")");
    r.allow = rule->allow;
    return r;
  }
  api_route r;
  r.row = row;
  r.kind = rule->kind;
  r.audited = m == api_post && rule->kind != api_kind::count_tokens;
  const std::size_t fixed = rule->second.empty() ? 1 : 2;
  r.endpoint.append(rule->first);
  if (fixed == 2) r.endpoint.append("/").append(rule->second);
  for (std::size_t i = fixed; i < e.size(); ++i) {
    r.endpoint += '/';
    append_segment(r.endpoint, e[i].text);
  }
  r.upstream_url = provider_api_base(*row) + r.endpoint;
  if (!query.empty()) r.upstream_url.append("?").append(query);
  return r;
}
