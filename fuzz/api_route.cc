// Fuzz target for the routes to each provider's own API: any method, path and query gives a
// route or a refusal of 400, 404 or 405 (405 with its Allow value). A route's upstream URL is
// the row's API base and its endpoint, printable ASCII with no space, and its endpoint has no
// empty, "." or ".." segment, even decoded; mapped again, the endpoint gives the same route;
// the door sends every path that can be routed to the routes (is_provider_api_path).
//
// Input: a first byte (the method: GET, POST, DELETE, PUT, HEAD, or the byte's own text), then
// the path, then after the first '?' the query.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "http/http.h"
#include "routing/api_routes.h"
#include "routing/routing.h"

namespace {

void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "api route invariant broken: %s\n", what);
  std::abort();
}

void check_endpoint(std::string_view endpoint) {
  std::size_t start = 0;
  while (true) {
    const std::size_t end = endpoint.find('/', start);
    const std::string_view raw = endpoint.substr(start, end == endpoint.npos ? end : end - start);
    std::string text;
    check(!raw.empty(), "an empty segment in the endpoint");
    check(percent_decode(raw, text), "a broken escape in the endpoint");
    check(text != "." && text != "..", "a dot segment in the endpoint");
    if (end == endpoint.npos) return;
    start = end + 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static const char* const methods[] = {"GET", "POST", "DELETE", "PUT", "HEAD"};
  const std::string own(1, static_cast<char>(data[0]));
  const std::string_view method =
      data[0] < 5 ? std::string_view(methods[data[0]]) : std::string_view(own);
  const std::string_view target(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::size_t mark = target.find('?');
  const std::string_view path = target.substr(0, mark);
  const std::string_view query = mark == target.npos ? "" : target.substr(mark + 1);

  const api_route r = provider_api_route(method, path, query);
  if (r.status != 0) {
    check(r.status == 400 || r.status == 404 || r.status == 405, "an unknown status");
    check((r.status == 405) == (r.allow != nullptr), "Allow without 405 or 405 without it");
    check(r.row == nullptr && r.upstream_url.empty() && !r.message.empty(), "a half refusal");
    return 0;
  }
  check(r.row != nullptr && r.row->family != provider_family::own, "routed to no API");
  check(is_provider_api_path(path), "routed, but the door would not ask the routes");
  const std::string base = provider_api_base(*r.row);
  check(!base.empty() && r.upstream_url.starts_with(base + r.endpoint), "not the row's API");
  for (const char ch : r.upstream_url) {
    check(ch > ' ' && ch < 0x7f, "a byte a URL cannot carry");
  }
  check_endpoint(r.endpoint);
  const api_route again =
      provider_api_route(method, "/" + std::string(r.row->name) + "/v1/" + r.endpoint, query);
  check(again.status == 0 && again.upstream_url == r.upstream_url && again.kind == r.kind &&
            again.audited == r.audited,
        "the endpoint maps otherwise");
  return 0;
}
