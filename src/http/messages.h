// Translations between Anthropic's Messages API and OpenAI's chat completions, for a client
// that speaks Messages to an OpenAI-compatible row: the request, the answer, the answer's
// event stream and the error shape. Pure: values in, values out.
#ifndef DUVUZO_HTTP_MESSAGES_H
#define DUVUZO_HTTP_MESSAGES_H

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "http/stream.h"

/// The chat-completions request for a Messages request `messages`, for `model`: "system"
/// (a string or text blocks) and every message of role "system" joined in order into one
/// leading system message; user text and image blocks as text and image_url parts (base64
/// as a data: URL); tool_result blocks as "tool" messages ("is_error" as an "Error: " prefix
/// of the text), placed right after the assistant turn whose calls they answer and in the
/// order of its calls, also when they come split across user messages; assistant text
/// joined and tool_use blocks as "tool_calls" (input as a JSON string); thinking blocks
/// dropped. "tools" as function tools, "tool_choice" (auto, any → required, none, tool →
/// a named function; "disable_parallel_tool_use" → "parallel_tool_calls": false),
/// "max_tokens" (4096 when missing), "temperature", "top_p", "stop_sequences" → "stop",
/// "metadata"."user_id" → "user", "stream" with "stream_options"."include_usage". Other
/// members (thinking, context_management, output_config, top_k, ...) are dropped. Null when
/// out of memory (`error` empty) or when the request cannot be translated (`error` says why,
/// for a 400).
json_ptr chat_request_from_messages(json_object* messages, std::string_view model,
                                    std::string& error);

/// The Messages answer for a chat.completion `body`: "id", "type": "message", "role",
/// "model", "content" (a text block, then one tool_use block per tool call with the
/// arguments parsed into "input"; empty or null arguments are {}), "stop_reason" (stop →
/// end_turn, length → max_tokens, tool_calls → tool_use, content_filter → refusal),
/// "stop_sequence": null, and "usage" ("input_tokens" the prompt tokens less the cached
/// ones, "output_tokens", "cache_read_input_tokens" when the cached count is given). Null
/// when out of memory or when the body is not such an answer; `error` then says why
/// (empty for memory).
json_ptr messages_answer_from_chat(std::string_view body, std::string& error);

/// Anthropic's error type for an HTTP status ("invalid_request_error" for 400 and any 4xx
/// below without a type of its own, "authentication_error", "permission_error",
/// "not_found_error", "request_too_large", "rate_limit_error", "overloaded_error" for 529,
/// else "api_error").
std::string_view anthropic_error_type(int status);
/// Anthropic's error object {"type": "error", "error": {"type", "message"}} for `status`.
/// Null when out of memory.
json_ptr anthropic_error_object(int status, std::string_view message);
/// Anthropic's error object for a provider's error answer `body` with `status`: the message
/// of an OpenAI-style error ({"error": {"message"}}, or {"error": "text"}), else the body's
/// text, else a sentence naming the status. Null when out of memory.
json_ptr anthropic_error_from_provider(std::string_view body, int status);

/// Translates an OpenAI chat.completion.chunk stream into the Messages event stream, each
/// event "event: TYPE\ndata: JSON\n\n": message_start first (a whole message with empty
/// content), then per content block content_block_start, its deltas (text_delta, or
/// input_json_delta for a tool_use block, which starts with "input": {}) and
/// content_block_stop, then message_delta (stop_reason and usage) and message_stop once
/// "data: [DONE]" came. Block indexes count every block; tool_calls deltas are routed by
/// their "index", and argument pieces that come before the call's id and name are held
/// until both are known (a piece for a call whose block another block has followed is
/// dropped: blocks do not interleave). A chunk carrying "error", or a stream that ends before
/// [DONE] without a finish reason, ends with an "error" event. Any split of the bytes gives the
/// same events.
class messages_stream_translator final : public chat_stream_translator {
 public:
  /// `model` names the model until a chunk gives one.
  explicit messages_stream_translator(std::string_view model);
  void feed(std::string_view bytes, std::string& out) override;
  /// The closing events, if they have not come yet.
  void finish(std::string& out) override;
  /// An error event carrying `message` (no [DONE]: the Messages stream has none), unless the
  /// stream has already ended.
  void break_off(std::string_view message, std::string& out) override;
  void keep_text(bool keep) override { summary_.keep_text = keep; }
  /// The text deltas joined, and the provider's own counts (its prompt_tokens, cached tokens
  /// included, and completion_tokens) once a chunk gave them.
  const stream_summary& summary() const override { return summary_; }
  /// The stream ended with an error event.
  bool failed() const { return failed_; }

 private:
  struct tool_call {
    std::int64_t index = 0;  ///< OpenAI's tool call index
    std::string id, name, held;
    int block = -1;  ///< its content block, -1 until started
  };
  void take_event(const sse_reader::event& e, std::string& out);
  void take_delta(json_object* delta, std::string& out);
  void take_tool_call(json_object* call, std::string& out);
  void start_message(json_object* chunk, std::string& out);
  void start_tool_block(tool_call& call, std::string& out);
  void close_block(std::string& out);
  void end_message(std::string& out);
  void end_with_error(std::string& out, std::string_view message) noexcept;
  sse_reader events_;
  stream_summary summary_;
  std::string id_;
  std::string model_;
  std::string stop_reason_;
  std::vector<tool_call> calls_;
  int next_block_ = 0;
  int open_block_ = -1;  ///< the block started and not stopped, -1: none
  bool open_is_text_ = false;
  std::int64_t prompt_tokens_ = 0, output_tokens_ = 0, cached_tokens_ = -1;
  bool started_ = false;
  bool finished_ = false;
  bool failed_ = false;
};

#endif  // DUVUZO_HTTP_MESSAGES_H
