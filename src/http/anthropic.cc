// The door's translations for the Anthropic family: an OpenAI chat-completions request into a
// messages request, and a messages answer into a chat.completion.
#include <cstdint>
#include <new>

#include "http/http.h"
#include "routing/routing.h"

namespace {

constexpr int default_max_tokens = 4096;

// One more reference to `value`, for a second owner.
json_ptr shared(json_object* value) { return json_ptr(json_object_get(value)); }

// Adds the string `text` as member `key` of `o`, or JSON null when `text` is null.
bool add_text_or_null(json_object* o, const char* key, const char* text) {
  if (text == nullptr) return json_object_object_add(o, key, nullptr) == 0;
  return json_add(o, key, json_string(text));
}

bool append(json_object* array, json_ptr value) {
  if (!value || json_object_array_add(array, value.get()) != 0) return false;
  value.release();
  return true;
}

// The "text" string of a {"type": "text", "text": ...} content part, else null.
json_object* text_of_part(json_object* part) {
  json_object* type = json_member(part, "type", json_type_string);
  if (type == nullptr || json_text_of(type) != "text") return nullptr;
  return json_member(part, "text", json_type_string);
}

bool is_system_role(std::string_view role) { return role == "system" || role == "developer"; }

// Appends the text of a system message's content (a string, or text parts) to `system`, each
// piece after a blank line.
void add_system_text(json_object* content, std::string& system) {
  auto add = [&](std::string_view piece) {
    if (piece.empty()) return;
    if (!system.empty()) system += "\n\n";
    system += piece;
  };
  if (json_object_is_type(content, json_type_string)) {
    add(json_text_of(content));
    return;
  }
  if (!json_object_is_type(content, json_type_array)) return;
  for (std::size_t i = 0; i < json_object_array_length(content); ++i) {
    if (json_object* text = text_of_part(json_object_array_get_idx(content, i))) {
      add(json_text_of(text));
    }
  }
}

// A message's content for Anthropic: a string as it is, an array of parts reduced to its text
// parts. Sets `keep` to false for any other content; null with `keep` true: out of memory.
json_ptr message_content(json_object* content, bool& keep) {
  keep = true;
  if (json_object_is_type(content, json_type_string)) return shared(content);
  if (!json_object_is_type(content, json_type_array)) {
    keep = false;
    return nullptr;
  }
  json_ptr parts(json_object_new_array());
  if (!parts) return nullptr;
  for (std::size_t i = 0; i < json_object_array_length(content); ++i) {
    json_object* text = text_of_part(json_object_array_get_idx(content, i));
    if (text == nullptr) continue;
    json_ptr part(json_object_new_object());
    if (!part || !json_add(part.get(), "type", json_string("text")) ||
        !json_add(part.get(), "text", shared(text)) || !append(parts.get(), std::move(part))) {
      return nullptr;
    }
  }
  return parts;
}

// The messages API's "messages" from OpenAI's, and the system messages' text into `system`.
// Messages without a string role, or whose content is neither text nor parts, are left out.
json_ptr anthropic_messages(json_object* openai, std::string& system) {
  json_ptr out(json_object_new_array());
  if (!out) return nullptr;
  json_object* messages = json_member(openai, "messages", json_type_array);
  for (std::size_t i = 0; i < json_object_array_length(messages); ++i) {
    json_object* message = json_object_array_get_idx(messages, i);
    json_object* role = json_member(message, "role", json_type_string);
    if (role == nullptr) continue;
    json_object* content = json_member(message, "content");
    if (is_system_role(json_text_of(role))) {
      add_system_text(content, system);
      continue;
    }
    bool keep = true;
    json_ptr kept = message_content(content, keep);
    if (!keep) continue;
    json_ptr m(json_object_new_object());
    if (!m || !json_add(m.get(), "role", shared(role)) ||
        !json_add(m.get(), "content", std::move(kept)) || !append(out.get(), std::move(m))) {
      return nullptr;
    }
  }
  return out;
}

// OpenAI's "stop" (a string or an array of strings) as "stop_sequences"; null when there is
// none or out of memory (`ok` false).
json_ptr stop_sequences(json_object* stop, bool& ok) {
  ok = true;
  const bool one = json_object_is_type(stop, json_type_string);
  if (!one && !json_object_is_type(stop, json_type_array)) return nullptr;
  json_ptr out(json_object_new_array());
  ok = out != nullptr;
  if (!ok) return nullptr;
  const std::size_t n = one ? 1 : json_object_array_length(stop);
  for (std::size_t i = 0; i < n; ++i) {
    json_object* s = one ? stop : json_object_array_get_idx(stop, i);
    if (!json_object_is_type(s, json_type_string)) continue;
    ok = append(out.get(), shared(s));
    if (!ok) return nullptr;
  }
  return out;
}

json_ptr build_anthropic_request(json_object* openai, std::string_view model) {
  json_ptr body(json_object_new_object());
  if (!body || !json_add(body.get(), "model", json_string(model))) return nullptr;
  json_object* max_tokens = json_member(openai, "max_tokens", json_type_int);
  if (max_tokens == nullptr)
    max_tokens = json_member(openai, "max_completion_tokens", json_type_int);
  if (!json_add(
          body.get(), "max_tokens",
          max_tokens ? shared(max_tokens) : json_ptr(json_object_new_int(default_max_tokens)))) {
    return nullptr;
  }
  std::string system;
  json_ptr messages = anthropic_messages(openai, system);
  if (!messages) return nullptr;
  if (!system.empty() && !json_add(body.get(), "system", json_string(system))) return nullptr;
  if (!json_add(body.get(), "messages", std::move(messages))) return nullptr;
  if (json_object_get_boolean(json_member(openai, "stream", json_type_boolean)) &&
      !json_add(body.get(), "stream", json_ptr(json_object_new_boolean(1)))) {
    return nullptr;
  }
  for (const char* name : {"temperature", "top_p"}) {
    json_object* v = json_member(openai, name);
    if ((json_object_is_type(v, json_type_int) || json_object_is_type(v, json_type_double)) &&
        !json_add(body.get(), name, shared(v))) {
      return nullptr;
    }
  }
  bool ok = true;
  json_ptr stops = stop_sequences(json_member(openai, "stop"), ok);
  if (!ok || (stops && !json_add(body.get(), "stop_sequences", std::move(stops)))) return nullptr;
  return body;
}

// OpenAI's finish_reason for an Anthropic stop_reason; null for none.
const char* finish_reason(json_object* stop_reason) {
  if (!json_object_is_type(stop_reason, json_type_string)) return nullptr;
  const std::string_view r = json_text_of(stop_reason);
  if (r == "max_tokens") return "length";
  if (r == "tool_use") return "tool_calls";
  if (r == "refusal") return "content_filter";
  return "stop";  // end_turn, stop_sequence, pause_turn and any later reason
}

json_ptr build_completion(std::string_view body, long created) {
  parsed_request parsed = parse_request(body);
  json_object* answer = parsed.request.get();
  json_object* content = json_member(answer, "content", json_type_array);
  if (content == nullptr) return nullptr;
  std::string text;
  for (std::size_t i = 0; i < json_object_array_length(content); ++i) {
    if (json_object* t = text_of_part(json_object_array_get_idx(content, i)))
      text += json_text_of(t);
  }
  json_object* usage = json_member(answer, "usage", json_type_object);
  const std::int64_t in = json_object_get_int64(json_member(usage, "input_tokens", json_type_int));
  const std::int64_t out =
      json_object_get_int64(json_member(usage, "output_tokens", json_type_int));
  std::int64_t total = 0;
  if (__builtin_add_overflow(in, out, &total)) total = in > 0 ? INT64_MAX : INT64_MIN;
  json_object* id = json_member(answer, "id", json_type_string);
  json_object* model = json_member(answer, "model", json_type_string);

  json_ptr message(json_object_new_object());
  json_ptr choice(json_object_new_object());
  json_ptr choices(json_object_new_array());
  json_ptr counts(json_object_new_object());
  json_ptr completion(json_object_new_object());
  const char* reason = finish_reason(json_member(answer, "stop_reason"));
  if (!message || !choice || !choices || !counts || !completion ||
      !json_add(message.get(), "role", json_string("assistant")) ||
      !json_add(message.get(), "content", json_string(text)) ||
      !json_add(choice.get(), "index", json_ptr(json_object_new_int(0))) ||
      !json_add(choice.get(), "message", std::move(message)) ||
      !add_text_or_null(choice.get(), "finish_reason", reason) ||
      !append(choices.get(), std::move(choice)) ||
      !json_add(counts.get(), "prompt_tokens", json_ptr(json_object_new_int64(in))) ||
      !json_add(counts.get(), "completion_tokens", json_ptr(json_object_new_int64(out))) ||
      !json_add(counts.get(), "total_tokens", json_ptr(json_object_new_int64(total))) ||
      !json_add(completion.get(), "id", id ? shared(id) : json_string("")) ||
      !json_add(completion.get(), "object", json_string("chat.completion")) ||
      !json_add(completion.get(), "created", json_ptr(json_object_new_int64(created))) ||
      !json_add(completion.get(), "model", model ? shared(model) : json_string("")) ||
      !json_add(completion.get(), "choices", std::move(choices)) ||
      !json_add(completion.get(), "usage", std::move(counts))) {
    return nullptr;
  }
  return completion;
}

}  // namespace

json_ptr anthropic_request_body(json_object* openai, std::string_view model) {
  try {
    return build_anthropic_request(openai, model);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

json_ptr openai_completion_from_anthropic(std::string_view body, long created) {
  try {
    return build_completion(body, created);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
