// The door's translation of an Anthropic messages answer into an OpenAI chat.completion: the
// text, the tool calls, the finish reason and the usage.
#include <cstdint>
#include <new>

#include "http/http.h"
#include "http/json_build.h"
#include "routing/routing.h"

namespace {

using namespace json_build;

// OpenAI's finish_reason for an Anthropic stop_reason; null for none.
const char* finish_reason(json_object* stop_reason) {
  // A missing or non-string stop_reason gives null, and build_completion then writes
  // "finish_reason": null rather than a guessed reason.
  if (!json_object_is_type(stop_reason, json_type_string)) return nullptr;
  const std::string_view r = json_text_of(stop_reason);
  if (r == "max_tokens") return "length";
  if (r == "tool_use") return "tool_calls";
  if (r == "refusal") return "content_filter";
  return "stop";  // end_turn, stop_sequence, pause_turn and any later reason
}

std::int64_t saturated_sum(std::int64_t a, std::int64_t b) {
  std::int64_t sum = 0;
  // Overflow is only possible when both operands have the same sign, so the sign of `a` picks the
  // bound: INT64_MAX + 1 yields INT64_MAX, and INT64_MIN + -1 yields INT64_MIN.
  if (__builtin_add_overflow(a, b, &sum)) sum = a > 0 ? INT64_MAX : INT64_MIN;
  return sum;
}

// OpenAI's usage for Anthropic's: the prompt counts the cache reads and writes as well, and
// the cache reads are the cached tokens.
json_ptr openai_usage(json_object* usage) {
  // The cache reads are used twice: once inside prompt_tokens and once as cached_tokens. For input
  // 10, cache read 90 and cache creation 5, prompt is 105 and cached_tokens is 90.
  const std::int64_t read = count_of(usage, "cache_read_input_tokens");
  const std::int64_t prompt = saturated_sum(saturated_sum(count_of(usage, "input_tokens"), read),
                                            count_of(usage, "cache_creation_input_tokens"));
  const std::int64_t completion = count_of(usage, "output_tokens");
  json_ptr counts = object();
  set(counts.get(), "prompt_tokens", integer(prompt));
  set(counts.get(), "completion_tokens", integer(completion));
  set(counts.get(), "total_tokens", integer(saturated_sum(prompt, completion)));
  // prompt_tokens_details appears only when the answer carries an integer cache_read_input_tokens,
  // so an answer without cache figures gets no details object.
  if (json_member(usage, "cache_read_input_tokens", json_type_int) != nullptr) {
    json_ptr details = object();
    set(details.get(), "cached_tokens", integer(read));
    set(counts.get(), "prompt_tokens_details", std::move(details));
  }
  return counts;
}

// The assistant message of an answer's content blocks: text blocks joined, tool_use blocks as
// tool_calls; thinking and other blocks are left out.
json_ptr assistant_message(json_object* content) {
  std::string text;
  json_ptr calls = array();
  // Text blocks are concatenated with no separator, so "Hi" then "there" becomes "Hithere". A
  // tool_use block without a string id or name gives null from openai_tool_call and is skipped.
  for (std::size_t i = 0; i < length_of(content); ++i) {
    json_object* block = json_object_array_get_idx(content, i);
    const std::string_view type = json_text_of(json_member(block, "type", json_type_string));
    if (type == "text") {
      text += json_text_of(json_member(block, "text", json_type_string));
    } else if (type == "tool_use") {
      if (json_ptr call = openai_tool_call(block)) push(calls.get(), std::move(call));
    }
  }
  json_ptr message = object();
  set(message.get(), "role", json_build::text("assistant"));
  // Content becomes null only for a turn that has tool calls and no text. With no tool calls,
  // empty text still gives "content": "" and no tool_calls member.
  const bool tools = length_of(calls.get()) > 0;
  if (tools && text.empty()) {
    set_null(message.get(), "content");  // as OpenAI answers a turn of tool calls only
  } else {
    set(message.get(), "content", json_build::text(text));
  }
  if (tools) set(message.get(), "tool_calls", std::move(calls));
  return message;
}

json_ptr build_completion(std::string_view body, long created) {
  parsed_request parsed = parse_request(body);
  // A parser that cannot be created is turned into bad_alloc, so the public wrapper answers null.
  // Any other parse failure leaves `answer` null, and the content lookup below returns null.
  if (parsed.status == parse_status::no_tokener) throw std::bad_alloc();
  json_object* answer = parsed.request.get();
  json_object* content = json_member(answer, "content", json_type_array);
  if (content == nullptr) return nullptr;
  json_object* id = json_member(answer, "id", json_type_string);
  json_object* model = json_member(answer, "model", json_type_string);

  json_ptr choice = object();
  set(choice.get(), "index", integer(0));
  set(choice.get(), "message", assistant_message(content));
  if (const char* reason = finish_reason(json_member(answer, "stop_reason"))) {
    set(choice.get(), "finish_reason", json_build::text(reason));
  } else {
    set_null(choice.get(), "finish_reason");
  }
  json_ptr choices = array();
  push(choices.get(), std::move(choice));
  // A missing id or model becomes an empty string, so the completion always has both members.
  // created is the caller's value.
  json_ptr completion = object();
  set(completion.get(), "id", id ? share(id) : json_build::text(""));
  set(completion.get(), "object", json_build::text("chat.completion"));
  set(completion.get(), "created", integer(created));
  set(completion.get(), "model", model ? share(model) : json_build::text(""));
  set(completion.get(), "choices", std::move(choices));
  set(completion.get(), "usage", openai_usage(json_member(answer, "usage", json_type_object)));
  return completion;
}

}  // namespace

// This function has external linkage, and assistant_message uses it for each tool_use block.
// arguments is the serialized input object, or "{}" when the block has no input member.
json_ptr openai_tool_call(json_object* block) {
  using namespace json_build;
  json_object* id = json_member(block, "id", json_type_string);
  json_object* name = json_member(block, "name", json_type_string);
  if (id == nullptr || name == nullptr) return nullptr;
  json_object* input = json_member(block, "input");
  json_ptr function = object();
  set(function.get(), "name", share(name));
  set(function.get(), "arguments", json_build::text(input ? json_of(input) : "{}"));
  json_ptr call = object();
  set(call.get(), "id", share(id));
  set(call.get(), "type", json_build::text("function"));
  set(call.get(), "function", std::move(function));
  return call;
}

json_ptr openai_completion_from_anthropic(std::string_view body, long created) {
  // Only bad_alloc is caught. The caller gets null both for an answer lacking a content array and
  // for memory exhaustion.
  try {
    return build_completion(body, created);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
