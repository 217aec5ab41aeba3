// A Messages request into a chat-completions request, a chat.completion into a Messages
// answer, and Anthropic's error shape.
#include "http/messages.h"

#include <new>

#include "http/http.h"
#include "http/json_build.h"
#include "routing/routing.h"

namespace {

using namespace json_build;

// Sent as "max_tokens" when the request has no integer "max_tokens"; a member of another type,
// such as a string, falls back to this value too, since the lookup asks for json_type_int.
constexpr int default_max_tokens = 4096;

// A request the translation refuses: the door answers 400 with this message.
struct refused {
  // Becomes the caller's `error` through guarded, which moves it out when it catches the refusal.
  std::string message;
};

// Shared by content blocks, image sources and tool_choice objects, which all tell their kinds
// apart by this member.
std::string_view type_of(json_object* o) {
  return json_text_of(json_member(o, "type", json_type_string));
}

// Appends `piece` to `to`, after a blank line when `to` holds text already.
void join(std::string& to, std::string_view piece) {
  // An empty piece adds nothing, so no stray separator appears: with to "" and the pieces "B", "",
  // "C", `to` ends as "B\n\nC".
  if (piece.empty()) return;
  if (!to.empty()) to += "\n\n";
  to += piece;
}

// The text of `content`: a string, or its text blocks joined with `between`.
std::string text_of_content(json_object* content, std::string_view between) {
  // A string is taken whole and `between` is unused; anything neither string nor array gives "",
  // because length_of is 0 for non-arrays.
  if (json_object_is_type(content, json_type_string)) return std::string(json_text_of(content));
  std::string text;
  for (std::size_t i = 0; i < length_of(content); ++i) {
    json_object* block = json_object_array_get_idx(content, i);
    if (type_of(block) != "text") continue;
    // The separator goes only after text already gathered, so with "\n" the blocks "", "a", "b"
    // give "a\nb", not "\na\nb".
    if (!text.empty()) text += between;
    text += json_text_of(json_member(block, "text", json_type_string));
  }
  return text;
}

// {"role": ROLE, "content": CONTENT}.
json_ptr chat_message(std::string_view role, json_ptr content) {
  // Takes ownership of `content`; "role" is set before "content", so it comes first in the JSON
  // text.
  json_ptr m = object();
  set(m.get(), "role", json_build::text(role));
  set(m.get(), "content", std::move(content));
  return m;
}

// An image block as an image_url part: a base64 source as a data: URL, a url source as is.
json_ptr image_part(json_object* block) {
  // A missing or non-object source, or an unknown kind, ends in the refusal below and a 400.
  json_object* source = json_member(block, "source", json_type_object);
  const std::string_view kind = type_of(source);
  std::string url;
  // For example media_type "image/png" and data "AAAA" give "data:image/png;base64,AAAA".
  if (kind == "base64") {
    url = "data:";
    url += json_text_of(json_member(source, "media_type", json_type_string));
    url += ";base64,";
    url += json_text_of(json_member(source, "data", json_type_string));
  } else if (kind == "url") {
    url = json_text_of(json_member(source, "url", json_type_string));
  } else {
    throw refused{"an image block needs a \"base64\" or \"url\" source"};
  }
  json_ptr image = object();
  set(image.get(), "url", json_build::text(url));
  json_ptr part = object();
  set(part.get(), "type", json_build::text("image_url"));
  set(part.get(), "image_url", std::move(image));
  return part;
}

// A user message's text and image blocks as parts (tool results are taken elsewhere); null
// when it has none. A string content is kept as it is.
json_ptr user_parts(json_object* content) {
  // A string content is passed on as another reference to the same json-c value rather than
  // rebuilt.
  if (json_object_is_type(content, json_type_string)) return share(content);
  json_ptr parts = array();
  for (std::size_t i = 0; i < length_of(content); ++i) {
    json_object* block = json_object_array_get_idx(content, i);
    const std::string_view type = type_of(block);
    json_object* text = json_member(block, "text", json_type_string);
    // Text blocks without a string "text" are dropped, and tool_result and other block types are
    // skipped, since add_user_turn emits the results as separate tool messages.
    if (type == "text" && text != nullptr) {
      json_ptr part = object();
      set(part.get(), "type", json_build::text("text"));
      set(part.get(), "text", share(text));
      push(parts.get(), std::move(part));
    } else if (type == "image") {
      push(parts.get(), image_part(block));
    }
  }
  // Null lets add_user_turn skip a user message that held only tool results, so no empty user
  // message is sent.
  if (length_of(parts.get()) == 0) return nullptr;
  return parts;
}

// A tool_result block as a "tool" message.
json_ptr tool_message(json_object* block) {
  // The id becomes "tool_call_id", which ties the tool message to the assistant call it answers.
  json_object* id = json_member(block, "tool_use_id", json_type_string);
  if (id == nullptr) throw refused{"a tool_result block needs a string \"tool_use_id\""};
  // The content may be a string or blocks, and blocks are joined with a single newline; with
  // "is_error" true, "file missing" becomes "Error: file missing", and an empty text becomes just
  // "Error: ".
  std::string text = text_of_content(json_member(block, "content"), "\n");
  if (json_object_get_boolean(json_member(block, "is_error", json_type_boolean))) {
    text.insert(0, "Error: ");
  }
  json_ptr m = chat_message("tool", json_build::text(text));
  set(m.get(), "tool_call_id", share(id));
  return m;
}

// An assistant message: its text blocks joined as "content", its tool_use blocks as
// "tool_calls"; thinking blocks are dropped. Null when nothing is left.
json_ptr assistant_message(json_object* content) {
  // Assistant text blocks are joined with no separator, so "Hel" and "lo" give "Hello".
  const std::string text = text_of_content(content, "");
  json_ptr calls = array();
  for (std::size_t i = 0; i < length_of(content); ++i) {
    json_object* block = json_object_array_get_idx(content, i);
    if (type_of(block) != "tool_use") continue;
    json_ptr call = openai_tool_call(block);
    // Any tool_use block that openai_tool_call cannot turn into a call refuses the whole request,
    // rather than dropping the call.
    if (call == nullptr) throw refused{"a tool_use block needs a string \"id\" and \"name\""};
    push(calls.get(), std::move(call));
  }
  const bool tools = length_of(calls.get()) > 0;
  // A turn of only thinking blocks yields null, and chat_messages then pushes nothing for it.
  if (!tools && text.empty()) return nullptr;
  json_ptr m = object();
  set(m.get(), "role", json_build::text("assistant"));
  // With tool calls but no text, "content" is JSON null, not an empty string.
  if (text.empty()) {
    set_null(m.get(), "content");
  } else {
    set(m.get(), "content", json_build::text(text));
  }
  if (tools) set(m.get(), "tool_calls", std::move(calls));
  return m;
}

// The ids of an assistant message's tool_use blocks, in order.
std::vector<std::string_view> call_ids(json_object* content) {
  // add_user_turn uses these ids to put the next user turn's tool results in the order of the
  // calls.
  std::vector<std::string_view> ids;
  for (std::size_t i = 0; i < length_of(content); ++i) {
    json_object* block = json_object_array_get_idx(content, i);
    if (type_of(block) == "tool_use") ids.push_back(json_text_of(json_member(block, "id")));
  }
  return ids;
}

// The user messages from `first` up to the next assistant message, into `out`: first their
// tool results, answering `calls` in order (results for other ids after them), then their
// other content, each message's as one user message. Returns the index after them.
std::size_t add_user_turn(json_object* messages, std::size_t first,
                          const std::vector<std::string_view>& calls, json_object* out) {
  // The first pass runs over the whole run of consecutive user messages, so results split across
  // several user messages are gathered together; `end` stops at the first message whose role is
  // not "user".
  std::size_t end = first;
  std::vector<json_object*> results;
  for (; end < length_of(messages); ++end) {
    json_object* m = json_object_array_get_idx(messages, end);
    if (json_text_of(json_member(m, "role", json_type_string)) != "user") break;
    // Only array contents are searched, so a user message with string content adds no results.
    json_object* content = json_member(m, "content", json_type_array);
    for (std::size_t i = 0; i < length_of(content); ++i) {
      json_object* block = json_object_array_get_idx(content, i);
      if (type_of(block) == "tool_result") results.push_back(block);
    }
  }
  // `taken` keeps each result from being emitted twice: with calls [a, b] and results in the order
  // b, a, c, the output is a, b, then c.
  std::vector<bool> taken(results.size(), false);
  auto take = [&](std::size_t i) {
    taken[i] = true;
    push(out, tool_message(results[i]));
  };
  // Each call takes the first untaken result with its id; a second result for the same id is left
  // for the pass over leftovers.
  for (std::string_view id : calls) {
    for (std::size_t i = 0; i < results.size(); ++i) {
      if (!taken[i] && json_text_of(json_member(results[i], "tool_use_id")) == id) {
        take(i);
        break;
      }
    }
  }
  for (std::size_t i = 0; i < results.size(); ++i) {
    if (!taken[i]) take(i);
  }
  // The users' other content comes only after all tool messages, one user message per source
  // message, so the tool messages stay directly behind the assistant turn.
  for (std::size_t i = first; i < end; ++i) {
    json_object* content = json_member(json_object_array_get_idx(messages, i), "content");
    if (json_ptr parts = user_parts(content)) push(out, chat_message("user", std::move(parts)));
  }
  return end;
}

// The chat messages, the system text (the "system" member and system messages) first.
json_ptr chat_messages(json_object* request) {
  // Only an array is accepted; a missing or non-array "messages" refuses the request.
  json_object* messages = json_member(request, "messages", json_type_array);
  if (messages == nullptr) throw refused{"the request needs an array \"messages\""};
  // "system" may be a string or text blocks, which are joined with blank lines.
  std::string system = text_of_content(json_member(request, "system"), "\n\n");
  json_ptr turns = array();
  // Cleared after each user turn, so results in a later user turn are not ordered against an older
  // assistant's calls.
  std::vector<std::string_view> calls;  // of the last assistant turn
  for (std::size_t i = 0; i < length_of(messages);) {
    json_object* m = json_object_array_get_idx(messages, i);
    const std::string_view role = json_text_of(json_member(m, "role", json_type_string));
    json_object* content = json_member(m, "content");
    if (role == "user") {
      // add_user_turn consumes the whole run of user messages and returns the index after it, so
      // `continue` skips the ++i below.
      i = add_user_turn(messages, i, calls, turns.get());
      calls.clear();
      continue;
    }
    // System messages anywhere in the list are folded into the one leading system text; roles
    // other than user, system and assistant are skipped.
    if (role == "system") {
      join(system, text_of_content(content, "\n\n"));
    } else if (role == "assistant") {
      if (json_ptr a = assistant_message(content)) push(turns.get(), std::move(a));
      // Two assistant messages in a row leave only the later one's ids in `calls`.
      calls = call_ids(content);
    }
    ++i;
  }
  // Turns are built first because later system messages can still extend the system text; when
  // there is some, the turns are re-referenced behind a new leading system message.
  if (system.empty()) return turns;
  json_ptr out = array();
  push(out.get(), chat_message("system", json_build::text(system)));
  for (std::size_t i = 0; i < length_of(turns.get()); ++i) {
    push(out.get(), share(json_object_array_get_idx(turns.get(), i)));
  }
  return out;
}

// Anthropic tools with an input schema as function tools; server tools are dropped.
json_ptr chat_tools(json_object* tools) {
  // Tools without a string "name" and an object "input_schema" are skipped; a "description" is
  // copied only when it is a string.
  json_ptr out = array();
  for (std::size_t i = 0; i < length_of(tools); ++i) {
    json_object* tool = json_object_array_get_idx(tools, i);
    json_object* name = json_member(tool, "name", json_type_string);
    json_object* schema = json_member(tool, "input_schema", json_type_object);
    if (name == nullptr || schema == nullptr) continue;
    json_ptr function = object();
    set(function.get(), "name", share(name));
    if (json_object* about = json_member(tool, "description", json_type_string)) {
      set(function.get(), "description", share(about));
    }
    set(function.get(), "parameters", share(schema));
    json_ptr t = object();
    set(t.get(), "type", json_build::text("function"));
    set(t.get(), "function", std::move(function));
    push(out.get(), std::move(t));
  }
  return out;
}

// "tool_choice" and "parallel_tool_calls" from Anthropic's "tool_choice".
void add_tool_choice(json_object* choice, json_object* body) {
  // An unknown or missing type sets no "tool_choice", but "disable_parallel_tool_use" is still
  // read below.
  const std::string_view type = type_of(choice);
  if (type == "auto" || type == "none") {
    set(body, "tool_choice", json_build::text(type));
  } else if (type == "any") {
    set(body, "tool_choice", json_build::text("required"));
  } else if (type == "tool") {
    json_object* name = json_member(choice, "name", json_type_string);
    if (name == nullptr) throw refused{"a tool_choice of type \"tool\" needs a \"name\""};
    json_ptr function = object();
    set(function.get(), "name", share(name));
    json_ptr named = object();
    set(named.get(), "type", json_build::text("function"));
    set(named.get(), "function", std::move(function));
    set(body, "tool_choice", std::move(named));
  }
  // This holds for every choice type, including "none" and unknown ones.
  if (json_object_get_boolean(
          json_member(choice, "disable_parallel_tool_use", json_type_boolean))) {
    set(body, "parallel_tool_calls", boolean(false));
  }
}

void add_parameters(json_object* request, json_object* body) {
  // Only an integer is copied; any other value gives default_max_tokens.
  json_object* max_tokens = json_member(request, "max_tokens", json_type_int);
  set(body, "max_tokens", max_tokens ? share(max_tokens) : integer(default_max_tokens));
  // Integers and doubles are copied as they are; values of other types are dropped without
  // refusing the request.
  for (const char* name : {"temperature", "top_p"}) {
    json_object* v = json_member(request, name);
    if (json_object_is_type(v, json_type_int) || json_object_is_type(v, json_type_double)) {
      set(body, name, share(v));
    }
  }
  if (json_object* stops = json_member(request, "stop_sequences", json_type_array)) {
    set(body, "stop", share(stops));
  }
  json_object* metadata = json_member(request, "metadata", json_type_object);
  if (json_object* user = json_member(metadata, "user_id", json_type_string)) {
    set(body, "user", share(user));
  }
  if (json_object* tools = json_member(request, "tools", json_type_array)) {
    set(body, "tools", chat_tools(tools));
  }
  add_tool_choice(json_member(request, "tool_choice", json_type_object), body);
  // Streaming also asks for "include_usage", so the provider is asked to send usage counts in the
  // stream.
  if (json_object_get_boolean(json_member(request, "stream", json_type_boolean))) {
    set(body, "stream", boolean(true));
    json_ptr options = object();
    set(options.get(), "include_usage", boolean(true));
    set(body, "stream_options", std::move(options));
  }
}

// The given `model` is sent, not the request's own "model"; a throw partway through unwinds, and
// `body` is released by its json_ptr.
json_ptr build_chat_request(json_object* request, std::string_view model) {
  json_ptr body = object();
  set(body.get(), "model", json_build::text(model));
  set(body.get(), "messages", chat_messages(request));
  add_parameters(request, body.get());
  return body;
}

// Any other value, "stop" included, maps to "end_turn": "length" gives "max_tokens",
// "function_call" gives "tool_use".
std::string_view stop_reason_of(std::string_view finish) {
  if (finish == "length") return "max_tokens";
  if (finish == "tool_calls" || finish == "function_call") return "tool_use";
  if (finish == "content_filter") return "refusal";
  return "end_turn";
}

// A tool call's arguments as an input object; empty or null arguments are {}.
json_ptr input_of(json_object* arguments) {
  // Non-string arguments and blank strings give {}: "  " gives {}, "{\"a\":1}" parses to that
  // object, and "[1]" refuses the answer.
  const std::string_view text = json_text_of(arguments);
  if (!json_object_is_type(arguments, json_type_string) ||
      text.find_first_not_of(" \t\r\n") == std::string_view::npos) {
    return object();
  }
  json_ptr input = parse_object(text);
  if (!input) throw refused{"the provider's tool call arguments are not a JSON object"};
  return input;
}

// A text block is added only for a non-empty string "content"; tool_use blocks follow it in the
// provider's call order.
json_ptr answer_content(json_object* message) {
  json_ptr content = array();
  json_object* text = json_member(message, "content", json_type_string);
  if (text != nullptr && json_object_get_string_len(text) > 0) {
    json_ptr block = object();
    set(block.get(), "type", json_build::text("text"));
    set(block.get(), "text", share(text));
    push(content.get(), std::move(block));
  }
  json_object* calls = json_member(message, "tool_calls", json_type_array);
  for (std::size_t i = 0; i < length_of(calls); ++i) {
    json_object* call = json_object_array_get_idx(calls, i);
    json_object* function = json_member(call, "function", json_type_object);
    json_ptr block = object();
    set(block.get(), "type", json_build::text("tool_use"));
    set(block.get(), "id",
        json_build::text(json_text_of(json_member(call, "id", json_type_string))));
    set(block.get(), "name",
        json_build::text(json_text_of(json_member(function, "name", json_type_string))));
    set(block.get(), "input", input_of(json_member(function, "arguments")));
    push(content.get(), std::move(block));
  }
  return content;
}

json_ptr messages_usage(json_object* usage) {
  // Input tokens exclude cached reads and never go below 0: prompt 1000 with 200 cached gives 800,
  // and 150 cached out of 100 gives 0; reads is 0 when no cached count is given.
  const std::int64_t prompt = count_of(usage, "prompt_tokens");
  json_object* cached = json_member(json_member(usage, "prompt_tokens_details", json_type_object),
                                    "cached_tokens", json_type_int);
  const std::int64_t reads = json_object_get_int64(cached);
  json_ptr out = object();
  set(out.get(), "input_tokens", integer(prompt > reads ? prompt - reads : 0));
  set(out.get(), "output_tokens", integer(count_of(usage, "completion_tokens")));
  // "cache_read_input_tokens" appears only when the provider gave an integer "cached_tokens", even
  // if it is 0.
  if (cached != nullptr) set(out.get(), "cache_read_input_tokens", integer(reads));
  return out;
}

json_ptr build_answer(std::string_view body) {
  // Only a missing tokener is taken as running out of memory.
  parsed_request parsed = parse_request(body);
  if (parsed.status == parse_status::no_tokener) throw std::bad_alloc();
  json_object* completion = parsed.request.get();
  json_object* choices = json_member(completion, "choices", json_type_array);
  // Only the first choice is read; an empty "choices" array leaves `message` null and refuses the
  // answer.
  json_object* choice = length_of(choices) > 0 ? json_object_array_get_idx(choices, 0) : nullptr;
  json_object* message = json_member(choice, "message", json_type_object);
  if (choices == nullptr || message == nullptr) {
    throw refused{"the provider's answer is not a chat completion"};
  }
  json_ptr answer = object();
  set(answer.get(), "id",
      json_build::text(json_text_of(json_member(completion, "id", json_type_string))));
  set(answer.get(), "type", json_build::text("message"));
  set(answer.get(), "role", json_build::text("assistant"));
  set(answer.get(), "model",
      json_build::text(json_text_of(json_member(completion, "model", json_type_string))));
  set(answer.get(), "content", answer_content(message));
  // Without a string "finish_reason", "stop_reason" is JSON null.
  json_object* finish = json_member(choice, "finish_reason", json_type_string);
  if (finish != nullptr) {
    set(answer.get(), "stop_reason", json_build::text(stop_reason_of(json_text_of(finish))));
  } else {
    set_null(answer.get(), "stop_reason");
  }
  set_null(answer.get(), "stop_sequence");
  set(answer.get(), "usage", messages_usage(json_member(completion, "usage", json_type_object)));
  return answer;
}

// Runs `build`, turning a refusal into `error` and memory running out into null.
template <class F>
json_ptr guarded(std::string& error, F build) {
  // `error` is cleared first, so a message left from an earlier call never follows a success.
  try {
    error.clear();
    return build();
  } catch (refused& r) {
    error = std::move(r.message);
  } catch (const std::bad_alloc&) {
    // An empty `error` together with a null result tells the caller that memory ran out, not that
    // the request was refused.
    error.clear();
  }
  return nullptr;
}

}  // namespace

json_ptr chat_request_from_messages(json_object* messages, std::string_view model,
                                    std::string& error) {
  return guarded(error, [&] { return build_chat_request(messages, model); });
}

json_ptr messages_answer_from_chat(std::string_view body, std::string& error) {
  return guarded(error, [&] { return build_answer(body); });
}

// Statuses with types of their own get those; for example 422 falls to "invalid_request_error" and
// 502 to "api_error".
std::string_view anthropic_error_type(int status) {
  switch (status) {
    case 400:
      return "invalid_request_error";
    case 401:
      return "authentication_error";
    case 403:
      return "permission_error";
    case 404:
      return "not_found_error";
    case 413:
      return "request_too_large";
    case 429:
      return "rate_limit_error";
    case 529:
      return "overloaded_error";
    default:
      return status >= 400 && status < 500 ? "invalid_request_error" : "api_error";
  }
}

json_ptr anthropic_error_object(int status, std::string_view message) {
  // Called directly rather than through guarded, so it catches the bad_alloc that the json_build
  // helpers throw itself.
  try {
    json_ptr inner = object();
    set(inner.get(), "type", json_build::text(anthropic_error_type(status)));
    set(inner.get(), "message", json_build::text(message));
    json_ptr outer = object();
    set(outer.get(), "type", json_build::text("error"));
    set(outer.get(), "error", std::move(inner));
    return outer;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

// The message is taken from {"error": "text"} or {"error": {"message": "..."}}; otherwise the raw
// body, such as an HTML page, is used; only an empty body gives "the provider answered with HTTP
// status 502" for a 502.
json_ptr anthropic_error_from_provider(std::string_view body, int status) {
  try {
    parsed_request parsed = parse_request(body);
    if (parsed.status == parse_status::no_tokener) throw std::bad_alloc();
    json_object* error = json_member(parsed.request.get(), "error");
    json_object* message = json_object_is_type(error, json_type_string)
                               ? error
                               : json_member(error, "message", json_type_string);
    if (message != nullptr) return anthropic_error_object(status, json_text_of(message));
    if (!body.empty()) return anthropic_error_object(status, body);
    return anthropic_error_object(
        status, "the provider answered with HTTP status " + std::to_string(status));
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
