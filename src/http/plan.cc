// Planning an HTTP request: the route its method and path pick, the provider row and model of
// a chat body, the provider request body, the key and the time-out.
#include <cstring>
#include <new>

#include "http/family.h"
#include "http/http.h"
#include "http/planning.h"
#include "keys/keys.h"
#include "routing/routing.h"

http_error invalid_request(std::string message) {
  return {400, std::move(message), "invalid_request_error", {}};
}

bool provider_text(json_object* value, std::string& out) {
  std::size_t n = 0;
  const char* text = json_object_to_json_string_length(
      value, JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE, &n);
  if (text == nullptr) return false;
  out.assign(text, n);
  return true;
}

json_ptr plan_body_object(std::string_view body, http_plan& plan) {
  // Tool parameter schemas nest deeper than json-c's default allows.
  parsed_request parsed = parse_request(body, true);
  if (parsed.status == parse_status::no_tokener) throw std::bad_alloc();
  if (parsed.status == parse_status::syntax_error) {
    plan.error = invalid_request(std::string("the request body is not valid JSON (") +
                                 parsed.error_desc + ")");
  } else if (parsed.status == parse_status::not_object) {
    plan.error = invalid_request("the request body must be a JSON object");
  }
  return std::move(parsed.request);
}

bool plan_model(json_object* body, http_plan& plan) {
  json_object* model = json_member(body, "model", json_type_string);
  if (model == nullptr || json_object_get_string_len(model) == 0) {
    plan.error =
        invalid_request("the request needs a string \"model\": \"PROVIDER/MODEL\" or \"PROVIDER\"");
    return false;
  }
  const std::string_view named = json_text_of(model);
  const std::size_t slash = named.find('/');
  const std::string_view provider = named.substr(0, slash);
  plan.provider = find_provider(provider);
  if (plan.provider == nullptr) {
    plan.error = {404,
                  "no provider named \"" + std::string(provider) + "\" for the model \"" +
                      std::string(named) + "\"",
                  "invalid_request_error", "model_not_found"};
    return false;
  }
  // "PROVIDER/" names no model either: the row's default.
  const std::string_view chosen = slash == std::string_view::npos ? "" : named.substr(slash + 1);
  plan.model = chosen.empty() ? std::string_view(plan.provider->default_model) : chosen;
  return true;
}

namespace {

// X-Duvuzo-Timeout: at most a day.
constexpr long max_timeout_ms = 86400L * 1000;

// Milliseconds for a time-out in seconds written as digits with an optional fraction ("30",
// "2.5", ".5"); rounded up to a whole millisecond. 0 when the text is not such a number, is
// zero, or is more than a day.
long timeout_ms_of(std::string_view text) {
  const std::size_t dot = text.find('.');
  const std::string_view whole = text.substr(0, dot);
  const std::string_view fraction = dot == std::string_view::npos ? "" : text.substr(dot + 1);
  if (whole.empty() && fraction.empty()) return 0;
  long ms = 0;
  for (char ch : whole) {
    if (ch < '0' || ch > '9') return 0;
    ms = ms * 10 + (ch - '0') * 1000L;
    if (ms > max_timeout_ms) return 0;
  }
  long scale = 100;
  bool rest = false;  // a non-zero digit beyond the milliseconds
  for (char ch : fraction) {
    if (ch < '0' || ch > '9') return 0;
    if (scale > 0) {
      ms += (ch - '0') * scale;
      scale /= 10;
    } else {
      rest = rest || ch != '0';
    }
  }
  if (rest) ++ms;
  return ms <= max_timeout_ms ? ms : 0;
}

// The value of the first "name=value" pair of a query with this name; found is false when
// there is none.
std::string_view query_value(std::string_view query, std::string_view name, bool& found) {
  found = false;
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    if (pair.size() > name.size() && pair.substr(0, name.size()) == name &&
        pair[name.size()] == '=') {
      found = true;
      return pair.substr(name.size() + 1);
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return {};
}

void plan_models(const http_request_reader& request, http_plan& plan) {
  bool named = false;
  std::string name;
  if (!percent_decode(query_value(request.query(), "provider", named), name)) {
    plan.error = invalid_request("the query's provider value has a broken percent-encoding");
    return;
  }
  if (!named) {
    plan.action = http_action::models_all;
    return;
  }
  plan.action = http_action::models_one;
  plan.provider = find_provider(name);
  if (plan.provider == nullptr) {
    plan.error = {404, "no provider named \"" + name + "\"", "invalid_request_error",
                  "provider_not_found"};
  }
}

// GET /v1/models/PROVIDER/MODEL: the row, and the whole id to look for in its list.
void plan_model_get(std::string_view id, http_plan& plan) {
  plan.action = http_action::model_get;
  const std::string_view provider = id.substr(0, id.find('/'));
  plan.provider = find_provider(provider);
  plan.model = id;
  if (plan.provider == nullptr || provider.size() == id.size()) {
    plan.error = {404, "no model \"" + std::string(id) + "\" (ids are PROVIDER/MODEL)",
                  "invalid_request_error", "model_not_found"};
  }
}

void plan_chat(const http_request_reader& request, http_plan& plan) {
  plan.action = http_action::chat;
  json_ptr parsed = plan_body_object(request.body(), plan);
  if (plan.error.status != 0) return;
  json_object* body = parsed.get();
  // A missing model is reported before missing messages (by plan_model).
  json_object* model = json_member(body, "model", json_type_string);
  if (json_object_get_string_len(model) > 0 &&
      json_member(body, "messages", json_type_array) == nullptr) {
    plan.error = invalid_request("the request needs an array \"messages\"");
    return;
  }
  if (!plan_model(body, plan)) return;

  json_object* stream = json_member(body, "stream", json_type_boolean);
  plan.stream = json_object_get_boolean(stream);
  json_object* usage =
      json_member(json_member(body, "stream_options"), "include_usage", json_type_boolean);
  plan.include_usage = json_object_get_boolean(usage);

  json_ptr translated;
  json_object* sent = body;
  if (const chat_translation* translation = chat_translation_of(plan.provider->family)) {
    std::string refused;
    translated = translation->request_body(body, plan.model, refused);
    if (!refused.empty()) {
      plan.error = invalid_request(std::move(refused));
      return;
    }
    sent = translated.get();
  } else if (!json_add(body, "model", json_string(plan.model))) {
    // json-c replaces a member in place: the client's order of members is kept.
    sent = nullptr;
  }
  if (sent == nullptr || !provider_text(sent, plan.body)) throw std::bad_alloc();
  plan.request = std::move(parsed);
}

// A request to a provider's own API: its route, or the refusal as the plan's error.
void plan_api(const http_request_reader& request, http_plan& plan) {
  plan.action = http_action::api;
  plan.api = provider_api_route(request.method(), request.raw_path(), request.query());
  plan.provider = plan.api.row;
  const int status = plan.api.status;
  if (status == 0) return;
  const char* code = status == 405 ? "method_not_allowed" : status == 404 ? "unknown_url" : "";
  plan.error = {status, std::move(plan.api.message), "invalid_request_error", code};
  plan.error.allow = plan.api.allow;
}

// The route of the method and path: the action, or 404 for a path the door does not serve and
// 405 for a served path with another method.
void plan_route(const http_request_reader& request, http_plan& plan) {
  const std::string_view path = request.path();
  const std::string_view method = request.method();
  if (method == "OPTIONS" && path == "*") {
    plan.action = http_action::options;
    return;
  }
  if (is_provider_api_path(request.raw_path())) {
    plan_api(request, plan);
    return;
  }
  std::string allowed;
  const http_route* route = match_route(method, path, allowed);
  if (route == nullptr && allowed.empty()) {
    plan.error = {404,
                  "unknown URL: " + std::string(method) + " " + std::string(path) +
                      " (the door serves POST /v1/chat/completions and GET /v1/models)",
                  "invalid_request_error", "unknown_url"};
    return;
  }
  if (route == nullptr) {
    plan.error = {405,
                  "method " + std::string(method) + " is not allowed for " + std::string(path) +
                      " (use " + allowed + ")",
                  "invalid_request_error", "method_not_allowed"};
    return;
  }
  plan.action = route->action;
  if (route->below) plan_model_get(path.substr(route->path.size() + 1), plan);
}

// What the request line and headers decide: the route, the key and the time-out.
void plan_head(const http_request_reader& request, http_plan& plan) {
  plan_route(request, plan);
  if (plan.error.status != 0 || plan.action == http_action::options) return;
  if (is_messages_action(plan.action)) {
    plan_messages_head(request, plan);
    if (plan.error.status != 0) return;
  } else {
    const key_check key = check_key(request.bearer());
    if (!key.usable) {
      // The key itself is never shown.
      plan.error = invalid_request("the Authorization header holds a control character");
      return;
    }
    plan.key = key.key;
  }
  if (request.timeout_given()) {
    // An empty value is not a positive number either.
    plan.timeout_ms = timeout_ms_of(request.timeout_header());
    if (plan.timeout_ms == 0) {
      plan.error =
          invalid_request("X-Duvuzo-Timeout must be a positive number of seconds, at most 86400");
      return;
    }
  }
  if (plan.action == http_action::models_all) plan_models(request, plan);
}

void plan_request(const http_request_reader& request, http_plan& plan) {
  if (request.error().status != 0) {
    plan.error = request.error();
    return;
  }
  if (!request.complete()) {
    plan.error = invalid_request("the request is incomplete");
    return;
  }
  plan_head(request, plan);
  if (plan.error.status != 0) return;
  if (plan.action == http_action::chat) plan_chat(request, plan);
  if (is_messages_action(plan.action)) plan_messages_body(request, plan);
}

}  // namespace

bool is_provider_api_path(std::string_view raw_path) {
  if (!raw_path.starts_with('/')) return false;
  const std::string_view rest = raw_path.substr(1);
  const std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return false;
  const std::string_view after = rest.substr(slash + 1);
  std::string row, second;
  return percent_decode(rest.substr(0, slash), row) &&
         percent_decode(after.substr(0, after.find('/')), second) && second == "v1" &&
         find_provider(row) != nullptr;
}

const http_route* match_route(std::string_view method, std::string_view path,
                              std::string& allowed) {
  allowed.clear();
  for (const http_route& r : http_routes) {
    const bool path_matches = r.below ? path.size() > r.path.size() + 1 &&
                                            path.starts_with(r.path) && path[r.path.size()] == '/'
                                      : path == r.path;
    if (!path_matches) continue;
    if (method == r.method) return &r;
    if (allowed.find(r.method) == std::string::npos) {
      if (!allowed.empty()) allowed += ", ";
      allowed += r.method;
    }
  }
  return nullptr;
}

namespace {

// The client's key leaves the plan wiped, not merely freed.
void drop_key(http_plan& plan) {
  explicit_bzero(plan.key.data(), plan.key.size());
  plan.key.clear();
}

}  // namespace

http_error http_head_error(const http_request_reader& request) {
  http_plan plan;
  try {
    plan_head(request, plan);
  } catch (const std::bad_alloc&) {
    plan.error.set_out_of_memory();
  }
  drop_key(plan);
  return std::move(plan.error);
}

http_plan plan_http_request(const http_request_reader& request) {
  http_plan plan;
  try {
    plan_request(request, plan);
  } catch (const std::bad_alloc&) {
    plan.error.set_out_of_memory();
  }
  if (plan.error.status != 0) {
    plan.body.clear();
    drop_key(plan);
  }
  return plan;
}
