// Audit records: in log mode, one JSON line on standard error per chat request whose
// transfer ended.
#ifndef DUVUZO_AUDIT_AUDIT_H
#define DUVUZO_AUDIT_AUDIT_H

#include <sys/time.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "common/buf.h"
#include "common/json.h"
#include "common/json_text.h"

struct client_conn;
struct provider_entry;
enum class provider_family;

/// Opens /dev/urandom for the request identifiers, once; called at start-up in log mode. A
/// failure is not reported: identifiers are then left out until an open succeeds.
void open_random_source();
/// What the audit line of one request records, gathered while it is served (log mode) by
/// whichever door serves it.
struct audit_record {
  c_buf request_id;
  timeval started_at = {};
  const char* provider = nullptr;  ///< the row's name (static)
  long status = 0;                 ///< the provider's status; 0: none came
  c_text model;                    ///< NUL bytes included
  c_text prompt;                   ///< NUL bytes included
  json_ptr usage;                  ///< {"token_in", "token_out"}, if known
  const char* door = nullptr;      ///< "http" on the HTTP door; null on the framed door
  c_text route;  ///< a provider's own API: the endpoint; the Messages API: "messages"; else absent
  bool stream = false;              ///< a streamed answer: first_byte_ms and cancelled count
  std::int64_t first_byte_ms = -1;  ///< to the first text; -1: none came
  bool cancelled = false;           ///< the client left before the end
};

/// Records a new request id, the start time and the provider `row` (may be null) in `a` (log
/// mode).
void start_audit_record(audit_record& a, const provider_entry* row);
/// Records request id, start time, provider, model and prompt of a chat request for `row` in
/// `a` (log mode). `request` is the parsed client request, "token" still present. With
/// `text_parts` (the HTTP door), text parts of a message's content are part of the prompt
/// (join_prompt).
void capture_audit_fields(audit_record& a, const provider_entry* row, json_object* request,
                          bool text_parts);
/// Writes the record line of `a` for the client of `c` (its user and calling program) with
/// `response_text` (may be null). Does nothing outside log mode or for a null `c`.
void emit_audit_record(client_conn* c, audit_record& a, const char* response_text);

/// A text member of a record: `len` bytes at `data`, NUL bytes included; absent when `data` is
/// null. Made from a C string, it is the string up to its NUL.
struct audit_text {
  const char* data = nullptr;
  std::size_t len = 0;
  audit_text() = default;
  audit_text(const char* text) : data(text), len(text != nullptr ? std::strlen(text) : 0) {}
  audit_text(const char* text, std::size_t n) : data(text), len(n) {}
  audit_text(const c_text& text) : data(text.get()), len(text.len) {}
};

/// The members of one audit record; a null text or value is left out.
struct audit_fields {
  audit_text timestamp;
  audit_text request_id;
  audit_text user;
  audit_text provider;
  audit_text model;
  audit_text prompt;
  audit_text response;
  long status = 0;  ///< written as a 32-bit integer
  std::int64_t latency_ms = 0;
  json_object* usage = nullptr;
  const char* door = nullptr;
  audit_text route;     ///< after "door", when present
  bool stream = false;  ///< with first_byte_ms (when >= 0) and cancelled
  std::int64_t first_byte_ms = -1;
  bool cancelled = false;
  json_object* peer = nullptr;
};
/// The record's line, newline included, into `out` (replacing what it held): the text that
/// json-c's spaced style gives for an object of these members in this order, except that each
/// byte not part of a well-formed UTF-8 sequence, in any member, is written as U+FFFD, so that
/// the line is always valid UTF-8 JSON. False when out of memory.
bool format_audit_line(const audit_fields& f, json_text& out);

/// The 36-character version-4 UUID text of 16 random bytes (version and variant bits set).
/// Null when the allocation fails.
c_buf format_request_id(const unsigned char random_bytes[16]);
/// Result of joining the message contents.
struct joined_prompt {
  bool present = false;  ///< false: no usable "messages" array, or the allocation failed
  c_text text;           ///< NUL bytes of the contents included
};
/// Joins the string "content" members of `messages` with "\n" after each one not found in the
/// array's last element. With `text_parts` (the HTTP door), a "content" array of parts counts
/// too when it has text parts ({"type": "text", "text": ...}): their texts joined with "\n".
/// Absent unless `messages` is an array.
joined_prompt join_prompt(const json_object* messages, bool text_parts = false);
/// {"token_in": .., "token_out": ..} from a response body by the provider family, or null.
json_ptr usage_from_response(provider_family family, const char* body);
/// The same from the parsed response `doc` (borrowed), for a caller that has parsed it anyway.
json_ptr usage_from_document(provider_family family, json_object* doc);
/// {"token_in": token_in, "token_out": token_out}; null when a value is null or out of memory.
json_ptr usage_object(json_ptr token_in, json_ptr token_out);
/// "YYYY-MM-DDTHH:MM:SS.mmmZ" (24 characters) into `out`; false when the time cannot be
/// broken down.
bool format_timestamp(const timeval& tv, char out[32]);
/// Milliseconds from `start` to `now`, truncated toward zero.
std::int64_t latency_ms(const timeval& start, const timeval& now);

#endif  // DUVUZO_AUDIT_AUDIT_H
