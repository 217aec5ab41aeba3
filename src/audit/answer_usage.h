// Token counts and plain text for the audit line of a request passed through to a provider's
// own API: from the request body, and from the answer whatever its API and whether it is whole
// or an event stream. Pure: values in, values out; nothing here throws.
#ifndef DUVUZO_AUDIT_ANSWER_USAGE_H
#define DUVUZO_AUDIT_ANSWER_USAGE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/json.h"
#include "http/stream.h"
#include "routing/api_routes.h"

/// Most bytes of prompt or answer text an audit line keeps by default.
inline constexpr std::size_t max_audit_text_bytes = std::size_t{1} << 20;

/// A text that stops growing at a limit.
struct capped_text {
  std::size_t limit = max_audit_text_bytes;
  std::string text;  ///< at most `limit` bytes
  bool cut = false;  ///< bytes were dropped: the limit was reached or memory ran out
  /// Appends `piece`, or what fits of it, cut before a UTF-8 continuation byte so that a
  /// character is not split; after a cut, nothing more is taken.
  void append(std::string_view piece) noexcept;
};

/// The counts and text of one answer. A count of -1 was not given (missing, JSON null, not an
/// integer, negative).
struct answer_account {
  std::int64_t input_tokens = -1;        ///< the prompt; for Messages, the uncached part
  std::int64_t cache_read_tokens = -1;   ///< Messages: cache_read_input_tokens
  std::int64_t cache_write_tokens = -1;  ///< Messages: cache_creation_input_tokens
  std::int64_t output_tokens = -1;       ///< the answer; 0 for embeddings
  capped_text text;                      ///< the answer's plain text

  /// The whole prompt: the input and cache counts given, added (saturating); -1 when none was.
  std::int64_t token_in() const;
};

/// {"token_in": .., "token_out": ..} for the audit line; null when either count was not given,
/// or out of memory.
json_ptr account_usage(const answer_account& a);

/// Reads a whole answer `body` of API `kind`. Counts: chat and completions "usage"
/// (prompt_tokens, completion_tokens); embeddings "usage"."prompt_tokens" (output 0); Messages
/// "usage" (input_tokens, cache_read_input_tokens, cache_creation_input_tokens,
/// output_tokens); Responses "usage" (input_tokens, output_tokens). Text: chat
/// choices[0].message.content (a string, or its text parts), completions choices[0].text,
/// Messages text blocks joined, Responses "output_text" or else the output_text parts of its
/// "output" messages joined; none for the other kinds. An answer without such text that holds
/// "error"."message" gives that message. A body that is not a JSON object gives nothing.
answer_account read_whole_answer(api_kind kind, std::string_view body,
                                 std::size_t text_limit = max_audit_text_bytes) noexcept;

/// Reads an answer's event stream of API `kind` as it passes, event by event (take_event) or as
/// raw bytes in any split (feed). Counts: chat and completions, the usage of the last chunk that
/// has one; Messages, message_start's message.usage then each message_delta's usage (totals so
/// far: each count given replaces the one before); Responses, response.usage of the
/// response.completed (or response.incomplete) event. Text: chat choices[0].delta.content,
/// completions choices[0].text, Messages text_delta texts, Responses response.output_text.delta
/// deltas. Events whose data is not a JSON object are skipped.
class answer_stream_account {
 public:
  explicit answer_stream_account(api_kind kind, std::size_t text_limit = max_audit_text_bytes);
  /// One whole event: its type ("message" when it had no event line; the data's "type" then
  /// names it) and its data.
  void take_event(std::string_view type, std::string_view data) noexcept;
  /// The next bytes of the stream, split into events with sse_reader (an event larger than
  /// sse_reader::max_event_bytes is skipped). False when memory ran out: the event in progress
  /// is lost, and reading goes on after it.
  bool feed(std::string_view bytes) noexcept;
  const answer_account& account() const { return account_; }

 private:
  void take_object(std::string_view type, json_object* doc);
  api_kind kind_;
  sse_reader events_;
  answer_account account_;
};

/// The prompt's plain text, for the audit line.
struct prompt_text {
  bool present = false;  ///< false: the request has no text of the kind's shape
  capped_text text;
};
/// The plain text of the request `request` of API `kind`, pieces joined with "\n": chat,
/// the messages' contents (join_prompt with text parts); completions, "prompt" (a string or
/// strings); Messages, "system" (a string or text blocks) then the messages' contents;
/// Responses, "instructions" then "input" (a string, or its items' contents: strings or
/// input_text, output_text and text parts). Absent for embeddings and the other kinds.
prompt_text request_prompt(api_kind kind, const json_object* request,
                           std::size_t text_limit = max_audit_text_bytes) noexcept;

#endif  // DUVUZO_AUDIT_ANSWER_USAGE_H
