// What the door writes back: OpenAI's error object (its own errors and a provider's), the
// OpenAI model list, and the HTTP/1.1 response around a body.
#include <strings.h>

#include <new>

#include "http/http.h"
#include "http/stream.h"
#include "routing/routing.h"

namespace {

// Builds an OpenAI error object from a provider's error body. The message comes from, in order: an
// "error" that is itself a string, the string member error.message, the raw body, or a sentence
// naming the status. For example, an empty body with status 503 gives "the provider answered with
// HTTP status 503". The type is error.type when it is a string, else "api_error", and the code
// stays null.
json_ptr provider_error(std::string_view body, int status) {
  parsed_request parsed = parse_request(body);
  json_object* error = json_member(parsed.request.get(), "error");
  // Anthropic's {"type": "error", "error": {"type", "message"}}; a bare string as the error
  // is taken as its message too.
  json_object* message = json_object_is_type(error, json_type_string)
                             ? error
                             : json_member(error, "message", json_type_string);
  json_object* type = json_member(error, "type", json_type_string);
  json_ptr message_value;
  if (message != nullptr) {
    // json_object_get takes a reference of its own, so the message outlives the parsed request,
    // which is freed when this function returns.
    message_value.reset(json_object_get(message));
  } else if (!body.empty()) {
    message_value = json_string(body);
  } else {
    message_value = json_string("the provider answered with HTTP status " + std::to_string(status));
  }
  return openai_error_object(std::move(message_value),
                             type ? json_ptr(json_object_get(type)) : json_string("api_error"), {});
}

// Creates {"object": "list", "data": []} on first use, then appends one model per string entry of
// `names`. `names` may also be an object whose "models" member is that array. For provider "p" and
// name "m" this gives id "p/m" and owned_by "p". Non-string entries are skipped. Input that is not
// an array leaves the list as it is and still returns true.
bool add_models(json_ptr& list, std::string_view provider, json_object* names) {
  if (!list) {
    list.reset(json_object_new_object());
    if (!list || !json_add(list.get(), "object", json_string("list"))) return false;
  }
  json_object* data = json_member(list.get(), "data", json_type_array);
  if (data == nullptr) {
    json_ptr made(json_object_new_array());
    data = made.get();
    if (!json_add(list.get(), "data", std::move(made))) return false;
  }
  if (json_object_is_type(names, json_type_object)) names = json_member(names, "models");
  if (!json_object_is_type(names, json_type_array)) return true;
  std::string id;
  for (std::size_t i = 0; i < json_object_array_length(names); ++i) {
    json_object* name = json_object_array_get_idx(names, i);
    if (!json_object_is_type(name, json_type_string)) continue;
    id.assign(provider);
    id += '/';
    id.append(json_text_of(name));
    json_ptr model(json_object_new_object());
    if (!model || !json_add(model.get(), "id", json_string(id)) ||
        !json_add(model.get(), "object", json_string("model")) ||
        !json_add(model.get(), "created", json_ptr(json_object_new_int(0))) ||
        !json_add(model.get(), "owned_by", json_string(provider)) ||
        json_object_array_add(data, model.get()) != 0) {
      return false;
    }
    // On success the array now holds the model's reference, so giving it up here keeps the model
    // from being freed twice.
    model.release();
  }
  return true;
}

bool starts_with_ignoring_case(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && strncasecmp(s.data(), prefix.data(), prefix.size()) == 0;
}

}  // namespace

// Whole names must match exactly, ignoring case. A prefix needs at least one more character after
// it: "x-ratelimit-" alone is refused, while "X-RateLimit-Limit" passes.
bool is_passed_provider_header(std::string_view name) {
  static constexpr std::string_view whole[] = {"retry-after", "retry-after-ms", "x-request-id",
                                               "request-id"};
  static constexpr std::string_view prefixes[] = {"x-ratelimit-", "anthropic-ratelimit-"};
  for (std::string_view w : whole) {
    if (name.size() == w.size() && starts_with_ignoring_case(name, w)) return true;
  }
  for (std::string_view p : prefixes) {
    if (name.size() > p.size() && starts_with_ignoring_case(name, p)) return true;
  }
  return false;
}

bool append_passed_header(std::string& out, std::string_view name, std::string_view value) {
  // The explicit length 3 puts NUL into the searched set along with CR and LF, since the literal
  // would otherwise end at it. A refused header leaves `out` untouched.
  if (!is_passed_provider_header(name) || value.find_first_of("\r\n\0", 0, 3) != value.npos) {
    return false;
  }
  out.append(name);
  out += ": ";
  out.append(value);
  out += "\r\n";
  return true;
}

// Returns a borrowed pointer to the first model whose id matches. No reference is taken, so it is
// valid only while `list` is.
json_object* find_model_in_list(json_object* list, std::string_view id) {
  json_object* data = json_member(list, "data", json_type_array);
  for (std::size_t i = 0; i < json_object_array_length(data); ++i) {
    json_object* model = json_object_array_get_idx(data, i);
    if (json_text_of(json_member(model, "id", json_type_string)) == id) return model;
  }
  return nullptr;
}

// Memory running out becomes a null result rather than an exception.
json_ptr openai_error_from_provider(std::string_view body, int status) {
  try {
    return provider_error(body, status);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

bool add_models_to_list(json_ptr& list, std::string_view provider, json_object* names) {
  try {
    return add_models(list, provider, names);
  } catch (const std::bad_alloc&) {
    return false;
  }
}

// Any failure yields an empty string. The serialized text belongs to `error`, so it is copied
// before `error` is destroyed.
std::string error_body(const http_error& e) {
  try {
    json_ptr error = openai_error_object(json_string(e.message), json_string(e.type), e.code);
    std::size_t n = 0;
    const char* text =
        error ? json_object_to_json_string_length(
                    error.get(), JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE, &n)
              : nullptr;
    if (text != nullptr) return std::string(text, n);
  } catch (const std::bad_alloc&) {
  }
  return {};
}

std::string http_response(int status, std::string_view content_type, std::string_view body,
                          std::string_view extra_headers) {
  try {
    std::string out;
    // The extra 128 bytes cover the status line and the fixed headers.
    out.reserve(body.size() + extra_headers.size() + content_type.size() + 128);
    out += "HTTP/1.1 " + std::to_string(status) + " " + http_reason(status) + "\r\n";
    if (!content_type.empty()) {
      out += "Content-Type: ";
      out += content_type;
      out += "\r\n";
    }
    // Every response is written with this exact line, and keep_alive_head searches for it to
    // switch the connection to keep-alive.
    out += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n";
    out += extra_headers;
    out += "\r\n";
    out += body;
    return out;
  } catch (const std::bad_alloc&) {
    return {};
  }
}

// The line must lie before the blank line that ends the head, so text inside the body is never
// touched. With timeout 5 it becomes "Connection: keep-alive" followed by "Keep-Alive: timeout=5".
bool keep_alive_head(std::string& response, long timeout_s) {
  static constexpr std::string_view close_line = "\r\nConnection: close\r\n";
  const std::size_t head_end = response.find("\r\n\r\n");
  const std::size_t at = response.find(close_line);
  if (head_end == std::string::npos || at == std::string::npos || at >= head_end) return false;
  try {
    response.replace(
        at, close_line.size(),
        "\r\nConnection: keep-alive\r\nKeep-Alive: timeout=" + std::to_string(timeout_s) + "\r\n");
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

// Each HTTP_STATUS_MAP row becomes a case that returns its third argument stringized; any other
// status gives "Unknown".
const char* http_reason(int status) {
  switch (status) {
#define DUVUZO_REASON(num, name, text) \
  case num:                            \
    return #text;
    HTTP_STATUS_MAP(DUVUZO_REASON)
#undef DUVUZO_REASON
  }
  return "Unknown";
}
