// Audit records: in log mode, one JSON line on standard error per chat request whose
// transfer ended.
#ifndef DUVUZO_AUDIT_AUDIT_H
#define DUVUZO_AUDIT_AUDIT_H

#include <sys/time.h>

#include <cstdint>

#include "common/buf.h"
#include "common/json.h"
#include "common/json_text.h"

struct client_conn;
struct provider_entry;
enum class provider_family;

/// Opens /dev/urandom for the request identifiers, once; called at start-up in log mode. A
/// failure is not reported: identifiers are then left out until an open succeeds.
void open_random_source();
/// Records request id, start time, model and prompt of a chat request on `c` (log mode).
/// `request` is the parsed client request, "token" still present.
void capture_audit_fields(client_conn* c, json_object* request);
/// Takes the token counts from c->response into c->usage, or leaves it absent.
void extract_usage(client_conn* c);
/// Writes the record line for `c` with `response_text` (may be null) and `status`. Does nothing
/// outside log mode or for a null `c`.
void emit_audit_record(client_conn* c, const char* response_text, long status);

/// The members of one audit record; a null text or value is left out.
struct audit_fields {
  const char* timestamp = nullptr;
  const char* request_id = nullptr;
  const char* user = nullptr;
  const char* provider = nullptr;
  const char* model = nullptr;
  const char* prompt = nullptr;
  const char* response = nullptr;
  long status = 0;  ///< written as a 32-bit integer
  std::int64_t latency_ms = 0;
  json_object* usage = nullptr;
  const char* door = nullptr;
  bool stream = false;  ///< with first_byte_ms (when >= 0) and cancelled
  std::int64_t first_byte_ms = -1;
  bool cancelled = false;
  json_object* peer = nullptr;
};
/// The record's line, newline included, into `out` (replacing what it held): the text that
/// json-c's spaced style gives for an object of these members in this order. False when out of
/// memory.
bool format_audit_line(const audit_fields& f, json_text& out);

/// The 36-character version-4 UUID text of 16 random bytes (version and variant bits set).
/// Null when the allocation fails.
c_buf format_request_id(const unsigned char random_bytes[16]);
/// Result of joining the message contents.
struct joined_prompt {
  bool present = false;  ///< false: no usable "messages" array, or the allocation failed
  c_buf text;
};
/// Joins the string "content" members of `messages` with "\n" after each one not found in the
/// array's last element. Absent unless `messages` is an array.
joined_prompt join_prompt(const json_object* messages);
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
