// The HTTP door's pass-through to each provider's own API (/PROVIDER/v1/ENDPOINT): the client's
// method, body and end-to-end headers go on with the daemon's key, and the provider's answer
// comes back as it came, an event stream as it comes.
#include <cstdio>
#include <new>
#include <string>

#include "audit/answer_usage.h"
#include "audit/audit.h"
#include "client/client.h"
#include "daemon/daemon.h"
#include "http/exchange.h"
#include "http/forward_headers.h"
#include "http/header_text.h"
#include "keys/keys.h"
#include "routing/routing.h"
#include "transfer/transfer.h"

namespace httpx {

namespace {

transfer_method method_of(std::string_view method) {
  if (method == "GET") return transfer_method::get;
  if (method == "DELETE") return transfer_method::del;
  return transfer_method::post;
}

// The value of the first header `name` of the request (case ignored); empty when none.
std::string_view first_header(const http_request_reader& r, std::string_view name) {
  for (const auto& [n, value] : r.headers()) {
    if (same_text_ignoring_case(n, name)) return value;
  }
  return {};
}

// The key header of the request: the stored key of the row wins over the client's.
passthrough_key key_for(const client_conn* c, const provider_entry& row) {
  const http_request_reader& r = exchange_of(c).reader;
  const stored_key stored = read_stored_key(row.name);
  if (stored.found && debug_enabled) {
    std::fprintf(stderr, "[DEBUG] Using the stored key of provider %s for fd=%d\n", row.name,
                 c->fd);
  }
  return passthrough_key_header(row.family == provider_family::anthropic,
                                stored.found ? std::string_view(stored.key) : std::string_view(),
                                first_header(r, "x-api-key"), r.bearer());
}

bool append_line(slist_ptr& list, const char* line) {
  curl_slist* grown = curl_slist_append(list.get(), line);
  if (grown == nullptr) return false;
  list.release();
  list.reset(grown);
  return true;
}

// The request of `t`: the client's method and body, its forwarded headers (a body without a
// type is JSON, not libcurl's form default) and the key line. False when out of memory.
bool prepare_passthrough(const client_conn* c, transfer& t, const passthrough_key& key) {
  const http_exchange& x = exchange_of(c);
  const http_request_reader& r = x.reader;
  t.method = method_of(r.method());
  t.headers_complete = true;
  t.streamed = true;
  t.timeout_ms = x.plan.timeout_ms;
  const bool has_body =
      t.method == transfer_method::post || (t.method == transfer_method::del && !r.body().empty());
  bool typed = false;
  slist_ptr list;
  for (const std::string& line : forwarded_request_headers(r.headers())) {
    typed = typed || starts_with_ignoring_case(line, "content-type:");
    if (!append_line(list, line.c_str())) return false;
  }
  if (has_body && !typed && !append_line(list, "Content-Type: application/json")) return false;
  if (key.line.get() != nullptr && !append_line(list, key.line.get())) return false;
  t.headers = std::move(list);
  if (has_body) {
    t.body = copy_text(r.body());
    t.body_length = static_cast<long>(r.body().size());
    if (!t.body) return false;
    if (debug_enabled) {
      t.shown_body = copy_text(r.body());
      if (!t.shown_body) return false;
    }
  }
  return true;
}

// The audit fields of an audited request: the route, the body's model and "stream", and the
// prompt's plain text.
void capture_api_audit(client_conn* c) {
  const http_exchange& x = exchange_of(c);
  audit_record& a = c->audit;
  start_audit_record(a, x.plan.api.row);
  a.route = copy_bytes(x.plan.api.endpoint);
  const parsed_request parsed = parse_request(x.reader.body(), true);
  const json_object* body = parsed.status == parse_status::ok ? parsed.request.get() : nullptr;
  if (json_object* model = json_member(body, "model", json_type_string)) {
    a.model = copy_bytes(json_text_of(model));
  }
  a.stream = json_object_get_boolean(json_member(body, "stream", json_type_boolean));
  prompt_text prompt = request_prompt(x.plan.api.kind, body);
  if (prompt.present) a.prompt = copy_bytes(prompt.text.text);
}

bool audits(const http_exchange& x) { return log_enabled && x.plan.api.audited && !x.audited; }

// The audit line of an answer read whole or as it passed: its counts and text.
void audit_answer(client_conn* c, http_exchange& x, const answer_account& answer) {
  x.audited = true;
  c->audit.usage = account_usage(answer);
  const std::string& text = answer.text.text;
  emit_audit_record(c, c->audit, text.empty() ? nullptr : text.c_str());
}

void audit_stream_so_far(client_conn* c, http_exchange& x) {
  if (!audits(x)) return;
  if (x.account) {
    audit_answer(c, x, x.account->account());
  } else {
    audit_answer(c, x, answer_account{});
  }
}

// -- the transfer's sink ---------------------------------------------------------------------

// The provider's status, content type and the headers passed back, once.
void read_answer_head(http_exchange& x, const transfer_head& head) {
  x.status_seen = true;
  note_provider_status(x, head.status);
  x.content_type = head.content_type != nullptr ? head.content_type : "";
  x.provider_headers.clear();
  if (head.easy == nullptr) return;
  curl_header* h = nullptr;
  while ((h = curl_easy_nextheader(head.easy, CURLH_HEADER, -1, h)) != nullptr) {
    // http_response writes the content type itself.
    if (same_text_ignoring_case(h->name, "content-type")) continue;
    append_passed_through_header(x.provider_headers, h->name, h->value);
  }
}

// An event stream begins: the head is queued, to go out with the first events, and the events
// follow as they come.
bool start_event_stream(client_conn* c, http_exchange& x) {
  c->reply_more = true;
  x.stream_started = true;
  c->audit.stream = true;
  if (audits(x)) {
    x.account.reset(new (std::nothrow) answer_stream_account(x.plan.api.kind));
  }
  const std::string head =
      "HTTP/1.1 " + std::to_string(x.status) + " " + http_reason(static_cast<int>(x.status)) +
      "\r\nContent-Type: " + x.content_type +
      "\r\nCache-Control: no-cache\r\nConnection: close\r\n" + x.provider_headers + "\r\n";
  return append_reply(c, head.data(), head.size());
}

// Body bytes: an event stream with a 2xx status is relayed whole events at a time, with the
// chat door's back-pressure; any other answer is collected for finish_api.
std::size_t take_api_bytes(transfer& t, const char* data, std::size_t n) {
  auto* c = static_cast<client_conn*>(t.owner);
  if (c->retired) return 0;
  http_exchange& x = exchange_of(c);
  try {
    bool head_queued = false;
    if (!x.status_seen) {
      read_answer_head(x, read_transfer_head(t));
      const bool ok = x.status >= 200 && x.status < 300;
      if (ok && is_event_stream_type(x.content_type)) {
        if (!start_event_stream(c, x)) return 0;
        head_queued = true;
      }
    }
    if (!x.stream_started) return write_callback(const_cast<char*>(data), 1, n, &t.response);
    if (unsent(c) > max_stream_backlog) {
      x.paused = true;
      pause_idle_limit(&t);
      return CURL_WRITEFUNC_PAUSE;
    }
    const std::string_view bytes(data, n);
    x.output.clear();
    x.framer.feed(bytes, x.output);
    if ((!x.output.empty() || head_queued) && !send_stream(c, x.output)) return 0;
    if (x.account) {
      const bool had_text = !x.account->account().text.text.empty();
      x.account->feed(bytes);
      if (!had_text && !x.account->account().text.text.empty()) note_first_text(c);
    }
    return n;
  } catch (const std::bad_alloc&) {
    return 0;  // the transfer fails; the client is answered from what is left
  }
}

void api_transfer_ended(transfer& t, const transfer_end& end) {
  http_exchange& x = exchange_of(static_cast<client_conn*>(t.owner));
  if (x.status_seen) return;
  try {
    read_answer_head(x, end);
  } catch (const std::bad_alloc&) {
    x.content_type.clear();
    x.provider_headers.clear();
  }
}

void api_transfer_done(transfer& t, CURLcode result) {
  auto* c = static_cast<client_conn*>(t.owner);
  if (debug_enabled && !exchange_of(c).stream_started) {
    std::fprintf(stderr, "[DEBUG PROVIDER RESPONSE for fd=%d (%s)]:\n%.*s\n\n", c->fd,
                 exchange_of(c).plan.provider->name, static_cast<int>(t.response.length),
                 body_of(t));
  }
  try {
    finish_api(c, result);
  } catch (const std::bad_alloc&) {
    retire_conn(c);
  }
}

bool api_transfer_abandoned(const transfer& t) {
  return static_cast<const client_conn*>(t.owner)->retired;
}

const transfer_sink api_sink = {api_transfer_ended, api_transfer_done, take_api_bytes,
                                api_transfer_abandoned};

// The end of a relayed event stream: the event in progress is passed on when the stream ended
// cleanly and dropped when it was cut; nothing is added.
void finish_event_stream(client_conn* c, int result) {
  http_exchange& x = exchange_of(c);
  if (x.client_gone) {
    c->audit.cancelled = true;
    audit_stream_so_far(c, x);
    retire_conn(c);
    return;
  }
  std::string tail;
  if (result == CURLE_OK) {
    x.framer.release(tail);
  } else {
    std::string dropped;
    x.framer.cut(dropped);
  }
  c->reply_more = false;
  x.ended = true;
  const bool queued = append_reply(c, tail.data(), tail.size());
  // With output still waiting for a slow reader, the audit line waits too (end_api_exchange).
  if (queued && !flush_reply(c)) return;
  if (queued && c->reply_sent < c->reply_len) c->audit.cancelled = true;
  audit_stream_so_far(c, x);
  retire_conn(c);
}

}  // namespace

void start_api(client_conn* c) {
  http_exchange& x = exchange_of(c);
  const api_route& route = x.plan.api;
  c->audit.door = "http";
  const passthrough_key key = key_for(c, *route.row);
  if (key.refused) {
    // The key itself is never shown.
    respond_error(c, {400, "the key holds a control character", "invalid_request_error", {}});
    return;
  }
  x.xfer.reset(new (std::nothrow) transfer(api_sink, c));
  if (!x.xfer) {
    retire_conn(c);
    return;
  }
  x.xfer->client_fd = c->fd;
  if (!prepare_passthrough(c, *x.xfer, key)) {
    retire_conn(c);
    return;
  }
  if (log_enabled && route.audited) capture_api_audit(c);
  if (!start_transfer(x.xfer.get(), route.upstream_url.c_str())) retire_conn(c);
}

void finish_api(client_conn* c, int result) {
  http_exchange& x = exchange_of(c);
  if (x.stream_started) {
    finish_event_stream(c, result);
    return;
  }
  const transfer& t = *x.xfer;
  if (result != CURLE_OK) {
    const http_error e = transfer_error(t, result);
    if (audits(x)) {
      x.audited = true;
      char message[message_buffer_size];
      format_failure_message(e.message.c_str(), message);
      emit_audit_record(c, c->audit, message);
    }
    respond_error(c, e);
    return;
  }
  const std::string_view body(body_of(t), t.response.length);
  if (audits(x)) audit_answer(c, x, read_whole_answer(x.plan.api.kind, body));
  respond(c, http_response(static_cast<int>(x.status), x.content_type, body, x.provider_headers));
}

void end_api_exchange(client_conn* c, http_exchange& x) {
  if (!audits(x) || !x.xfer) return;
  // The client left before the end was written (a stream whose last bytes went out ended).
  c->audit.cancelled = !x.ended || c->reply_sent < c->reply_len;
  audit_stream_so_far(c, x);
}

}  // namespace httpx
