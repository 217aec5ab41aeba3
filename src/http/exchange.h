// The HTTP door's private parts, shared by the files that serve it: the exchange record of a
// connection and the functions one job of the door offers another.
#ifndef DUVUZO_HTTP_EXCHANGE_H
#define DUVUZO_HTTP_EXCHANGE_H

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "audit/answer_usage.h"
#include "client/client.h"
#include "http/http.h"
#include "http/messages.h"
#include "http/relay.h"
#include "http/stream.h"
#include "routing/routing.h"
#include "transfer/transfer.h"

struct http_exchange;

/// One row's part of a model listing over several providers: its own transfer, whose answer
/// is merged into the listing.
struct listing_part {
  listing_part(http_exchange* x, const provider_entry& r);
  http_exchange* listing;
  const provider_entry* row;
  long status = 0;  ///< the provider's status
  transfer xfer;
};

/// The HTTP door's state of one connection.
struct http_exchange final : door_state {
  explicit http_exchange(client_conn* c) : conn(c) {}
  /// A stream not yet recorded is recorded (the client left before its end was written), and
  /// the transfers end.
  ~http_exchange() override;

  client_conn* conn;
  http_request_reader reader;
  http_plan plan;
  long status = 0;                 ///< the provider's status
  std::string content_type;        ///< the provider's content type
  std::unique_ptr<transfer> xfer;  ///< the provider transfer of a chat or of one row's list
  // A model listing over several providers: one transfer per row.
  std::vector<std::unique_ptr<listing_part>> parts;
  int parts_pending = 0;
  json_ptr models;  ///< the list built so far
  json_ptr errors;  ///< [{"provider", "message"}] of the parts that failed
  // A streamed chat: the events go to the client as they come.
  bool status_seen = false;     ///< the provider's status is known (first body bytes)
  bool stream_started = false;  ///< the 200 head went out; events follow
  bool paused = false;          ///< the transfer waits for the client to catch up
  bool audited = false;         ///< the audit line is written
  bool client_gone = false;     ///< a write to the client failed: it has left
  bool ended = false;           ///< the provider's stream is over; the rest is being written
  stream_relay relay;           ///< the provider's events passed on whole (OpenAI-style rows)
  /// A translated stream: a translated family's events, or Messages events for the Messages
  /// routes' OpenAI-compatible rows.
  std::unique_ptr<chat_stream_translator> translator;
  /// The answer goes back with the provider's own content type (the Messages routes'
  /// anthropic row), a stream's too.
  bool passed_through = false;
  std::string output;  ///< the events one write passes on, its buffer kept
  /// The provider's headers passed on to the client ("Name: value\r\n" lines).
  std::string provider_headers;
  // A request passed through to a provider's own API (http/api_door.cc).
  sse_framer framer;  ///< an event-stream answer, relayed whole events at a time
  std::unique_ptr<answer_stream_account> account;  ///< that stream read for the audit line
  // The first bytes of a connection that may_be_http_start let in, until they are classified.
  bool classifying = false;
  bool http_only = false;  ///< its listener offers only this door: a whole request line first
  std::string start;
  // Lingering after an early answer: the rest of the request is read and dropped.
  bool lingering = false;
  /// Bytes came after the end of the request in the same read (a client that pipelines): the
  /// connection closes after the answer rather than lose them.
  bool surplus = false;
  /// The answer keeps the connection open (HTTP keep-alive on a TCP listener): once it is all
  /// out, the connection is renewed for the next request.
  bool kept = false;
  std::size_t lingered_bytes = 0;
};

namespace httpx {

inline http_exchange& exchange_of(const client_conn* c) {
  return static_cast<http_exchange&>(*c->state);
}
/// The provider's status `code`: the exchange answers with it, and its audit line records it.
inline void note_provider_status(http_exchange& x, long code) {
  x.status = code;
  x.conn->audit.status = code;
}
inline constexpr const char* json_type = "application/json";

/// What serves one action of the door's routes: the function that starts it, and the one that
/// answers its finished transfer (`result` is libcurl's).
struct route_handler {
  void (*start)(client_conn* c);
  void (*finish)(client_conn* c, int result);
};
/// http/routes.cc
const route_handler& handler_for(http_action action);

// http/exchange.cc
/// Queues `response` for the client and sends what the socket takes; the connection closes
/// once it is all out (or cannot be sent), unless the client on a TCP listener may send another
/// request (keep-alive): the connection is then renewed for it. The answer to HEAD has no body.
/// A request not read to its end (an early error) lingers once its answer is out in one write.
void respond(client_conn* c, std::string response);
/// The door's own error `e`: OpenAI's error object, or Anthropic's on the Messages routes'
/// paths; a 405 names the allowed methods.
void respond_error(client_conn* c, const http_error& e);
void respond_json(client_conn* c, int status, json_object* value,
                  std::string_view extra_headers = {});
/// The provider request of `t` for `row`: the Bearer value of the request, else the stored
/// key; `body` (a listing: a GET); the request's own time limit. False when out of memory.
bool prepare(client_conn* c, transfer& t, const provider_entry& row, c_buf body, request_kind kind);
/// A new transfer of the exchange, its request prepared for `row`; null when out of memory.
bool new_transfer(client_conn* c, const provider_entry& row, c_buf body, request_kind kind);
/// The exchange's transfer (x.xfer), made with nothing prepared; null when out of memory.
transfer* add_transfer(client_conn* c);
/// The failure of a transfer: 504 for a time limit, else 502 with libcurl's text.
http_error transfer_error(const transfer& t, int result);
const char* body_of(const transfer& t);

// http/stream_door.cc
/// The head of a streamed answer, with the provider's passed headers.
std::string stream_head(const http_exchange& x);
/// The provider's headers that clients act on, from the last response of `easy` (null: none).
void collect_provider_headers(http_exchange& x, CURL* easy);
std::size_t unsent(const client_conn* c);
/// Queues `text` for the client and writes what the socket takes now. False when the client
/// is gone (noted in the exchange) or the output cannot be queued: the exchange ends.
bool send_stream(client_conn* c, std::string_view text);
/// The body bytes of a streamed chat. Events go to the client as they come; a provider that
/// refuses the request (a status other than 2xx) has its body held for the ordinary error
/// response. With more than max_stream_backlog unsent, the transfer is paused: the bytes come
/// again once the loop resumes it (CURL_WRITEFUNC_PAUSE consumes nothing).
std::size_t take_stream_bytes(transfer& t, const char* data, std::size_t n);
/// Notes the time to the first text of a streamed answer (the audit line's first_byte_ms), once.
void note_first_text(client_conn* c);
/// The audit line of a streamed chat, once: the text so far, usage when the provider sent it.
void audit_stream(client_conn* c, http_exchange& x);
/// The end of a streamed chat whose events have started: the closing events (an error event
/// and [DONE] when it failed or was cut short), then the connection closes once all is out.
void finish_stream(client_conn* c, int result);

// http/chat.cc
/// The audit fields of a chat or a Messages request: the client's body as the planner parsed
/// it, with the model the provider was asked for.
void capture_request_audit(client_conn* c);
void start_chat(client_conn* c);
void finish_chat(client_conn* c, int result);
/// What every route that relays a provider's answer does alike at the end of its transfer: a
/// stream that has begun (or a 2xx stream that brought no byte) is ended, a failed transfer is
/// answered with transfer_error (and recorded, except for counting tokens). True when `c` was
/// answered; false leaves a complete answer to the caller.
bool finish_unanswered(client_conn* c, int result);
/// The audit line of a complete answer (log mode): its text and token counts.
void audit_answer(client_conn* c);
/// The provider's answer passed through: its status, content type (JSON when it gave none),
/// passed headers and body, unchanged.
void respond_as_provider(client_conn* c);

// http/messages_door.cc
void start_messages(client_conn* c);
void finish_messages(client_conn* c, int result);

// http/api_door.cc
/// A request to a provider's own API (plan.api): the client's method, body and end-to-end
/// headers go on with the key of passthrough_key_header (a refused key: 400).
void start_api(client_conn* c);
/// The provider's answer as it came: status, content type, passed headers and body; an event
/// stream has been relayed as it came and just ends.
void finish_api(client_conn* c, int result);
/// The exchange of a request to a provider's own API closes: an audited request whose line is
/// not written yet (its client left) is recorded with what came.
void end_api_exchange(client_conn* c, http_exchange& x);

// http/models.cc
/// Every provider the daemon can ask without a client's key: the own service's built-in list,
/// the local servers, and every row with a stored key. A Bearer key is never sent to them.
void start_models_all(client_conn* c);
void start_models_one(client_conn* c);
void finish_models_one(client_conn* c, int result);
extern const transfer_sink part_sink;

}  // namespace httpx

#endif  // DUVUZO_HTTP_EXCHANGE_H
