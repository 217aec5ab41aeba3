// The HTTP door's streamed answers: the status gate, the translator or relay, the writer to the
// client with its pause and resume, and the audit line of a stream.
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
#include "http/exchange.h"
#include "keys/keys.h"
#include "routing/routing.h"
#include "transfer/transfer.h"

namespace httpx {

namespace {

// -- streamed chats -----------------------------------------------------------------------

}  // namespace

std::string stream_head(const http_exchange& x) {
  std::string status = "200 OK";
  std::string_view type = "text/event-stream";
  if (x.passed_through) {
    // As the provider answered: its 2xx status and its content type.
    status = std::to_string(x.status) + " " + http_reason(static_cast<int>(x.status));
    if (!x.content_type.empty()) type = x.content_type;
  }
  std::string head = "HTTP/1.1 " + status + "\r\nContent-Type: ";
  head.append(type);
  head += "\r\nCache-Control: no-cache\r\nConnection: close\r\n" + x.provider_headers + "\r\n";
  return head;
}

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

bool send_stream(client_conn* c, std::string_view text) {
  if (!append_reply(c, text.data(), text.size())) return false;
  // With more output to come, a finished flush is a failed write (EPIPE, ECONNRESET): the
  // client shut its reading side or closed without a hang-up being seen first.
  if (!flush_reply(c)) return true;
  exchange_of(c).client_gone = true;
  return false;
}

namespace {

const stream_summary& summary_of(const http_exchange& x) {
  return x.translator ? x.translator->summary() : x.relay.summary();
}

}  // namespace

void note_first_text(client_conn* c) {
  if (c->audit.first_byte_ms >= 0) return;
  timeval now{};
  gettimeofday(&now, nullptr);
  c->audit.first_byte_ms = latency_ms(c->audit.started_at, now);
}

std::size_t take_stream_bytes(transfer& t, const char* data, std::size_t n) {
  auto* c = static_cast<client_conn*>(t.owner);
  if (c->retired) return 0;
  http_exchange& x = exchange_of(c);
  try {
    // The head waits for the first events, so that one write carries both.
    bool head_queued = false;
    if (!x.status_seen) {
      const transfer_head head = read_transfer_head(t);
      note_provider_status(x, head.status);
      x.status_seen = true;
      if (head.status >= 200 && head.status < 300) {
        c->reply_more = true;
        x.stream_started = true;
        collect_provider_headers(x, head.easy);
        if (x.passed_through && head.content_type != nullptr) x.content_type = head.content_type;
        const std::string h = stream_head(x);
        if (!append_reply(c, h.data(), h.size())) return 0;
        head_queued = true;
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
    if ((!out.empty() || head_queued) && !send_stream(c, out)) return 0;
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

void audit_stream(client_conn* c, http_exchange& x) {
  if (!log_enabled || x.audited) return;
  x.audited = true;
  const stream_summary& sum = summary_of(x);
  if (sum.has_usage) {
    json_ptr usage = usage_object(json_ptr(json_object_new_int64(sum.prompt_tokens)),
                                  json_ptr(json_object_new_int64(sum.completion_tokens)));
    if (usage) c->audit.usage = std::move(usage);
  }
  emit_audit_record(c, c->audit, sum.text.c_str());
}

void finish_stream(client_conn* c, int result) {
  http_exchange& x = exchange_of(c);
  if (x.client_gone) {  // the transfer stopped because its client left
    c->audit.cancelled = true;
    audit_stream(c, x);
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
  audit_stream(c, x);
  retire_conn(c);
}

}  // namespace httpx
