// Request interpretation: parse a client request, route it to a provider row, build the provider
// request body and start the transfer (or answer a model list for the own service at once).
#include <cstdio>
#include <initializer_list>

#include "audit/audit.h"
#include "client/client.h"
#include "client/framed_request.h"
#include "daemon/daemon.h"
#include "routing/family.h"
#include "routing/routing.h"
#include "transfer/transfer.h"

namespace {

constexpr int anthropic_default_max_tokens = 4096;

// Stores one more reference to `value` (null stands for JSON null) under `key` in `dst`.
bool add_shared(json_object* dst, const char* key, json_object* value) {
  json_ptr ref(json_object_get(value));
  if (json_object_object_add(dst, key, ref.get()) != 0) return false;
  ref.release();
  return true;
}

// Shares every member of `src` but the `skipped` ones with `dst`, in `src`'s order. A name that
// `dst` already holds keeps its place and takes the new value (json-c replaces in place).
bool copy_members(json_object* dst, json_object* src,
                  std::initializer_list<std::string_view> skipped) {
  json_object_iterator it = json_object_iter_begin(src);
  const json_object_iterator end = json_object_iter_end(src);
  for (; !json_object_iter_equal(&it, &end); json_object_iter_next(&it)) {
    const std::string_view name = json_object_iter_peek_name(&it);
    bool skip = false;
    for (std::string_view s : skipped) skip = skip || name == s;
    if (!skip && !add_shared(dst, name.data(), json_object_iter_peek_value(&it))) return false;
  }
  return true;
}

// The request's "model" when it is a non-empty string, else the row's default.
const char* chosen_model(json_object* request, const provider_entry& row) {
  json_object* model = json_member(request, "model");
  if (json_object_is_type(model, json_type_string) && json_object_get_string_len(model) > 0) {
    return json_object_get_string(model);
  }
  return row.default_model;
}

// Anthropic takes no system messages in "messages" and needs a role on each one.
bool keeps_anthropic_message(json_object* message) {
  if (!json_object_is_type(message, json_type_object)) return false;
  json_object* role = json_member(message, "role");
  if (role == nullptr) return false;
  return !json_object_is_type(role, json_type_string) || json_text_of(role) != "system";
}

json_ptr anthropic_messages(json_object* request) {
  json_ptr kept(json_object_new_array());
  json_object* messages = json_member(request, "messages");
  if (!kept || !json_object_is_type(messages, json_type_array)) return kept;
  const std::size_t n = json_object_array_length(messages);
  for (std::size_t i = 0; i < n; ++i) {
    json_object* m = json_object_array_get_idx(messages, i);
    if (!keeps_anthropic_message(m)) continue;
    json_ptr ref(json_object_get(m));
    if (json_object_array_add(kept.get(), ref.get()) != 0) return nullptr;
    ref.release();
  }
  return kept;
}

void report_parse_failure(const parsed_request& parsed) {
  if (!debug_enabled) return;
  if (parsed.status == parse_status::syntax_error) {
    std::fprintf(stderr, "[ERR] JSON parse error: %s\n", parsed.error_desc);
  } else if (parsed.status == parse_status::not_object) {
    std::fprintf(stderr, "[ERR] Request is not a JSON object\n");
  }
}

void dump_request(int fd, json_object* request) {
  c_buf text = serialize_masked(request, JSON_C_TO_STRING_PRETTY);
  if (text) {
    std::fprintf(stderr, "[DEBUG INCOMING JSON from client fd=%d]:\n%s\n\n", fd, text.get());
  }
}

// Frees the parsed request after wiping its key in place.
void forget_request(json_ptr& request) {
  wipe_json_string(json_member(request.get(), "token"));
  request.reset();
}

}  // namespace

c_buf serialize_json(json_object* value, int flags) {
  std::size_t n = 0;
  const char* text = json_object_to_json_string_length(value, flags, &n);
  if (text == nullptr) return nullptr;
  return copy_text({text, n});
}

c_buf serialize_masked(json_object* value, int flags) {
  if (!json_object_object_get_ex(value, "token", nullptr)) return serialize_json(value, flags);
  // A shallow copy, so that the caller's object keeps its key; "token" keeps its place.
  json_ptr masked(json_object_new_object());
  if (!masked || !copy_members(masked.get(), value, {}) ||
      !json_add(masked.get(), "token", json_ptr(json_object_new_string(token_mask)))) {
    return nullptr;
  }
  return serialize_json(masked.get(), flags);
}

parsed_request parse_request(std::string_view body, bool deep) {
  parsed_request out;
  // The explicit length lets a body contain NUL bytes; what follows the first value is ignored.
  json_parsed parsed = parse_json(body.data(), static_cast<int>(body.size()), deep);
  wipe_kept_tokener(deep);  // it held the "token" string while parsing it
  if (parsed.no_tokener) {
    out.status = parse_status::no_tokener;
    return out;
  }
  const json_tokener_error err = parsed.error;
  out.request = std::move(parsed.value);
  if (err != json_tokener_success || !out.request) {
    // The literal null parses successfully into no value: it is rejected like a syntax error.
    out.request.reset();
    out.status = parse_status::syntax_error;
    out.error_desc = json_tokener_error_desc(err);
  } else if (!json_object_is_type(out.request.get(), json_type_object)) {
    // Decided for this daemon: a body that is valid JSON but not an object (array, string,
    // number, boolean) is dropped like a parse error, with its own debug line.
    out.request.reset();
    out.status = parse_status::not_object;
  } else {
    out.status = parse_status::ok;
  }
  return out;
}

request_route route_request(json_object* request) {
  request_route r;
  json_object* provider = json_member(request, "provider");
  r.lookup_name =
      json_object_is_type(provider, json_type_string) ? json_text_of(provider) : own_service_name;
  r.provider = find_provider(r.lookup_name);
  r.is_own_service = r.provider != nullptr && r.provider->family == provider_family::own;
  // "command" counts whatever its value, JSON null included.
  r.is_command = json_object_object_get_ex(request, "command", nullptr);
  r.is_list_models = json_object_get_boolean(json_member(request, "list_models"));
  json_object* token = json_member(request, "token");
  if (json_object_is_type(token, json_type_string)) {
    const key_check key = check_key(json_text_of(token));
    r.api_key = key.key;
    r.key_refused = !key.usable;
  }
  return r;
}

json_ptr build_openai_body(json_object* request, const provider_entry& row, const char* model) {
  json_ptr body(json_object_new_object());
  if (!body) return nullptr;
  json_object* messages = json_member(request, "messages");
  if (messages != nullptr && !add_shared(body.get(), "messages", messages)) return nullptr;
  if (!json_add(body.get(), "model",
                json_ptr(json_object_new_string(model ? model : row.default_model))) ||
      !copy_members(body.get(), request, {"token", "provider", "model", "messages"})) {
    return nullptr;
  }
  return body;
}

json_ptr build_anthropic_body(json_object* request, const provider_entry& row, const char* model) {
  json_ptr body(json_object_new_object());
  if (!body) return nullptr;
  // A "max_tokens" of the request replaces 4096 in place while the other members are copied.
  if (!json_add(body.get(), "model",
                json_ptr(json_object_new_string(model ? model : row.default_model))) ||
      !json_add(body.get(), "max_tokens",
                json_ptr(json_object_new_int(anthropic_default_max_tokens))) ||
      !json_add(body.get(), "messages", anthropic_messages(request)) ||
      !copy_members(body.get(), request, {"token", "provider", "model", "messages"})) {
    return nullptr;
  }
  return body;
}

json_ptr build_own_body(json_object* request, const provider_entry&, const char*) {
  json_ptr body(json_object_new_object());
  if (body && !copy_members(body.get(), request, {"token"})) return nullptr;
  return body;
}

c_buf build_request_body(json_object* request, const request_route& route) {
  if (route.is_list_models && !route.is_command) return nullptr;
  if (route.is_command) {
    // The whole request, key included: the text json-c keeps with the object is wiped.
    std::size_t n = 0;
    const char* text = json_object_to_json_string_length(request, JSON_C_TO_STRING_PLAIN, &n);
    if (text == nullptr) return nullptr;
    c_buf body = copy_text({text, n});
    explicit_bzero(const_cast<char*>(text), n);
    return body;
  }
  const provider_entry& row = *route.provider;
  json_ptr body = ops_of(row.family).framed_chat_body(request, row, chosen_model(request, row));
  return body ? serialize_json(body.get(), JSON_C_TO_STRING_PLAIN) : nullptr;
}

const char* request_url(const request_route& route) {
  const provider_entry& row = *route.provider;
  if (route.is_list_models && row.models_url == nullptr) return nullptr;
  if (route.is_own_service) return route.is_command ? own_command_url : row.chat_url;
  return route.is_list_models ? row.models_url : row.chat_url;
}

void interpret_request(client_conn* c) {
  framed_request& r = framed_of(c);
  parsed_request parsed = parse_request({c->in_buf.get(), r.body_len});
  if (parsed.status != parse_status::ok) {
    report_parse_failure(parsed);
    retire_conn(c);
    return;
  }
  json_ptr request = std::move(parsed.request);
  if (debug_enabled) dump_request(c->fd, request.get());

  const request_route route = route_request(request.get());
  r.provider = route.provider;
  if (route.provider == nullptr) {
    if (debug_enabled) {
      std::fprintf(stderr, "[ERR] Unknown provider: '%s'\n", route.lookup_name.data());
    }
    forget_request(request);
    retire_conn(c);
    return;
  }
  if (route.key_refused) {
    // The key is never shown: only that it was refused.
    if (debug_enabled) {
      std::fprintf(stderr, "[ERR] The \"token\" holds a control character: not a usable key\n");
    }
    forget_request(request);
    retire_conn(c);
    return;
  }
  r.is_own_service = route.is_own_service;
  r.is_command = route.is_command;
  r.is_list_models = route.is_list_models;
  // A key that cannot be copied is not fatal: the request goes out without one. A request
  // without a key of its own uses the provider's key from the key store, if any, exactly where
  // its own would go: the authentication header.
  r.api_key = choose_provider_key(*route.provider, route.api_key, c->fd);
  const bool is_chat = !route.is_command && !route.is_list_models;
  if (log_enabled && is_chat) capture_audit_fields(c->audit, route.provider, request.get(), false);

  c_buf body = build_request_body(request.get(), route);
  forget_request(request);
  if (!body && !route.is_list_models) {
    retire_conn(c);
    return;
  }
  const char* url = request_url(route);
  if (url == nullptr) {
    send_hardcoded_model_list(c);
    return;
  }
  const request_kind kind = route.is_list_models ? request_kind::model_list
                            : route.is_command   ? request_kind::command
                                                 : request_kind::chat;
  r.xfer.client_fd = c->fd;
  if (!prepare_provider_request(r.xfer, *route.provider, r.api_key.get(), std::move(body), kind,
                                0) ||
      !start_transfer(&r.xfer, url)) {
    retire_conn(c);
  }
}
