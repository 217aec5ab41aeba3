// Planning the Messages routes: the client's key and the Anthropic headers it passes on, and
// the body, passed to the anthropic row or translated into chat completions for the others.
#include <strings.h>

#include <new>

#include "http/http.h"
#include "http/messages.h"
#include "http/planning.h"
#include "keys/keys.h"
#include "routing/routing.h"

namespace {

bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// A header value that may go into a header line as it is: no control byte but the tab.
bool fit_for_a_header(std::string_view value) {
  for (unsigned char ch : value) {
    if ((ch < 0x20 && ch != '\t') || ch == 0x7f) return false;
  }
  return true;
}

// The client's key: x-api-key (Anthropic's own header) first, else the Bearer value.
void plan_client_key(const http_request_reader& request, http_plan& plan) {
  std::string_view given;
  for (const auto& [name, value] : request.headers()) {
    if (same_name(name, "x-api-key") && !value.empty()) {
      given = value;
      break;
    }
  }
  if (given.empty()) {
    given = request.bearer();
    plan.key_as_bearer = !given.empty();
  }
  const key_check key = check_key(given);
  if (!key.usable) {
    // The key itself is never shown.
    plan.error =
        invalid_request(plan.key_as_bearer ? "the Authorization header holds a control character"
                                           : "the x-api-key header holds a control character");
    return;
  }
  plan.key = key.key;
}

}  // namespace

bool answers_in_messages_shape(std::string_view path) {
  for (const http_route& r : http_routes) {
    if (is_messages_action(r.action) && path == r.path) return true;
  }
  return false;
}

void plan_messages_head(const http_request_reader& request, http_plan& plan) {
  plan_client_key(request, plan);
  if (plan.error.status != 0) return;
  bool versioned = false;
  for (const auto& [name, value] : request.headers()) {
    const bool version = same_name(name, "anthropic-version");
    if (!version && !same_name(name, "anthropic-beta")) continue;
    if (!fit_for_a_header(value)) {
      plan.error = invalid_request("the " + name + " header holds a control character");
      return;
    }
    versioned = versioned || version;
    plan.forwarded.push_back((version ? "anthropic-version: " : "anthropic-beta: ") + value);
  }
  if (!versioned) plan.forwarded.insert(plan.forwarded.begin(), anthropic_version_line);
}

void plan_messages_body(const http_request_reader& request, http_plan& plan) {
  json_ptr body = plan_body_object(request.body(), plan);
  if (plan.error.status != 0 || !plan_model(body.get(), plan)) return;
  const provider_family family = plan.provider->family;
  if (family == provider_family::own) {
    plan.error = {404,
                  "the own service (" + std::string(own_service_name) +
                      ") has no Messages API: name another row, or use POST /v1/chat/completions",
                  "invalid_request_error", "model_not_found"};
    return;
  }
  if (plan.action == http_action::count_tokens && family != provider_family::anthropic) {
    plan.error = {404, "only the anthropic row counts tokens", "invalid_request_error",
                  "unknown_url"};
    return;
  }
  const bool stream =
      json_object_get_boolean(json_member(body.get(), "stream", json_type_boolean)) != 0;
  plan.stream = stream && plan.action == http_action::messages;
  json_ptr translated;
  json_object* sent = body.get();
  if (family == provider_family::anthropic) {
    // json-c replaces a member in place: the client's order of members is kept.
    if (!json_add(sent, "model", json_string(plan.model))) throw std::bad_alloc();
  } else {
    plan.forwarded.clear();  // Anthropic's headers mean nothing to these rows
    std::string refused;
    translated = chat_request_from_messages(sent, plan.model, refused);
    if (!refused.empty()) {
      plan.error = invalid_request(std::move(refused));
      return;
    }
    if (!translated) throw std::bad_alloc();
    sent = translated.get();
    plan.include_usage = plan.stream;
  }
  if (!provider_text(sent, plan.body)) throw std::bad_alloc();
  plan.request = std::move(body);
}
