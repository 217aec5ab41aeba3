// The door's translation of an OpenAI chat-completions request into an Anthropic messages
// request: messages, system text, tools, tool calls and their results, images, parameters.
#include <new>
#include <optional>

#include "http/http.h"
#include "http/json_build.h"
#include "routing/routing.h"

namespace {

using namespace json_build;

constexpr int default_max_tokens = 4096;

// A request the translation refuses: the door answers 400 with this message.
struct refused {
  std::string message;
};

// The "text" string of a {"type": "text", "text": ...} content part, else null.
json_object* text_of_part(json_object* part) {
  json_object* type = json_member(part, "type", json_type_string);
  if (type == nullptr || json_text_of(type) != "text") return nullptr;
  return json_member(part, "text", json_type_string);
}

std::string_view type_of(json_object* o) {
  return json_text_of(json_member(o, "type", json_type_string));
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
  for (std::size_t i = 0; i < length_of(content); ++i) {
    if (json_object* text = text_of_part(json_object_array_get_idx(content, i))) {
      add(json_text_of(text));
    }
  }
}

// {"type": "text", "text": TEXT}.
json_ptr text_block(json_ptr text) {
  json_ptr block = object();
  set(block.get(), "type", json_build::text("text"));
  set(block.get(), "text", std::move(text));
  return block;
}

// An image block for an image_url part's URL: a base64 data: URL as a base64 source with its
// media type, an http(s) URL as a url source.
json_ptr image_block(std::string_view url) {
  json_ptr source = object();
  if (url.starts_with("data:")) {
    const std::size_t marker = url.find(";base64,");
    if (marker == std::string_view::npos || marker == 5) {
      throw refused{"an image_url data: URL must be \"data:MEDIA_TYPE;base64,DATA\""};
    }
    set(source.get(), "type", json_build::text("base64"));
    set(source.get(), "media_type", json_build::text(url.substr(5, marker - 5)));
    set(source.get(), "data", json_build::text(url.substr(marker + 8)));
  } else if (url.starts_with("https://") || url.starts_with("http://")) {
    set(source.get(), "type", json_build::text("url"));
    set(source.get(), "url", json_build::text(url));
  } else {
    throw refused{"an image_url must be a data: URL or an http(s) URL"};
  }
  json_ptr block = object();
  set(block.get(), "type", json_build::text("image"));
  set(block.get(), "source", std::move(source));
  return block;
}

// A content part as an Anthropic block: text and image_url parts; null for any other part.
json_ptr content_block(json_object* part) {
  if (json_object* text = text_of_part(part)) return text_block(share(text));
  if (type_of(part) != "image_url") return nullptr;
  json_object* image = json_member(part, "image_url");
  json_object* url = json_object_is_type(image, json_type_string)
                         ? image
                         : json_member(image, "url", json_type_string);
  if (url == nullptr) throw refused{"an image_url part needs a string \"url\""};
  return image_block(json_text_of(url));
}

// Appends the blocks of `content` (a non-empty string as one text block, or parts) to `blocks`.
void append_blocks(json_object* blocks, json_object* content) {
  if (json_object_is_type(content, json_type_string)) {
    if (json_object_get_string_len(content) > 0) push(blocks, text_block(share(content)));
    return;
  }
  for (std::size_t i = 0; i < length_of(content); ++i) {
    if (json_ptr block = content_block(json_object_array_get_idx(content, i))) {
      push(blocks, std::move(block));
    }
  }
}

// A message's content for Anthropic: a string as it is, an array of parts as their text and
// image blocks; nullopt for any other content (the message is left out).
std::optional<json_ptr> message_content(json_object* content) {
  if (json_object_is_type(content, json_type_string)) return share(content);
  if (!json_object_is_type(content, json_type_array)) return std::nullopt;
  json_ptr blocks = array();
  append_blocks(blocks.get(), content);
  return blocks;
}

// A tool call's arguments as the tool_use input object: a JSON string holding an object, the
// object itself; an empty or missing string is {}.
json_ptr tool_input(json_object* arguments, std::string_view name) {
  if (arguments == nullptr) return object();
  if (json_object_is_type(arguments, json_type_object)) return share(arguments);
  const std::string_view text = json_text_of(arguments);
  if (!json_object_is_type(arguments, json_type_string)) {
    throw refused{"the arguments of the tool call \"" + std::string(name) +
                  "\" must be a string holding a JSON object"};
  }
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) return object();
  json_ptr input = parse_object(text);
  if (!input) {
    throw refused{"the arguments of the tool call \"" + std::string(name) +
                  "\" are not a JSON object"};
  }
  return input;
}

// {"type": "tool_use", "id", "name", "input"} for one of an assistant's tool_calls.
json_ptr tool_use_block(json_object* call) {
  json_object* id = json_member(call, "id", json_type_string);
  json_object* function = json_member(call, "function", json_type_object);
  json_object* name = json_member(function, "name", json_type_string);
  if (id == nullptr || name == nullptr) {
    throw refused{"every tool call needs a string \"id\" and a \"function\" with a \"name\""};
  }
  json_ptr block = object();
  set(block.get(), "type", json_build::text("tool_use"));
  set(block.get(), "id", share(id));
  set(block.get(), "name", share(name));
  set(block.get(), "input", tool_input(json_member(function, "arguments"), json_text_of(name)));
  return block;
}

// An assistant message with tool calls: its text, then one tool_use block per call.
json_ptr assistant_with_tools(json_object* message, json_object* calls) {
  json_ptr blocks = array();
  json_object* content = json_member(message, "content");
  if (json_object_is_type(content, json_type_string) ||
      json_object_is_type(content, json_type_array)) {
    append_blocks(blocks.get(), content);
  }
  for (std::size_t i = 0; i < length_of(calls); ++i) {
    push(blocks.get(), tool_use_block(json_object_array_get_idx(calls, i)));
  }
  json_ptr m = object();
  set(m.get(), "role", json_build::text("assistant"));
  set(m.get(), "content", std::move(blocks));
  return m;
}

// {"type": "tool_result", "tool_use_id", "content"} for a role "tool" message.
json_ptr tool_result_block(json_object* message) {
  json_object* id = json_member(message, "tool_call_id", json_type_string);
  if (id == nullptr) throw refused{"a message of role \"tool\" needs a string \"tool_call_id\""};
  json_ptr block = object();
  set(block.get(), "type", json_build::text("tool_result"));
  set(block.get(), "tool_use_id", share(id));
  json_object* content = json_member(message, "content");
  if (json_object_is_type(content, json_type_string) ||
      json_object_is_type(content, json_type_array)) {
    set(block.get(), "content", *message_content(content));
  }
  return block;
}

json_ptr plain_message(json_object* role, json_ptr content) {
  json_ptr m = object();
  set(m.get(), "role", share(role));
  set(m.get(), "content", std::move(content));
  return m;
}

// The messages API's "messages" from OpenAI's, and the system messages' text into `system`.
// Consecutive "tool" messages become one user message of tool_result blocks. Other messages
// without a string role, or whose content is neither text nor parts, are left out.
json_ptr anthropic_messages(json_object* openai, std::string& system) {
  json_ptr out = array();
  json_object* results = nullptr;  // the blocks of the user message taking tool results
  json_object* messages = json_member(openai, "messages", json_type_array);
  for (std::size_t i = 0; i < length_of(messages); ++i) {
    json_object* message = json_object_array_get_idx(messages, i);
    json_object* role = json_member(message, "role", json_type_string);
    if (role == nullptr) continue;
    const std::string_view name = json_text_of(role);
    if (is_system_role(name)) {
      add_system_text(json_member(message, "content"), system);
      continue;
    }
    if (name == "tool") {
      if (results == nullptr) {
        json_ptr blocks = array();
        results = blocks.get();
        json_ptr m = object();
        set(m.get(), "role", json_build::text("user"));
        set(m.get(), "content", std::move(blocks));
        push(out.get(), std::move(m));
      }
      push(results, tool_result_block(message));
      continue;
    }
    json_object* calls = json_member(message, "tool_calls", json_type_array);
    if (name == "assistant" && length_of(calls) > 0) {
      push(out.get(), assistant_with_tools(message, calls));
      results = nullptr;
      continue;
    }
    std::optional<json_ptr> kept = message_content(json_member(message, "content"));
    if (!kept) continue;
    push(out.get(), plain_message(role, std::move(*kept)));
    results = nullptr;
  }
  return out;
}

// OpenAI's "stop" (a string or an array of strings) as "stop_sequences"; null when none.
json_ptr stop_sequences(json_object* stop) {
  const bool one = json_object_is_type(stop, json_type_string);
  if (!one && !json_object_is_type(stop, json_type_array)) return nullptr;
  json_ptr out = array();
  const std::size_t n = one ? 1 : length_of(stop);
  for (std::size_t i = 0; i < n; ++i) {
    json_object* s = one ? stop : json_object_array_get_idx(stop, i);
    if (json_object_is_type(s, json_type_string)) push(out.get(), share(s));
  }
  return out;
}

// OpenAI's function tools as Anthropic tools {name, description, input_schema}; other tools
// are dropped. Null when the request has no tools.
json_ptr anthropic_tools(json_object* tools) {
  if (tools == nullptr) return nullptr;
  json_ptr out = array();
  for (std::size_t i = 0; i < length_of(tools); ++i) {
    json_object* tool = json_object_array_get_idx(tools, i);
    if (type_of(tool) != "function") continue;
    json_object* function = json_member(tool, "function", json_type_object);
    json_object* name = json_member(function, "name", json_type_string);
    if (name == nullptr) throw refused{"every function tool needs a \"function\" with a \"name\""};
    json_ptr t = object();
    set(t.get(), "name", share(name));
    if (json_object* about = json_member(function, "description", json_type_string)) {
      set(t.get(), "description", share(about));
    }
    json_object* schema = json_member(function, "parameters", json_type_object);
    json_ptr empty;
    if (schema == nullptr) {
      empty = object();
      set(empty.get(), "type", json_build::text("object"));
      set(empty.get(), "properties", object());
    }
    set(t.get(), "input_schema", schema ? share(schema) : std::move(empty));
    push(out.get(), std::move(t));
  }
  return out;
}

// OpenAI's "tool_choice" and "parallel_tool_calls" as Anthropic's "tool_choice"; null when
// neither says anything.
json_ptr anthropic_tool_choice(json_object* choice, json_object* parallel) {
  const bool serial = parallel != nullptr && !json_object_get_boolean(parallel);
  json_ptr out = object();
  const std::string_view mode =
      json_text_of(json_object_is_type(choice, json_type_string) ? choice : nullptr);
  if (mode == "auto" || mode == "none") {
    set(out.get(), "type", json_build::text(mode));
  } else if (mode == "required") {
    set(out.get(), "type", json_build::text("any"));
  } else if (json_object* name = json_member(json_member(choice, "function", json_type_object),
                                             "name", json_type_string)) {
    set(out.get(), "type", json_build::text("tool"));
    set(out.get(), "name", share(name));
  } else if (serial) {
    set(out.get(), "type", json_build::text("auto"));
  } else {
    return nullptr;
  }
  if (serial && mode != "none") set(out.get(), "disable_parallel_tool_use", boolean(true));
  return out;
}

void add_parameters(json_object* openai, json_object* body) {
  if (json_object_get_boolean(json_member(openai, "stream", json_type_boolean))) {
    set(body, "stream", boolean(true));
  }
  for (const char* name : {"temperature", "top_p"}) {
    json_object* v = json_member(openai, name);
    if (json_object_is_type(v, json_type_int) || json_object_is_type(v, json_type_double)) {
      set(body, name, share(v));
    }
  }
  if (json_ptr stops = stop_sequences(json_member(openai, "stop"))) {
    set(body, "stop_sequences", std::move(stops));
  }
  if (json_object* user = json_member(openai, "user", json_type_string)) {
    json_ptr metadata = object();
    set(metadata.get(), "user_id", share(user));
    set(body, "metadata", std::move(metadata));
  }
  json_object* tools = json_member(openai, "tools", json_type_array);
  if (json_ptr out = anthropic_tools(tools)) set(body, "tools", std::move(out));
  json_ptr choice =
      anthropic_tool_choice(json_member(openai, "tool_choice"),
                            json_member(openai, "parallel_tool_calls", json_type_boolean));
  if (choice) set(body, "tool_choice", std::move(choice));
}

json_ptr build_anthropic_request(json_object* openai, std::string_view model) {
  json_ptr body = object();
  set(body.get(), "model", json_build::text(model));
  json_object* max_tokens = json_member(openai, "max_tokens", json_type_int);
  if (max_tokens == nullptr)
    max_tokens = json_member(openai, "max_completion_tokens", json_type_int);
  set(body.get(), "max_tokens", max_tokens ? share(max_tokens) : integer(default_max_tokens));
  std::string system;
  json_ptr messages = anthropic_messages(openai, system);
  if (!system.empty()) set(body.get(), "system", json_build::text(system));
  set(body.get(), "messages", std::move(messages));
  add_parameters(openai, body.get());
  return body;
}

}  // namespace

json_ptr anthropic_request_body(json_object* openai, std::string_view model, std::string& error) {
  try {
    error.clear();
    return build_anthropic_request(openai, model);
  } catch (refused& r) {
    error = std::move(r.message);
  } catch (const std::bad_alloc&) {
    error.clear();
  }
  return nullptr;
}
