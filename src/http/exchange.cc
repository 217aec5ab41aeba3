// The HTTP door on a connection: the HTTP/1.1 exchange (reading the request, 100-continue,
// the response, errors and the lingering close), and the seams to the connection and to the
// transfers. One request per connection on the UNIX socket, where every response closes it; on
// a TCP listener a whole answer keeps the connection for the client's next request.
#include "http/exchange.h"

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

#include "audit/audit.h"
#include "client/client.h"
#include "daemon/daemon.h"
#include "http/tcp_rules.h"
#include "keys/keys.h"
#include "routing/routing.h"
#include "transfer/transfer.h"

namespace httpx {

namespace {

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

}  // namespace

// Whether the answer to the request of `c` may keep the connection: on a TCP listener, where
// clients (SDKs, agents) hold connections for their next request, a request read whole, alone,
// from an HTTP/1.1 client that did not ask to close. The UNIX socket's answers close as ever.
bool may_keep_alive(const client_conn* c, const http_exchange& x) {
  return c->from != nullptr && c->from->tcp && !x.surplus && x.reader.keep_alive();
}

void respond(client_conn* c, std::string response) {
  http_exchange& x = exchange_of(c);
  const http_request_reader& r = x.reader;
  const std::size_t head_end = response.find("\r\n\r\n");
  if (r.method() == "HEAD" && head_end != std::string::npos) response.resize(head_end + 4);
  x.kept = may_keep_alive(c, x) && keep_alive_head(response, request_timeout_ms / 1000);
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
  // Kept, the output is not the end: the loop tells the door when it is all out (drained).
  c->reply_more = x.kept;
  if (!flush_reply(c)) {
    if (x.kept && c->reply_sent == c->reply_len) renew_conn(c);
    return;
  }
  const bool early = !r.complete();
  if (early && c->reply_sent == c->reply_len && start_lingering(c)) return;
  retire_conn(c);
}

void respond_error(client_conn* c, const http_error& e) {
  const std::string_view path = exchange_of(c).reader.path();
  std::string extra;
  if (e.status == 405) {
    std::string allowed;
    if (e.allow != nullptr) {
      allowed = e.allow;
    } else {
      match_route({}, path, allowed);
    }
    extra = "Allow: " + allowed + "\r\n";
  }
  if (answers_in_messages_shape(path)) {
    json_ptr error = anthropic_error_object(e.status, e.message);
    if (!error) {
      retire_conn(c);
      return;
    }
    respond_json(c, e.status, error.get(), extra);
    return;
  }
  respond(c, http_response(e.status, json_type, error_body(e), extra));
}

void respond_json(client_conn* c, int status, json_object* value, std::string_view extra_headers) {
  const char* text = json_object_to_json_string_ext(
      value, JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE);
  if (text == nullptr) {
    retire_conn(c);
    return;
  }
  respond(c, http_response(status, json_type, text, extra_headers));
}

namespace {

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

}  // namespace

bool prepare(client_conn* c, transfer& t, const provider_entry& row, c_buf body,
             request_kind kind) {
  const http_plan& plan = exchange_of(c).plan;
  c_buf key = choose_provider_key(row, plan.key, c->fd, true);
  const bool ok =
      prepare_provider_request(t, row, key.get(), std::move(body), kind, plan.timeout_ms);
  wipe_text(key);  // the header lines hold it now
  return ok;
}

// The sink of the exchange's own transfer (a chat, one row's list).
extern const transfer_sink exchange_sink;

transfer* add_transfer(client_conn* c) {
  http_exchange& x = exchange_of(c);
  x.xfer.reset(new (std::nothrow) transfer(exchange_sink, c));
  if (x.xfer) x.xfer->client_fd = c->fd;
  return x.xfer.get();
}

bool new_transfer(client_conn* c, const provider_entry& row, c_buf body, request_kind kind) {
  transfer* t = add_transfer(c);
  return t != nullptr && prepare(c, *t, row, std::move(body), kind);
}

namespace {

void run_plan(client_conn* c) {
  exchange_of(c).plan = plan_http_request(exchange_of(c).reader);
  const http_plan& plan = exchange_of(c).plan;
  if (plan.error.status != 0) {
    respond_error(c, plan.error);
    return;
  }
  handler_for(plan.action).start(c);
}

// On a TCP listener, the 403 for what a web page may have sent (an Origin header not allowed, a
// Host that is not a loopback name); status 0 elsewhere and for everything else.
http_error browser_check(const client_conn* c, const http_request_reader& r) {
  if (c->from == nullptr || !c->from->tcp) return {};
  static const std::vector<std::string> none;
  const std::vector<std::string>& allowed =
      c->from->allowed_origins != nullptr ? *c->from->allowed_origins : none;
  return browser_refusal(r.headers(), allowed);
}

void feed_request(client_conn* c, const char* data, std::size_t n) {
  http_request_reader& r = exchange_of(c).reader;
  if (r.feed(data, n) < n && r.complete()) exchange_of(c).surplus = true;
  if (r.error().status != 0) {
    respond_error(c, r.error());
    return;
  }
  if (r.wants_continue()) {
    // A client that waits for the go-ahead learns at once what its headers already decide.
    http_error e = browser_check(c, r);
    if (e.status == 0) e = http_head_error(r);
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
  if (const http_error e = browser_check(c, r); e.status != 0) {
    respond_error(c, e);
    return;
  }
  run_plan(c);
}

}  // namespace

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

namespace {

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
  switch (x.http_only ? classify_http_only_start(x.start) : classify_request_start(x.start)) {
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

// Resumes the paused transfer of a streaming client once its unsent output has drained; renews
// a kept connection once its answer is all out.
void on_http_drained(client_conn* c) {
  http_exchange& x = exchange_of(c);
  if (x.kept) {
    if (c->reply_sent == c->reply_len) renew_conn(c);
    return;
  }
  if (!x.paused || !x.xfer) return;
  if (unsent(c) > max_stream_backlog / 2) return;
  x.paused = false;
  resume_transfer(x.xfer.get());
}

// The answer is out and the connection stays: the exchange ends as a closing connection's
// would (a line still owed to the audit log is written, the transfers and the key go), and a
// new one waits for the client's next request as for a first one (--request-timeout).
void on_http_renew(client_conn* c) {
  c->state.reset();
  c->audit = audit_record{};
  c->reply_buf.reset();
  c->reply_len = c->reply_sent = c->reply_cap = 0;
  c->reply_more = false;
  c->request_read = false;
  c->state.reset(new (std::nothrow) http_exchange(c));
  if (!c->state || !watch_client(c, EPOLLIN)) {
    retire_conn(c);
    return;
  }
  set_deadline(c, request_deadline, monotonic_ms() + request_timeout_ms);
}

const door_ops http_door = {on_http_readable, on_http_drained, on_http_renew};

// The first bytes on a listener that offers only the HTTP door: the exchange starts at once,
// classifying them until they show a whole request line.
void on_http_only_first_readable(client_conn* c) {
  c->door = &http_door;
  c->state.reset(new (std::nothrow) http_exchange(c));
  if (!c->state) {
    retire_conn(c);
    return;
  }
  exchange_of(c).classifying = true;
  exchange_of(c).http_only = true;
  on_http_readable(c);
}

// What the provider answered with, read while the transfer's handle still exists: status,
// content type and the headers passed on; for the audit line of a chat that failed or was
// streamed, the status and the token counts of what came.
void exchange_transfer_ended(transfer& t, const transfer_end& end) {
  auto* c = static_cast<client_conn*>(t.owner);
  http_exchange& x = exchange_of(c);
  const long code = end.status;
  const char* type = end.content_type;
  const http_action action = x.plan.action;
  const bool chat = action == http_action::chat || action == http_action::messages;
  if (log_enabled) {
    // A chat whose answer text is parsed later (finish_chat) takes its counts from that parse.
    const bool answer_parsed_later = end.result == CURLE_OK && !c->audit.stream;
    if (chat && !answer_parsed_later) {
      c->audit.usage = usage_from_response(x.plan.provider->family, t.response.data.get());
    }
  }
  note_provider_status(x, code);
  try {
    x.content_type = type != nullptr ? type : "";
    if (chat || action == http_action::count_tokens) collect_provider_headers(x, end.easy);
  } catch (const std::bad_alloc&) {
    x.content_type.clear();
    x.provider_headers.clear();
  }
}

void exchange_transfer_done(transfer& t, CURLcode result) {
  auto* c = static_cast<client_conn*>(t.owner);
  if (debug_enabled) {
    std::fprintf(stderr, "[DEBUG PROVIDER RESPONSE for fd=%d (%s)]:\n%s\n\n", c->fd,
                 exchange_of(c).plan.provider->name, body_of(t));
  }
  try {
    handler_for(exchange_of(c).plan.action).finish(c, result);
  } catch (const std::bad_alloc&) {
    retire_conn(c);
  }
}

bool exchange_transfer_abandoned(const transfer& t) {
  return static_cast<const client_conn*>(t.owner)->retired;
}

}  // namespace

const transfer_sink exchange_sink = {exchange_transfer_ended, exchange_transfer_done,
                                     take_stream_bytes, exchange_transfer_abandoned};

}  // namespace httpx

http_exchange::~http_exchange() {
  if (plan.action == http_action::api) {
    httpx::end_api_exchange(conn, *this);
  } else if (conn->audit.stream && !audited) {
    // The client left in the middle of a streamed answer, or before the end of it was
    // written: what came so far is recorded, so that no billed request goes unrecorded. A
    // stream whose last bytes went out is recorded here too, as complete.
    conn->audit.cancelled = !ended || conn->reply_sent < conn->reply_len;
    httpx::audit_stream(conn, *this);
  }
  explicit_bzero(plan.key.data(), plan.key.size());
}

void start_http_door(client_conn* c, const char* bytes, std::size_t n) {
  c->door = &httpx::http_door;
  c->state.reset(new (std::nothrow) http_exchange(c));
  if (!c->state) {
    retire_conn(c);
    return;
  }
  try {
    if (is_http_start(reinterpret_cast<const unsigned char*>(bytes))) {
      httpx::feed_request(c, bytes, n);
    } else {
      httpx::exchange_of(c).classifying = true;
      httpx::feed_start(c, bytes, n);
    }
  } catch (const std::bad_alloc&) {
    retire_conn(c);
  }
}

const door_ops http_only_door = {httpx::on_http_only_first_readable, httpx::on_http_drained,
                                 httpx::on_http_renew};
