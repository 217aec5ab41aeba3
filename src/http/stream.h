// Server-sent event streams of chat answers: reading an OpenAI-style stream as it passes
// through (for the audit line), and translating an Anthropic messages stream into OpenAI's
// chat.completion.chunk events. Incremental: any split of the bytes gives the same result.
#ifndef DUVUZO_HTTP_STREAM_H
#define DUVUZO_HTTP_STREAM_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"

/// The offset of the first CR or LF in `bytes` at or after `from`, npos when there is none:
/// the end of the line that begins there. Two scans by memchr, where find_first_of would look
/// each byte up in the set of two.
inline std::size_t line_end(std::string_view bytes, std::size_t from) {
  if (from >= bytes.size()) return std::string_view::npos;
  const char* start = bytes.data() + from;
  const std::size_t n = bytes.size() - from;
  const void* lf = std::memchr(start, '\n', n);
  const std::size_t before_lf = lf != nullptr ? static_cast<const char*>(lf) - start : n;
  const void* cr = std::memchr(start, '\r', before_lf);
  if (cr != nullptr) return from + (static_cast<const char*>(cr) - start);
  return lf != nullptr ? from + before_lf : std::string_view::npos;
}

/// Splits a byte stream into server-sent events (the text/event-stream format): "event:"
/// and "data:" fields, lines ended by LF, CRLF or CR, events ended by a blank line; comment
/// lines (":") and other fields are skipped.
class sse_reader {
 public:
  /// One complete event: its type ("message" when none was given) and its data lines joined
  /// with "\n".
  struct event {
    std::string type;
    std::string data;
  };
  /// An event whose data so far plus the line being read would hold more bytes than this is
  /// dropped whole (nothing is dispatched for it); reading goes on after its blank line.
  static constexpr std::size_t max_event_bytes = 1 << 20;
  /// Takes the next bytes; complete events are appended to `out` in order. False when memory
  /// ran out: the event in progress and the rest of `bytes` are dropped, and reading goes on
  /// after the next blank line.
  bool feed(std::string_view bytes, std::vector<event>& out);
  /// Bytes of an unfinished line or event held back, for the caller's limit on them; never
  /// more than max_event_bytes.
  std::size_t pending() const { return line_.size() + data_.size(); }

 private:
  /// Where reading is while a dropped event is skipped: inside one of its lines, or at the
  /// start of one.
  enum class skip : unsigned char { none, rest_of_line, rest_of_event };
  void take_line(std::string_view line, std::vector<event>& out);
  void drop_event(skip next) noexcept;
  skip skip_ = skip::none;
  std::string line_;
  std::string type_;
  std::string data_;
  bool has_data_ = false;
  bool last_was_cr_ = false;
};

/// What the audit line needs of a streamed answer, gathered from OpenAI chunk events as they
/// pass: the answer text (every choices[0].delta.content joined), the usage counters when a
/// chunk carries them, and whether a text delta has come yet.
struct stream_summary {
  std::string text;  ///< kept only with keep_text
  bool has_usage = false;
  std::int64_t prompt_tokens = 0;
  std::int64_t completion_tokens = 0;
  bool first_text_seen = false;
  bool error_seen = false;  ///< an event carried an "error" member
  bool done_seen = false;   ///< "data: [DONE]" came
  bool keep_text = true;    ///< false: the text is not kept (no audit line wants it)
};

/// Reads an OpenAI-style chunk stream as it passes through unchanged. Events whose data is not
/// a JSON object are ignored; when memory runs out, error_seen is set.
class openai_stream_reader {
 public:
  openai_stream_reader() = default;
  /// `keep_text` false: the summary's text stays empty.
  explicit openai_stream_reader(bool keep_text) { summary_.keep_text = keep_text; }
  /// Takes the next bytes of the provider's stream; returns true when this call brought the
  /// first text delta (for the time to first byte).
  bool feed(std::string_view bytes);
  const stream_summary& summary() const { return summary_; }

 private:
  sse_reader events_;
  stream_summary summary_;
};

/// Reads an Anthropic Messages event stream as it passes through unchanged: the text_delta
/// texts joined, the input tokens of message_start and the output tokens of the last
/// message_delta (counts that are totals so far, not increments), error events, and
/// message_stop as done_seen. Malformed events are ignored; when memory runs out, error_seen
/// is set.
class messages_stream_reader {
 public:
  messages_stream_reader() = default;
  /// `keep_text` false: the summary's text stays empty.
  explicit messages_stream_reader(bool keep_text) { summary_.keep_text = keep_text; }
  /// Takes the next bytes of the provider's stream; returns true when this call brought the
  /// first text delta (for the time to first byte).
  bool feed(std::string_view bytes);
  const stream_summary& summary() const { return summary_; }

 private:
  sse_reader events_;
  stream_summary summary_;
};

/// A translator of a provider's event stream into the events of the API its client speaks:
/// OpenAI's chat.completion.chunk events from a family that does not speak them (the family's
/// translation, http/family.h, makes it), or Messages events from OpenAI's chunks
/// (messages_stream_translator, for the Messages routes).
class chat_stream_translator {
 public:
  virtual ~chat_stream_translator() = default;
  /// Takes the next bytes of the provider's stream and appends the client's events they
  /// complete to `out`.
  virtual void feed(std::string_view bytes, std::string& out) = 0;
  /// After the provider's stream ended: the closing events if it did not end as it should
  /// (a stream cut short gets an error event, and [DONE] for OpenAI's events).
  virtual void finish(std::string& out) = 0;
  /// The provider's stream broke off (the transfer failed): an error event carrying `message`
  /// (and [DONE] for OpenAI's events), unless the stream has already ended.
  virtual void break_off(std::string_view message, std::string& out) = 0;
  /// `keep` false: the summary's text stays empty.
  virtual void keep_text(bool keep) = 0;
  /// What the audit line needs of the answer so far.
  virtual const stream_summary& summary() const = 0;
};

/// Translates an Anthropic messages stream (message_start, content_block_start,
/// content_block_delta with text_delta or input_json_delta, content_block_stop,
/// message_delta, message_stop, ping, error) into OpenAI chat.completion.chunk events
/// ("data: {...}\n\n"), ending with "data: [DONE]\n\n". The chunks carry message_start's id
/// and model (else "chatcmpl-CREATED" and `model`). A tool_use block becomes one tool call
/// (indexes from 0 in the blocks' order): a delta with its id, type "function", name and ""
/// arguments, then one delta per input_json_delta piece; thinking blocks are left out. Prompt
/// tokens count the cache reads and writes; the cache reads, when given, are the usage's
/// "prompt_tokens_details"."cached_tokens". The first chunk carries the assistant role;
/// message_delta's stop_reason becomes the finish_reason ("max_tokens" and
/// "model_context_window_exceeded" → "length", "tool_use" → "tool_calls", "refusal" →
/// "content_filter", any other, as "end_turn" or "stop_sequence", → "stop"); with `include_usage`,
/// a last chunk with empty "choices" carries usage (prompt, completion, total tokens). An "error"
/// event becomes an error event in OpenAI's shape ({"error": {"message", "type", "param": null,
/// "code": null}}) followed by [DONE]. A malformed event (bad JSON, unknown type, too large) is
/// skipped. When memory runs out, the stream ends with an error event and [DONE].
class anthropic_stream_translator final : public chat_stream_translator {
 public:
  anthropic_stream_translator(std::string_view model, long created, bool include_usage);
  void feed(std::string_view bytes, std::string& out) override;
  /// The closing events if the stream ended without message_stop or an error.
  void finish(std::string& out) override;
  /// Nothing once the stream has ended (message_stop, an error event).
  void break_off(std::string_view message, std::string& out) override;
  void keep_text(bool keep) override { summary_.keep_text = keep; }
  const stream_summary& summary() const override { return summary_; }

 private:
  void take_event(const sse_reader::event& e, std::string& out);
  void take_block_start(json_object* doc, std::string& out);
  void take_arguments(json_object* doc, json_object* delta, std::string& out);
  void send_role(std::string& out);
  void end_with_error(std::string& out, std::string_view message) noexcept;
  sse_reader events_;
  stream_summary summary_;
  std::string id_;
  std::string model_;
  long created_;
  bool include_usage_;
  bool role_sent_ = false;
  bool finished_ = false;
  std::vector<std::int64_t> tool_blocks_;  ///< the block index of each tool call, in order
  std::int64_t cached_ = -1;               ///< cache reads; -1: none reported
};

/// OpenAI's error object, for the door's error responses and for an error event in a stream:
/// {"error": {"message", "type", "param": null, "code"}}, an empty `code` as JSON null; null
/// when a value is null or out of memory.
json_ptr openai_error_object(json_ptr message, json_ptr type, std::string_view code);
/// The OpenAI error event and the end of the stream, for an error in the middle of a stream:
/// "data: {"error": {"message": MESSAGE, "type": TYPE, "param": null, "code": null}}\n\n"
/// then "data: [DONE]\n\n".
std::string stream_error_events(std::string_view message, std::string_view type);

#endif  // DUVUZO_HTTP_STREAM_H
