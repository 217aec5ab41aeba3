// The HTTP door on a client connection: reading the request, running its plan through the
// transfer engine, and writing the response. One request per connection; every response
// closes it.
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>
#include <string>
#include <vector>

#include "audit/audit.h"
#include "client/client.h"
#include "daemon/daemon.h"
#include "http/http.h"
#include "http/relay.h"
#include "http/stream.h"
#include "keys/keys.h"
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
  std::unique_ptr<anthropic_stream_translator> translator;
  std::string output;  ///< the events one write passes on, its buffer kept
  /// The provider's headers passed on to the client ("Name: value\r\n" lines).
  std::string provider_headers;
  // The first bytes of a connection that may_be_http_start let in, until they are classified.
  bool classifying = false;
  std::string start;
  // Lingering after an early answer: the rest of the request is read and dropped.
  bool lingering = false;
  std::size_t lingered_bytes = 0;
};

namespace {

http_exchange& exchange_of(const client_conn* c) { return static_cast<http_exchange&>(*c->state); }

constexpr const char* json_type = "application/json";

// -- lingering close ------------------------------------------------------------------------

// The answer to a request that was not read to its end is all out: the sending side is shut,
// and what the client still sends is read and dropped (for a bounded time and amount), so
// that closing with unread bytes does not reset the connection before the client has read
// the answer. False when that cannot be done: the caller closes at once. The timer closes it
// after linger_time_ms (in place of the request's own deadline).
bool start_lingering(client_conn* c) {
  if (shutdown(c->fd, SHUT_WR) != 0 || !watch_client(c, EPOLLIN)) return false;
  exchange_of(c).lingering = true;
  set_deadline(c, linger_deadline, monotonic_ms() + linger_time_ms);
  return true;
}

// Reads and drops what a lingering client sends; closes at its end, on an error, or past
// max_linger_bytes.
void drain_lingering(client_conn* c) {
  http_exchange& x = exchange_of(c);
  char buf[first_read_size];
  for (int reads = 0; reads < 64; ++reads) {  // then other clients get their turn
    const ssize_t n = read(c->fd, buf, sizeof buf);
    if (n < 0 && errno == EAGAIN) return;
    x.lingered_bytes += n > 0 ? static_cast<std::size_t>(n) : 0;
    if (n <= 0 || x.lingered_bytes >= max_linger_bytes) {
      retire_conn(c);
      return;
    }
  }
}

// Queues `response` for the client and sends what the socket takes; the connection closes
// once it is all out (or cannot be sent). The answer to HEAD has no body. A request not read
// to its end (an early error) lingers once its answer is out in one write.
void respond(client_conn* c, std::string response) {
  const http_request_reader& r = exchange_of(c).reader;
  const std::size_t head_end = response.find("\r\n\r\n");
  if (r.method() == "HEAD" && head_end != std::string::npos) response.resize(head_end + 4);
  if (debug_enabled) {
    std::fprintf(stderr, "[DEBUG HTTP RESPONSE for fd=%d]:\n%s\n\n", c->fd, response.c_str());
  }
  c->reply_buf = copy_text(response);
  if (!c->reply_buf) {
    retire_conn(c);
    return;
  }
  c->reply_len = response.size();
  c->reply_sent = 0;
  if (!flush_reply(c)) return;
  const bool early = !r.complete();
  if (early && c->reply_sent == c->reply_len && start_lingering(c)) return;
  retire_conn(c);
}

void respond_error(client_conn* c, const http_error& e) {
  std::string extra;
  if (e.status == 405) {
    extra = exchange_of(c).reader.path().starts_with("/v1/models") ? "Allow: GET\r\n"
                                                                   : "Allow: POST\r\n";
  }
  respond(c, http_response(e.status, json_type, error_body(e), extra));
}

void respond_json(client_conn* c, int status, json_object* value,
                  std::string_view extra_headers = {}) {
  const char* text = json_object_to_json_string_ext(
      value, JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE);
  if (text == nullptr) {
    retire_conn(c);
    return;
  }
  respond(c, http_response(status, json_type, text, extra_headers));
}

// The request in debug mode, with the values of credential headers masked.
void dump_request(const client_conn* c) {
  const http_request_reader& r = exchange_of(c).reader;
  std::string text(r.method());
  text += ' ';
  text += r.path();
  if (!r.query().empty()) {
    text += '?';
    text += r.query();
  }
  text += '\n';
  for (const auto& [name, value] : r.headers()) {
    const bool secret = is_credential_header(name);
    text += name + ": " + (secret ? std::string(token_mask) : value) + "\n";
  }
  std::fprintf(stderr, "[DEBUG INCOMING HTTP REQUEST from client fd=%d]:\n%s\n%.*s\n\n", c->fd,
               text.c_str(), static_cast<int>(r.body().size()), r.body().data());
}

// The provider request of `t` for `row`: the Bearer value of the request, else the stored
// key; `body` (a listing: a GET); the request's own time limit. False when out of memory.
bool prepare(client_conn* c, transfer& t, const provider_entry& row, c_buf body,
             request_kind kind) {
  const http_plan& plan = exchange_of(c).plan;
  c_buf key = choose_provider_key(row, plan.key, c->fd);
  return prepare_provider_request(t, row, key.get(), std::move(body), kind, plan.timeout_ms);
}

// The audit fields of a chat: the client's body, with the model the provider was asked for.
void capture_chat_audit(client_conn* c) {
  // The body as the planner parsed it; the model member is set again because a translated
  // request keeps the client's.
  http_exchange& x = exchange_of(c);
  json_object* request = x.plan.request.get();
  if (request == nullptr) return;
  json_add(request, "model", json_ptr(json_object_new_string(x.plan.model.c_str())));
  capture_audit_fields(c->audit, x.plan.provider, request, true);
}

// -- streamed chats -----------------------------------------------------------------------

// The head of a streamed answer, with the provider's passed headers.
std::string stream_head(const http_exchange& x) {
  return "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n"
         "Connection: close\r\n" +
         x.provider_headers + "\r\n";
}

// The provider's headers that clients act on, from the last response of `easy`.
void collect_provider_headers(http_exchange& x, CURL* easy) {
  std::string& out = x.provider_headers;
  out.clear();
  if (easy == nullptr) return;
  curl_header* h = nullptr;
  while ((h = curl_easy_nextheader(easy, CURLH_HEADER, -1, h)) != nullptr) {
    append_passed_header(out, h->name, h->value);
  }
}

std::size_t unsent(const client_conn* c) { return c->reply_len - c->reply_sent; }

// Queues `text` for the client and writes what the socket takes now. False when the client
// is gone (noted in the exchange) or the output cannot be queued: the exchange ends.
bool send_stream(client_conn* c, std::string_view text) {
  if (!append_reply(c, text.data(), text.size())) return false;
  // With more output to come, a finished flush is a failed write (EPIPE, ECONNRESET): the
  // client shut its reading side or closed without a hang-up being seen first.
  if (!flush_reply(c)) return true;
  exchange_of(c).client_gone = true;
  return false;
}

const stream_summary& summary_of(const http_exchange& x) {
  return x.translator ? x.translator->summary() : x.relay.summary();
}

// The time from the request to the first text of the answer, once.
void note_first_text(client_conn* c) {
  if (c->audit.first_byte_ms >= 0) return;
  timeval now{};
  gettimeofday(&now, nullptr);
  c->audit.first_byte_ms = latency_ms(c->audit.started_at, now);
}

// The body bytes of a streamed chat. Events go to the client as they come; a provider that
// refuses the request (a status other than 2xx) has its body held for the ordinary error
// response. With more than max_stream_backlog unsent, the transfer is paused: the bytes come
// again once the loop resumes it (CURL_WRITEFUNC_PAUSE consumes nothing).
std::size_t take_stream_bytes(transfer& t, const char* data, std::size_t n) {
  auto* c = static_cast<client_conn*>(t.owner);
  if (c->retired) return 0;
  http_exchange& x = exchange_of(c);
  try {
    if (!x.status_seen) {
      long code = 0;
      curl_easy_getinfo(t.easy.get(), CURLINFO_RESPONSE_CODE, &code);
      x.status = code;
      x.status_seen = true;
      if (code >= 200 && code < 300) {
        c->reply_more = true;
        x.stream_started = true;
        collect_provider_headers(x, t.easy.get());
        if (!send_stream(c, stream_head(x))) return 0;
      }
    }
    if (!x.stream_started) {
      t.response.limit = max_error_body_bytes;
      return write_callback(const_cast<char*>(data), 1, n, &t.response);
    }
    if (unsent(c) > max_stream_backlog) {
      x.paused = true;
      pause_idle_limit(&t);
      return CURL_WRITEFUNC_PAUSE;
    }
    const std::string_view bytes(data, n);
    std::string& out = x.output;
    out.clear();
    const bool had_text = summary_of(x).first_text_seen;
    if (x.translator) {
      x.translator->feed(bytes, out);
    } else {
      x.relay.feed(bytes, out);  // whole events, as they came
    }
    if (!out.empty() && !send_stream(c, out)) return 0;
    if (!had_text && summary_of(x).first_text_seen) note_first_text(c);
    // The answer's text is held for the audit line: past the limit of an answer, the stream
    // ends.
    if (summary_of(x).text.size() > max_answer_bytes) {
      t.response.exceeded = max_answer_bytes;
      return 0;
    }
    return x.relay.broken() ? 0 : n;
  } catch (const std::bad_alloc&) {
    return 0;  // the transfer fails; the client is answered from what is left
  }
}

// The audit line of a streamed chat, once: the text so far, usage when the provider sent it.
void audit_stream(client_conn* c, http_exchange& x, long status) {
  if (!log_enabled || x.audited) return;
  x.audited = true;
  const stream_summary& sum = summary_of(x);
  if (sum.has_usage) {
    json_ptr usage = usage_object(json_ptr(json_object_new_int64(sum.prompt_tokens)),
                                  json_ptr(json_object_new_int64(sum.completion_tokens)));
    if (usage) c->audit.usage = std::move(usage);
  }
  emit_audit_record(c, c->audit, sum.text.c_str(), status);
}

extern const transfer_sink exchange_sink;

// A new transfer of the exchange, its request prepared for `row`; null when out of memory.
bool new_transfer(client_conn* c, const provider_entry& row, c_buf body, request_kind kind) {
  http_exchange& x = exchange_of(c);
  x.xfer.reset(new (std::nothrow) transfer(exchange_sink, c));
  if (!x.xfer) return false;
  x.xfer->client_fd = c->fd;
  return prepare(c, *x.xfer, row, std::move(body), kind);
}

void start_chat(client_conn* c) {
  http_exchange& x = exchange_of(c);
  const http_plan& plan = x.plan;
  c->provider = plan.provider;
  c->audit.door = "http";
  if (log_enabled) capture_chat_audit(c);
  x.plan.request.reset();  // not needed during the transfer
  if (!new_transfer(c, *plan.provider, copy_text(plan.body), request_kind::chat)) {
    retire_conn(c);
    return;
  }
  if (plan.stream) {
    x.xfer->streamed = true;
    c->audit.stream = true;
    if (plan.provider->family == provider_family::anthropic) {
      x.translator.reset(new (std::nothrow) anthropic_stream_translator(
          plan.model, static_cast<long>(time(nullptr)), plan.include_usage));
      if (!x.translator) {
        retire_conn(c);
        return;
      }
      x.translator->keep_text(log_enabled);
    } else {
      // The own service's stream has no [DONE] to wait for.
      x.relay = stream_relay({.close_with_error = true,
                              .expects_done = plan.provider->family != provider_family::own,
                              .keep_text = log_enabled != 0});
    }
  }
  if (!start_transfer(x.xfer.get(), plan.provider->chat_url)) retire_conn(c);
}

// The built-in list of the own service, as OpenAI model objects.
bool add_builtin_models(json_ptr& list) {
  json_ptr builtin = hardcoded_model_list();
  return builtin &&
         add_models_to_list(list, own_service_name, json_member(builtin.get(), "models"));
}

void finish_models_listing(client_conn* c) {
  http_exchange& x = exchange_of(c);
  if (x.errors && json_object_array_length(x.errors.get()) > 0) {
    json_add(x.models.get(), "errors", std::move(x.errors));
  }
  respond_json(c, 200, x.models.get());
}

// Takes `part` off its listing's count, noting `why` when it brought no models, and answers
// the listing once no part is left.
void settle_part(listing_part& part, const std::string* why) {
  http_exchange& x = *part.listing;
  if (why != nullptr) {
    if (!x.errors) x.errors.reset(json_object_new_array());
    json_ptr entry(json_object_new_object());
    if (x.errors && entry) {
      json_add(entry.get(), "provider", json_ptr(json_object_new_string(part.row->name)));
      json_add(entry.get(), "message", json_ptr(json_object_new_string(why->c_str())));
      if (json_object_array_add(x.errors.get(), entry.get()) == 0) entry.release();
    }
  }
  if (--x.parts_pending == 0) finish_models_listing(x.conn);
}

// One provider's part of a model listing: a transfer of the listing's exchange, whose answer
// is merged into the listing. False when out of memory.
bool start_models_part(client_conn* c, const provider_entry& row) {
  http_exchange& x = exchange_of(c);
  std::unique_ptr<listing_part> part(new (std::nothrow) listing_part(&x, row));
  if (!part) return false;
  listing_part& p = *part;
  x.parts.push_back(std::move(part));
  ++x.parts_pending;
  // Every part keeps the request's limit.
  if (!prepare(c, p.xfer, row, nullptr, request_kind::model_list) ||
      !start_transfer(&p.xfer, row.models_url)) {
    // Its listing counts it as failed instead of waiting for it.
    const std::string why = "the transfer could not be started";
    settle_part(p, &why);
  }
  return true;
}

// Every provider the daemon can ask without a client's key: the own service's built-in list,
// the local servers, and every row with a stored key. A Bearer key is never sent to them.
void start_models_all(client_conn* c) {
  http_exchange& x = exchange_of(c);
  if (!add_builtin_models(x.models)) {
    retire_conn(c);
    return;
  }
  // The client's key is never sent to the rows of a whole listing.
  explicit_bzero(x.plan.key.data(), x.plan.key.size());
  x.plan.key.clear();
  // Held while the parts start, so that one that ends at once cannot answer the listing
  // before the others are under way.
  x.parts_pending = 1;
  for (const provider_entry* row = provider_table; row->name != nullptr; ++row) {
    if (row->models_url == nullptr) continue;
    const bool local = std::strncmp(row->models_url, "http://localhost", 16) == 0;
    if (!local && !read_stored_key(row->name).found) continue;
    if (!start_models_part(c, *row)) {
      retire_conn(c);
      return;
    }
  }
  if (--x.parts_pending == 0) finish_models_listing(c);
}

// The answer of a listing of one row: the list, or for GET /v1/models/ID the model object
// with that id (404 when the list has none).
void answer_listing(client_conn* c, json_object* list) {
  const http_plan& plan = exchange_of(c).plan;
  if (plan.action != http_action::model_get) {
    respond_json(c, 200, list);
    return;
  }
  if (json_object* model = find_model_in_list(list, plan.model)) {
    respond_json(c, 200, model);
    return;
  }
  respond_error(c, {404, "the provider lists no model \"" + plan.model + "\"",
                    "invalid_request_error", "model_not_found"});
}

void start_models_one(client_conn* c) {
  const provider_entry& row = *exchange_of(c).plan.provider;
  if (row.models_url == nullptr) {
    json_ptr list;
    if (!add_builtin_models(list)) {
      retire_conn(c);
      return;
    }
    answer_listing(c, list.get());
    return;
  }
  c->provider = &row;
  if (!new_transfer(c, row, nullptr, request_kind::model_list) ||
      !start_transfer(exchange_of(c).xfer.get(), row.models_url)) {
    retire_conn(c);
  }
}

void run_plan(client_conn* c) {
  exchange_of(c).plan = plan_http_request(exchange_of(c).reader);
  const http_plan& plan = exchange_of(c).plan;
  if (plan.error.status != 0) {
    respond_error(c, plan.error);
    return;
  }
  switch (plan.action) {
    case http_action::chat:
      start_chat(c);
      break;
    case http_action::models_one:
    case http_action::model_get:
      start_models_one(c);
      break;
    case http_action::options:
      respond(c, http_response(200, {}, {}, "Allow: GET, POST\r\n"));
      break;
    case http_action::models_all:
      start_models_all(c);
      break;
  }
}

void feed_request(client_conn* c, const char* data, std::size_t n) {
  http_request_reader& r = exchange_of(c).reader;
  r.feed(data, n);
  if (r.error().status != 0) {
    respond_error(c, r.error());
    return;
  }
  if (r.wants_continue()) {
    // A client that waits for the go-ahead learns at once what its headers already decide.
    const http_error e = http_head_error(r);
    if (e.status != 0) {
      respond_error(c, e);
      return;
    }
    // curl asks before sending a large body; the answer is small enough for one write.
    static const char cont[] = "HTTP/1.1 100 Continue\r\n\r\n";
    if (write(c->fd, cont, sizeof cont - 1) < 0 && errno != EAGAIN) {
      retire_conn(c);
      return;
    }
    r.continue_sent();
  }
  if (!r.complete()) return;
  note_request_complete(c);
  // Nothing more is read; error and hang-up are still reported for the empty set.
  if (!watch_client(c, 0)) {
    retire_conn(c);
    return;
  }
  if (debug_enabled) dump_request(c);
  run_plan(c);
}

// The failure of a transfer: 504 for a time limit, else 502 with libcurl's text.
http_error transfer_error(const transfer& t, int result) {
  http_error e;
  const bool timed_out = result == CURLE_OPERATION_TIMEDOUT;
  e.status = timed_out ? 504 : 502;
  e.type = "api_error";
  e.code = timed_out ? "provider_timeout" : "provider_unreachable";
  e.message =
      t.error_buf[0] != '\0' ? t.error_buf : curl_easy_strerror(static_cast<CURLcode>(result));
  return e;
}

const char* body_of(const transfer& t) { return t.response.data ? t.response.data.get() : ""; }

// The end of a streamed chat whose events have started: the closing events (an error event
// and [DONE] when it failed or was cut short), then the connection closes once all is out.
void finish_stream(client_conn* c, int result) {
  http_exchange& x = exchange_of(c);
  if (x.client_gone) {  // the transfer stopped because its client left
    c->audit.cancelled = true;
    audit_stream(c, x, x.status);
    retire_conn(c);
    return;
  }
  std::string tail;
  if (result != CURLE_OK) {
    const http_error e = transfer_error(*x.xfer, result);
    if (x.translator) {
      x.translator->break_off(e.message, tail);
    } else {
      x.relay.finish(false, e.message, tail);
    }
  } else if (x.translator) {
    x.translator->finish(tail);
  } else {
    x.relay.finish(true, {}, tail);
  }
  c->reply_more = false;
  x.ended = true;
  const bool queued = append_reply(c, tail.data(), tail.size());
  // With output still waiting for a slow reader, the audit line waits too: the client may
  // yet leave before the end (the exchange's destructor writes it when the connection closes).
  if (queued && !flush_reply(c)) return;
  // A last write that failed: the client left before the end.
  if (queued && c->reply_sent < c->reply_len) c->audit.cancelled = true;
  audit_stream(c, x, x.status);
  retire_conn(c);
}

void finish_chat(client_conn* c, int result) {
  http_exchange& x = exchange_of(c);
  const transfer& t = *x.xfer;
  if (x.stream_started) {
    finish_stream(c, result);
    return;
  }
  if (c->audit.stream && result == CURLE_OK && x.status >= 200 && x.status < 300) {
    // A stream that brought no byte: the head, then the closing events.
    c->reply_more = true;
    x.stream_started = true;
    if (!send_stream(c, stream_head(x))) {
      retire_conn(c);
      return;
    }
    finish_stream(c, result);
    return;
  }
  if (result != CURLE_OK) {
    const http_error e = transfer_error(t, result);
    if (log_enabled) {
      x.audited = true;
      char message[message_buffer_size];
      format_failure_message(e.message.c_str(), message);
      emit_audit_record(c, c->audit, message, c->audit_status);
    }
    respond_error(c, e);
    return;
  }
  const std::string_view body(body_of(t), t.response.length);
  if (log_enabled) {
    x.audited = true;
    answer_text answer = extract_answer_text(*c->provider, body_of(t), true);
    c->audit.usage = std::move(answer.usage);
    emit_audit_record(c, c->audit, answer.text.get(), x.status);
  }
  if (c->provider->family != provider_family::anthropic) {
    // Passed through: the provider's status, content type and body, unchanged.
    const std::string type = x.content_type.empty() ? json_type : x.content_type;
    respond(c, http_response(static_cast<int>(x.status), type, body, x.provider_headers));
    return;
  }
  if (x.status >= 200 && x.status < 300) {
    json_ptr completion = openai_completion_from_anthropic(body, static_cast<long>(time(nullptr)));
    if (completion) {
      respond_json(c, 200, completion.get(), x.provider_headers);
      return;
    }
    http_error e{502, "the provider's answer is not a messages answer", "api_error",
                 "bad_provider_answer"};
    respond_error(c, e);
    return;
  }
  json_ptr error = openai_error_from_provider(body, static_cast<int>(x.status));
  if (!error) {
    retire_conn(c);
    return;
  }
  respond_json(c, static_cast<int>(x.status), error.get(), x.provider_headers);
}

// The models of a finished listing transfer `t` of `row` (provider status `status`), as
// OpenAI model objects in `list`; false with `why` set when the provider did not give a list.
bool collect_models(const transfer& t, const provider_entry& row, long status, int result,
                    json_ptr& list, std::string& why) {
  if (result != CURLE_OK) {
    why = transfer_error(t, result).message;
    return false;
  }
  if (status < 200 || status >= 300) {
    why = "the provider answered with status " + std::to_string(status);
    return false;
  }
  model_names names = collect_model_names(row, body_of(t));
  if (!names.parsed || !names.reply) {
    why = "the provider's answer is not a model list";
    return false;
  }
  return add_models_to_list(list, row.name, json_member(names.reply.get(), "models"));
}

void finish_models_one(client_conn* c, int result) {
  http_exchange& x = exchange_of(c);
  const transfer& t = *x.xfer;
  json_ptr list;
  std::string why;
  if (collect_models(t, *c->provider, x.status, result, list, why)) {
    answer_listing(c, list.get());
    return;
  }
  if (result == CURLE_OK && (x.status < 200 || x.status >= 300)) {
    // The provider's own refusal (a wrong key, for one), with its status.
    json_ptr error =
        openai_error_from_provider({body_of(t), t.response.length}, static_cast<int>(x.status));
    if (error) {
      respond_json(c, static_cast<int>(x.status), error.get());
      return;
    }
  }
  http_error e = result != CURLE_OK ? transfer_error(t, result)
                                    : http_error{502, why, "api_error", "bad_provider_answer"};
  respond_error(c, e);
}

// An HTTP/2 client with prior knowledge: the server's preface (empty SETTINGS), its first
// stream reset and the connection ended (GOAWAY), both with HTTP_1_1_REQUIRED, which tells it
// to ask again over HTTP/1.1 (curl does).
std::string http2_refusal() {
  static constexpr std::string_view why = "this socket speaks HTTP/1.1 only";
  static constexpr char frames[] = {
      0,    0,   0,
      0x04, 0,   0,
      0,    0,   0,  // SETTINGS, no parameters
      0,    0,   4,
      0x03, 0,   0,
      0,    0,   1,
      0,    0,   0,
      0x0d,  // RST_STREAM 1, HTTP_1_1_REQUIRED
      0,    0,   static_cast<char>(8 + why.size()),
      0x07, 0,   0,
      0,    0,   0,  // GOAWAY
      0,    0,   0,
      1,    0,   0,
      0,    0x0d};  // last stream 1, HTTP_1_1_REQUIRED; then the debug text
  std::string out(frames, sizeof frames);
  out += why;
  return out;
}

// Gathers the first bytes of a connection that may_be_http_start let in, until they show
// what they are.
void feed_start(client_conn* c, const char* data, std::size_t n) {
  http_exchange& x = exchange_of(c);
  x.start.append(data, n);
  switch (classify_request_start(x.start)) {
    case request_start::need_more:
      return;
    case request_start::http: {
      const std::string bytes = std::move(x.start);
      x.classifying = false;
      feed_request(c, bytes.data(), bytes.size());
      return;
    }
    case request_start::unknown_method: {
      x.classifying = false;
      const std::string method = x.start.substr(0, x.start.find(' '));
      respond_error(c, {501,
                        "method \"" + method +
                            "\" is not implemented (methods are case-sensitive: the door serves "
                            "POST /v1/chat/completions and GET /v1/models)",
                        "invalid_request_error", "method_not_implemented"});
      return;
    }
    case request_start::http2_preface:
      x.classifying = false;
      respond(c, http2_refusal());
      return;
    case request_start::not_http:
      retire_conn(c);  // as a frame with an impossible length
      return;
  }
}

// -- the door's seams: the connection, the transfers ---------------------------------------

void on_http_readable(client_conn* c) {
  if (exchange_of(c).lingering) {
    drain_lingering(c);
    return;
  }
  char buf[first_read_size];
  const ssize_t n = read(c->fd, buf, sizeof buf);
  wipe_on_exit wipe{buf, n > 0 ? static_cast<std::size_t>(n) : 0};  // may hold the key
  if (n < 0 && errno == EAGAIN) return;
  if (n <= 0) {  // gone before its request was complete
    retire_conn(c);
    return;
  }
  try {
    if (exchange_of(c).classifying) {
      feed_start(c, buf, static_cast<std::size_t>(n));
    } else {
      feed_request(c, buf, static_cast<std::size_t>(n));
    }
  } catch (const std::bad_alloc&) {
    retire_conn(c);
  }
}

// Resumes the paused transfer of a streaming client once its unsent output has drained.
void on_http_drained(client_conn* c) {
  http_exchange& x = exchange_of(c);
  if (!x.paused || !x.xfer || !x.xfer->easy) return;
  if (unsent(c) > max_stream_backlog / 2) return;
  x.paused = false;
  resume_transfer(x.xfer.get());
}

const door_ops http_door = {on_http_readable, on_http_drained};

// What the provider answered with, read while the transfer's handle still exists: status,
// content type and the headers passed on; for the audit line of a chat that failed or was
// streamed, the status and the token counts of what came.
void exchange_transfer_ended(transfer& t, CURL* easy, CURLcode result) {
  auto* c = static_cast<client_conn*>(t.owner);
  http_exchange& x = exchange_of(c);
  long code = 0;
  char* type = nullptr;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
  curl_easy_getinfo(easy, CURLINFO_CONTENT_TYPE, &type);
  const bool chat = x.plan.action == http_action::chat;
  if (log_enabled) {
    c->audit_status = code;
    // A chat whose answer text is parsed later (finish_chat) takes its counts from that parse.
    const bool answer_parsed_later = result == CURLE_OK && !c->audit.stream;
    if (chat && !answer_parsed_later) {
      c->audit.usage = usage_from_response(c->provider->family, t.response.data.get());
    }
  }
  x.status = code;
  try {
    x.content_type = type != nullptr ? type : "";
    if (chat) collect_provider_headers(x, easy);
  } catch (const std::bad_alloc&) {
    x.content_type.clear();
    x.provider_headers.clear();
  }
}

void exchange_transfer_done(transfer& t, CURLcode result) {
  auto* c = static_cast<client_conn*>(t.owner);
  if (debug_enabled) {
    std::fprintf(stderr, "[DEBUG PROVIDER RESPONSE for fd=%d (%s)]:\n%s\n\n", c->fd,
                 c->provider->name, body_of(t));
  }
  try {
    if (exchange_of(c).plan.action == http_action::chat) {
      finish_chat(c, result);
    } else {
      finish_models_one(c, result);
    }
  } catch (const std::bad_alloc&) {
    retire_conn(c);
  }
}

bool exchange_transfer_abandoned(const transfer& t) {
  return static_cast<const client_conn*>(t.owner)->retired;
}

const transfer_sink exchange_sink = {exchange_transfer_ended, exchange_transfer_done,
                                     take_stream_bytes, exchange_transfer_abandoned};

// A part of a listing: its status; its models merged into the listing when it ends.
void part_transfer_ended(transfer& t, CURL* easy, CURLcode) {
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &static_cast<listing_part*>(t.owner)->status);
}

void part_transfer_done(transfer& t, CURLcode result) {
  listing_part& part = *static_cast<listing_part*>(t.owner);
  if (debug_enabled) {
    std::fprintf(stderr, "[DEBUG PROVIDER RESPONSE for fd=-1 (%s)]:\n%s\n\n", part.row->name,
                 body_of(t));
  }
  try {
    std::string why;
    const bool ok = collect_models(t, *part.row, part.status, result, part.listing->models, why);
    settle_part(part, ok ? nullptr : &why);
  } catch (const std::bad_alloc&) {
    retire_conn(part.listing->conn);
  }
}

bool part_transfer_abandoned(const transfer& t) {
  return static_cast<const listing_part*>(t.owner)->listing->conn->retired;
}

const transfer_sink part_sink = {part_transfer_ended, part_transfer_done, nullptr,
                                 part_transfer_abandoned};

}  // namespace

listing_part::listing_part(http_exchange* x, const provider_entry& r)
    : listing(x), row(&r), xfer(part_sink, this) {}

http_exchange::~http_exchange() {
  if (conn->audit.stream && !audited) {
    // The client left in the middle of a streamed answer, or before the end of it was
    // written: what came so far is recorded, so that no billed request goes unrecorded. A
    // stream whose last bytes went out is recorded here too, as complete.
    conn->audit.cancelled = !ended || conn->reply_sent < conn->reply_len;
    audit_stream(conn, *this, status);
  }
  explicit_bzero(plan.key.data(), plan.key.size());
}

void start_http_door(client_conn* c, const char* bytes, std::size_t n) {
  c->door = &http_door;
  c->state.reset(new (std::nothrow) http_exchange(c));
  if (!c->state) {
    retire_conn(c);
    return;
  }
  try {
    if (is_http_start(reinterpret_cast<const unsigned char*>(bytes))) {
      feed_request(c, bytes, n);
    } else {
      exchange_of(c).classifying = true;
      feed_start(c, bytes, n);
    }
  } catch (const std::bad_alloc&) {
    retire_conn(c);
  }
}
