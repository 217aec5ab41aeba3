// Fuzz target for request interpretation up to the serialised provider body: parse, route,
// build the body and choose the endpoint, as the daemon does for a request body, then check
// the body against the request.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "routing/routing.h"

namespace {

// Aborts on a broken invariant, so the fuzzer records the input as a crash; `what` goes to stderr
// first so the failing rule can be identified.
void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "request plan invariant broken: %s\n", what);
  std::abort();
}

bool has_member(json_object* o, const char* name) {
  // Passing nullptr as the out-parameter only asks whether the key exists, so a member whose value
  // is JSON null still counts as present.
  return json_object_object_get_ex(o, name, nullptr);
}

std::string_view text_of(json_object* s) {
  // Uses the stored length rather than stopping at a NUL, so strings with embedded NUL bytes
  // compare in full.
  return {json_object_get_string(s), static_cast<std::size_t>(json_object_get_string_len(s))};
}

// The first member name of an object, or "".
std::string_view first_member(json_object* o) {
  // json-c keeps object members in insertion order, so the first member shows which key the body
  // builder wrote first.
  json_object_iterator it = json_object_iter_begin(o);
  json_object_iterator end = json_object_iter_end(o);
  if (json_object_iter_equal(&it, &end)) return {};
  return json_object_iter_peek_name(&it);
}

void check_chat_body(json_object* body, json_object* request, const provider_entry& row) {
  check(!has_member(body, "token") && !has_member(body, "provider"),
        "a chat body carries the key or the provider name");
  json_object* model = json_member(body, "model");
  check(json_object_is_type(model, json_type_string) && json_object_get_string_len(model) > 0,
        "a chat body without a model");
  if (row.family == provider_family::anthropic) {
    check(first_member(body) == "model", "an Anthropic body must start with the model");
    json_object* tokens = json_member(body, "max_tokens");
    // max_tokens may come from the body itself or from the caller's request.
    check(tokens != nullptr || has_member(request, "max_tokens"), "no max_tokens");
    json_object* messages = json_member(body, "messages");
    check(json_object_is_type(messages, json_type_array), "Anthropic messages not an array");
    for (std::size_t i = 0; i < json_object_array_length(messages); ++i) {
      json_object* role = json_member(json_object_array_get_idx(messages, i), "role");
      check(role != nullptr, "an Anthropic message without a role");
      // Only a string role equal to "system" fails this check; a role of any other JSON type
      // passes.
      check(!json_object_is_type(role, json_type_string) || text_of(role) != "system",
            "a system message left in the Anthropic messages");
    }
  } else if (json_member(request, "messages") != nullptr) {
    // The order check applies only when the request itself had messages.
    check(first_member(body) == "messages", "an OpenAI-compatible body must start with messages");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  parsed_request parsed = parse_request({reinterpret_cast<const char*>(data), size});
  if (parsed.status != parse_status::ok) {
    // A refused parse must not hand back a parsed object.
    check(!parsed.request, "a value kept for a request that was refused");
    return 0;
  }
  json_object* request = parsed.request.get();
  check(json_object_is_type(request, json_type_object), "a request that is not an object");

  // Debug dumps never show the key.
  c_buf masked = serialize_masked(request, JSON_C_TO_STRING_PLAIN);
  check(masked != nullptr, "masked dump failed");
  // The check runs only when the request has a key; the masked dump must then show exactly
  // token_mask in its place.
  if (json_object* token = json_member(request, "token")) {
    json_ptr shown(json_tokener_parse(masked.get()));
    check(shown != nullptr, "the masked dump does not parse");
    json_object* value = json_member(shown.get(), "token");
    check(json_object_is_type(value, json_type_string) && text_of(value) == token_mask,
          "the masked dump shows a key");
    (void)token;
  }

  const request_route route = route_request(request);
  // Requests that route to no provider stop here, with nothing more to check.
  if (route.provider == nullptr) return 0;
  // Looking up the same name a second time must return the same provider pointer.
  check(find_provider(route.lookup_name) == route.provider, "lookup not repeatable");
  check(route.is_own_service == (route.lookup_name == own_service_name), "own-service flag");

  c_buf body = build_request_body(request, route);
  const char* url = request_url(route);
  const bool list_only = route.is_list_models && !route.is_command;
  // A list-models request that is not a command sends no body; every other route must build one.
  check(list_only ? body == nullptr : body != nullptr, "body presence does not match the kind");
  // Only a model listing for a provider without a models_url may lack an endpoint.
  check(url != nullptr || (route.is_list_models && route.provider->models_url == nullptr),
        "no endpoint for a request that needs a transfer");
  // The "http" prefix accepts both http and https endpoints.
  if (url != nullptr) check(std::strncmp(url, "http", 4) == 0, "an endpoint that is not a URL");
  if (!body) return 0;

  json_ptr sent(json_tokener_parse(body.get()));
  check(sent != nullptr && json_object_is_type(sent.get(), json_type_object),
        "the provider body is not a JSON object");
  if (route.is_command) {
    c_buf whole = serialize_json(request, JSON_C_TO_STRING_PLAIN);
    // A command is forwarded unchanged, so its body must match the plain serialisation of the
    // request byte for byte.
    check(whole && std::strcmp(whole.get(), body.get()) == 0, "a command body is not the request");
  } else if (route.is_own_service) {
    check(!has_member(sent.get(), "token"), "an own-service chat body carries the key");
  } else {
    check_chat_body(sent.get(), request, *route.provider);
  }
  return 0;
}
