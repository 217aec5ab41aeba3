// Fuzz target for the HTTP door's request reading and planning: the bytes of a request are fed
// to the reader in three pieces and whole, both readings must agree, and a complete request
// must give a consistent plan or an error the door can write (in Anthropic's shape on the
// Messages routes). The classification of a first line must not change once decided,
// whatever follows. The rules of the TCP listener and of the pass-through to a provider's API
// are applied to the request's headers.
//
// Input: two bytes that place the cuts (each a fraction of what is left, in 256ths), then the
// request's bytes.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "http/forward_headers.h"
#include "http/header_text.h"
#include "http/http.h"
#include "http/messages.h"
#include "http/tcp_rules.h"
#include "routing/routing.h"

namespace {

void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "http request invariant broken: %s\n", what);
  std::abort();
}

// Feeds `text` in pieces ending at the `cuts`, offering only what the reader has not refused.
std::size_t feed_in_pieces(http_request_reader& r, std::string_view text, std::size_t cut1,
                           std::size_t cut2) {
  std::size_t taken = 0;
  std::size_t at = 0;
  for (std::size_t end : {cut1, cut2, text.size()}) {
    const std::size_t n = r.feed(text.data() + at, end - at);
    check(n <= end - at, "more taken than offered");
    taken += n;
    if (n < end - at) {
      check(r.complete() || r.error().status != 0, "bytes refused without a reason");
      check(r.feed(text.data() + end - 1, 1) == 0, "bytes taken after the end or an error");
      return taken;
    }
    at = end;
  }
  return taken;
}

void check_same_reading(const http_request_reader& a, const http_request_reader& b) {
  check(a.complete() == b.complete(), "completion depends on the split");
  check(a.error().status == b.error().status, "the error depends on the split");
  if (!a.complete() || a.error().status != 0) return;
  check(a.method() == b.method() && a.path() == b.path() && a.query() == b.query(),
        "the request line depends on the split");
  check(a.bearer() == b.bearer() && a.timeout_header() == b.timeout_header(),
        "the headers depend on the split");
  check(a.headers() == b.headers(), "the header list depends on the split");
  check(a.body() == b.body(), "the body depends on the split");
}

json_ptr parse_text(std::string_view text) {
  parsed_request parsed = parse_request(text, true);
  return std::move(parsed.request);
}

// The Messages routes: Anthropic's headers only for the anthropic row, each a line that can
// go out as it is; an error that Anthropic's shape can carry.
void check_messages_plan(const http_plan& plan) {
  const int s = plan.error.status;
  if (s != 0) {
    check(anthropic_error_object(s, plan.error.message) != nullptr, "no Anthropic error object");
    return;
  }
  const bool anthropic = plan.provider->family == provider_family::anthropic;
  check(anthropic != plan.forwarded.empty(), "Anthropic's headers for another row, or none");
  check(plan.provider->family != provider_family::own, "a Messages plan for the own service");
  for (const std::string& line : plan.forwarded) {
    check(line.starts_with("anthropic-version: ") || line.starts_with("anthropic-beta: "),
          "a passed header that is not Anthropic's");
    for (unsigned char ch : line) {
      check(ch >= 0x20 ? ch != 0x7f : ch == '\t', "a control byte in a passed header");
    }
  }
  check(!plan.stream || plan.action == http_action::messages, "counting tokens as a stream");
}

void check_plan(const http_plan& plan) {
  if (is_messages_action(plan.action)) check_messages_plan(plan);
  const int s = plan.error.status;
  if (s != 0) {
    check(s == 400 || s == 404 || s == 405 || s == 413 || s == 431 || s == 500,
          "an error status the door does not make");
    check(!plan.error.message.empty() && !plan.error.type.empty(), "an error without a text");
    check(plan.body.empty() && plan.key.empty(), "a refused plan keeps a body or a key");
    json_ptr shown = parse_text(error_body(plan.error));
    check(json_member(json_member(shown.get(), "error"), "message", json_type_string) != nullptr,
          "the error body is not OpenAI's error object");
    return;
  }
  check(check_key(plan.key).usable && check_key(plan.key).key == plan.key,
        "a key that cannot go into a header");
  check(plan.timeout_ms >= 0 && plan.timeout_ms <= 86400L * 1000, "a time-out out of range");
  if (plan.action == http_action::models_all || plan.action == http_action::options) return;
  check(plan.provider != nullptr, "a plan without a provider row");
  if (plan.action == http_action::api) {
    // A provider's own API: the client's body goes on untouched, to the row's API base.
    check(plan.api.status == 0 && plan.api.row == plan.provider, "an API plan without its route");
    check(plan.api.upstream_url.starts_with("http"), "an API plan without an upstream URL");
    return;
  }
  if (plan.action == http_action::models_one) return;
  if (plan.action == http_action::model_get) {
    check(plan.model.starts_with(std::string(plan.provider->name) + "/"),
          "a model id that does not name its row");
    return;
  }
  check(!plan.model.empty(), "a chat plan without a model");
  json_ptr body = parse_text(plan.body);
  check(body != nullptr, "the provider body is not a JSON object");
  json_object* model = json_member(body.get(), "model", json_type_string);
  check(model != nullptr && json_object_get_string(model) == plan.model,
        "the provider body does not carry the plan's model");
  if (plan.action == http_action::chat && plan.provider->family == provider_family::anthropic) {
    check(json_member(body.get(), "max_tokens") != nullptr, "an Anthropic body without max_tokens");
    check(json_member(body.get(), "messages", json_type_array) != nullptr,
          "an Anthropic body without messages");
  }
}

bool has_line_break(std::string_view s) { return s.find_first_of("\r\n\0", 0, 3) != s.npos; }

void check_header_rules(const http_request_reader& r) {
  const http_error refusal = browser_refusal(r.headers(), {"http://localhost:3000"});
  check(refusal.status == 0 || (refusal.status == 403 && !refusal.message.empty()),
        "a browser refusal that is not a 403 with a message");
  std::string_view api_key;
  for (const auto& [name, value] : r.headers()) {
    if (refusal.status == 0 && same_text_ignoring_case(name, "host")) {
      check(is_loopback_host(value), "a request admitted with a foreign Host");
    }
    if (same_text_ignoring_case(name, "x-api-key")) api_key = value;
  }
  for (const std::string& line : forwarded_request_headers(r.headers())) {
    check(!has_line_break(line), "a forwarded header line that breaks");
    const std::size_t end = line.find_first_of(":;");
    check(end != line.npos && end > 0, "a forwarded header line without its name");
    check(is_forwarded_request_header(line.substr(0, end), {}), "a dropped header forwarded");
  }
  for (bool anthropic : {false, true}) {
    const passthrough_key k = passthrough_key_header(anthropic, {}, api_key, r.bearer());
    if (k.line.get() == nullptr) continue;
    const std::string_view line = k.line.get();
    check(!k.refused && !has_line_break(line), "a key line that breaks");
    check(line.starts_with("x-api-key: ") || line.starts_with("Authorization: Bearer "),
          "a key line of another header");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 2, size - 2);
  const std::size_t cut1 = text.size() * data[0] / 256;
  const std::size_t cut2 = cut1 + (text.size() - cut1) * data[1] / 256;

  http_request_reader pieces;
  feed_in_pieces(pieces, text, cut1, cut2);
  http_request_reader whole;
  whole.feed(text.data(), text.size());
  check_same_reading(pieces, whole);

  const request_start start = classify_request_start(text);
  if (start != request_start::need_more) {
    check(classify_request_start(text.substr(0, cut1)) == request_start::need_more ||
              classify_request_start(text.substr(0, cut1)) == start,
          "a decided first line changed with more bytes");
  }
  std::string decoded;
  if (percent_decode(text, decoded)) check(decoded.size() <= text.size(), "decoding grew");

  const http_plan plan = plan_http_request(pieces);
  if (!pieces.complete() && pieces.error().status == 0) {
    check(plan.error.status == 400, "an incomplete request was planned");
    return 0;
  }
  check_plan(plan);
  if (pieces.error().status == 0) {
    check_header_rules(pieces);
    const http_error head = http_head_error(pieces);
    check(head.status == 0 || head.status == plan.error.status,
          "the headers' error differs from the plan's");
  }

  // The answer side of the translation, with the request's body standing in for a provider's.
  const std::string_view body = pieces.body();
  json_ptr completion = openai_completion_from_anthropic(body, 0);
  if (completion) {
    check(json_member(completion.get(), "choices", json_type_array) != nullptr,
          "a completion without choices");
  }
  check(openai_error_from_provider(body, 502) != nullptr, "no error object for a provider error");
  check(anthropic_error_from_provider(body, 502) != nullptr,
        "no Anthropic error object for a provider error");
  const std::string response =
      http_response(plan.error.status ? plan.error.status : 200, "application/json", body);
  check(response.size() > body.size() && std::string_view(response).ends_with(body),
        "the response does not end with its body");
  return 0;
}
