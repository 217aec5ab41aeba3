// duvuzo-ask: the request payload, and the small text steps that feed it.
#include <string>

#include "ask.h"
#include "common/json.h"
#include "routing/routing.h"

namespace {

json_ptr string_value(std::string_view text) {
  return json_ptr(json_object_new_string_len(text.data(), static_cast<int>(text.size())));
}

json_ptr message(const char* role, std::string_view content) {
  json_ptr m(json_object_new_object());
  json_add(m.get(), "role", json_ptr(json_object_new_string(role)));
  json_add(m.get(), "content", string_value(content));
  return m;
}

// The whole text must be one JSON value (null included); `ok` tells a null from an error.
json_ptr parse_whole(const std::string& text, bool& ok) {
  tokener_ptr tok(json_tokener_new());
  // The length covers the terminating NUL, which ends a bare number or literal.
  json_ptr value(json_tokener_parse_ex(tok.get(), text.c_str(), static_cast<int>(text.size()) + 1));
  ok =
      json_tokener_get_error(tok.get()) == json_tokener_success &&
      text.find_first_not_of(" \t\r\n", json_tokener_get_parse_end(tok.get())) == std::string::npos;
  if (!ok) value.reset();
  return value;
}

// The chat's messages: the system prompt first unless `system_as_message` is false, then the
// user's message.
json_ptr chat_messages(const ask_options& o, std::string_view prompt, bool system_as_message) {
  json_ptr messages(json_object_new_array());
  if (o.has_system && system_as_message) {
    json_object_array_add(messages.get(), message("system", o.system).release());
  }
  json_object_array_add(messages.get(), message("user", prompt).release());
  return messages;
}

// Chat: the system prompt (as a message, or for the Anthropic family as a top-level member,
// since it takes no system role among its messages) and the user's message.
void add_chat_members(json_object* request, const ask_options& o, std::string_view prompt) {
  const provider_entry* row = find_provider(o.provider);
  const bool top_level_system = row != nullptr && row->family == provider_family::anthropic;
  if (o.has_system && top_level_system) json_add(request, "system", string_value(o.system));
  json_add(request, "messages", chat_messages(o, prompt, !top_level_system));
}

std::string json_text(json_object* value) {
  return json_object_to_json_string_ext(value,
                                        JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE);
}

}  // namespace

std::string prompt_from_words(const std::vector<std::string>& words) {
  std::string prompt;
  for (size_t i = 0; i < words.size(); ++i) {
    if (i > 0) prompt += ' ';
    prompt += words[i];
  }
  return prompt;
}

std::string prompt_from_input(std::string_view text) {
  size_t end = text.find_last_not_of("\r\n");
  return std::string(end == std::string_view::npos ? std::string_view() : text.substr(0, end + 1));
}

std::string default_socket_path(std::string_view home) {
  return std::string(home) + "/.zarnu.sock";
}

built_request build_request(const ask_options& o, std::string_view prompt, std::string_view key) {
  built_request result;
  json_ptr command;
  if (o.mode == ask_mode::command) {
    bool ok = false;
    command = parse_whole(o.command, ok);
    if (!ok) {
      result.error = "--command needs one JSON value, got: " + o.command;
      return result;
    }
  }
  json_ptr request(json_object_new_object());
  if (!o.provider.empty()) json_add(request.get(), "provider", string_value(o.provider));
  if (!key.empty()) json_add(request.get(), "token", string_value(key));
  if (!o.model.empty()) json_add(request.get(), "model", string_value(o.model));
  switch (o.mode) {
    case ask_mode::chat:
      add_chat_members(request.get(), o, prompt);
      break;
    case ask_mode::list_models:
      json_add(request.get(), "list_models", json_ptr(json_object_new_boolean(1)));
      break;
    case ask_mode::command:
      // The literal null parses to no value at all; json-c keeps a null member as JSON null.
      if (command) {
        json_add(request.get(), "command", std::move(command));
      } else {
        json_object_object_add(request.get(), "command", nullptr);
      }
      break;
  }
  result.text = json_text(request.get());
  return result;
}

bool streams_answer(const ask_options& o, bool output_is_terminal) {
  if (o.mode != ask_mode::chat || o.raw || o.stream == stream_choice::never) return false;
  return o.stream == stream_choice::always || output_is_terminal;
}

std::string stream_request_body(const ask_options& o, std::string_view prompt) {
  // The door names the row and the model in one string; "zarnu" is the framed default row.
  std::string model = o.provider.empty() ? "zarnu" : o.provider;
  if (!o.model.empty()) model += "/" + o.model;
  json_ptr request(json_object_new_object());
  json_add(request.get(), "model", string_value(model));
  json_add(request.get(), "messages", chat_messages(o, prompt, true));
  json_add(request.get(), "stream", json_ptr(json_object_new_boolean(1)));
  return json_text(request.get());
}

std::string stream_request_text(std::string_view body, std::string_view key) {
  std::string text =
      "POST /v1/chat/completions HTTP/1.1\r\n"
      "Host: localhost\r\n"
      "Content-Type: application/json\r\n"
      "Content-Length: " +
      std::to_string(body.size()) +
      "\r\n"
      "Accept: text/event-stream\r\n"
      "Connection: close\r\n";
  if (!key.empty()) text += "Authorization: Bearer " + std::string(key) + "\r\n";
  text += "\r\n";
  text += body;
  return text;
}
