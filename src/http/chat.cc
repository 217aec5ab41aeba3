// The HTTP door's chat: the provider request of POST /v1/chat/completions and its answer,
// passed through or translated by the row's family (http/family.h).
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
#include "http/family.h"
#include "keys/keys.h"
#include "routing/family.h"
#include "routing/routing.h"
#include "transfer/transfer.h"

namespace httpx {

void capture_request_audit(client_conn* c) {
  // The body as the planner parsed it; the model member is set again because a translated
  // request keeps the client's.
  http_exchange& x = exchange_of(c);
  json_object* request = x.plan.request.get();
  if (request == nullptr) return;
  json_add(request, "model", json_ptr(json_object_new_string(x.plan.model.c_str())));
  capture_audit_fields(c->audit, x.plan.provider, request, true);
}

// Order matters: the audit capture reads plan.request before it is released, and the translator or
// relay is in place before start_transfer, so the first streamed bytes find it. Any failed setup
// retires the connection with no response.
void start_chat(client_conn* c) {
  http_exchange& x = exchange_of(c);
  const http_plan& plan = x.plan;
  c->audit.door = "http";
  if (log_enabled) capture_request_audit(c);
  x.plan.request.reset();  // not needed during the transfer
  if (!new_transfer(c, *plan.provider, copy_text(plan.body), request_kind::chat)) {
    retire_conn(c);
    return;
  }
  // Only a streamed request gets a translator or relay; a buffered answer is handled whole in
  // finish_chat.
  if (plan.stream) {
    x.xfer->streamed = true;
    c->audit.stream = true;
    const provider_family family = plan.provider->family;
    // A family with a chat translation has its events rewritten. Any other family has its events
    // relayed whole, and whether a [DONE] is awaited comes from that family's ops.
    if (const chat_translation* translation = chat_translation_of(family)) {
      x.translator =
          translation->stream(plan.model, static_cast<long>(time(nullptr)), plan.include_usage);
      if (!x.translator) {
        retire_conn(c);
        return;
      }
      // The answer text is kept only when audit lines are written.
      x.translator->keep_text(log_enabled);
    } else {
      x.relay = stream_relay({.close_with_error = true,
                              .expects_done = ops_of(family).stream_ends_with_done,
                              .keep_text = log_enabled != 0});
    }
  }
  if (!start_transfer(x.xfer.get(), plan.provider->chat_url)) retire_conn(c);
}

// Returns true when the connection has been answered or closed. It returns false only for a
// successful transfer with no stream begun, which leaves the buffered body, including a refused
// stream's error body, to finish_chat.
bool finish_unanswered(client_conn* c, int result) {
  http_exchange& x = exchange_of(c);
  if (x.stream_started) {
    finish_stream(c, result);
    return true;
  }
  if (c->audit.stream && result == CURLE_OK && x.status >= 200 && x.status < 300) {
    // A stream that brought no byte: the head, then the closing events.
    c->reply_more = true;
    // stream_started is set before the head goes out, so finish_stream treats the stream as begun.
    x.stream_started = true;
    if (!send_stream(c, stream_head(x))) {
      retire_conn(c);
      return true;
    }
    finish_stream(c, result);
    return true;
  }
  if (result == CURLE_OK) return false;
  const http_error e = transfer_error(*x.xfer, result);
  // A token count writes no audit line. Setting audited keeps the exchange's destructor from
  // recording the request a second time.
  if (log_enabled && x.plan.action != http_action::count_tokens) {
    x.audited = true;
    char message[message_buffer_size];
    format_failure_message(e.message.c_str(), message);
    emit_audit_record(c, c->audit, message);
  }
  respond_error(c, e);
  return true;
}

void audit_answer(client_conn* c) {
  if (!log_enabled) return;
  http_exchange& x = exchange_of(c);
  x.audited = true;
  // The buffered body is parsed for the audit text and usage before any translation, so the record
  // holds the provider's own answer.
  answer_text answer = extract_answer_text(*x.plan.provider, body_of(*x.xfer), true);
  c->audit.usage = std::move(answer.usage);
  emit_audit_record(c, c->audit, answer.text.get());
}

void respond_as_provider(client_conn* c) {
  const http_exchange& x = exchange_of(c);
  // The length comes from the response, so the body passes whole even past a NUL byte.
  const std::string_view body(body_of(*x.xfer), x.xfer->response.length);
  // A provider that sent no content type is answered as JSON.
  const std::string type = x.content_type.empty() ? json_type : x.content_type;
  respond(c, http_response(static_cast<int>(x.status), type, body, x.provider_headers));
}

void finish_chat(client_conn* c, int result) {
  if (finish_unanswered(c, result)) return;
  http_exchange& x = exchange_of(c);
  const transfer& t = *x.xfer;
  const std::string_view body(body_of(t), t.response.length);
  audit_answer(c);
  const chat_translation* translation = chat_translation_of(x.plan.provider->family);
  // Families without a chat translation get the provider's status, type, headers and body
  // unchanged.
  if (translation == nullptr) {
    respond_as_provider(c);
    return;
  }
  if (x.status >= 200 && x.status < 300) {
    json_ptr completion = translation->answer(body, static_cast<long>(time(nullptr)));
    if (completion) {
      respond_json(c, 200, completion.get(), x.provider_headers);
      return;
    }
    // A 2xx answer the translation cannot read becomes a 502 carrying the family's own message.
    http_error e{502, translation->unreadable_answer, "api_error", "bad_provider_answer"};
    respond_error(c, e);
    return;
  }
  // A refusal is rewritten into the client's error shape at the provider's status. If that rewrite
  // fails, the connection closes unanswered.
  json_ptr error = translation->error_answer(body, static_cast<int>(x.status));
  if (!error) {
    retire_conn(c);
    return;
  }
  respond_json(c, static_cast<int>(x.status), error.get(), x.provider_headers);
}

}  // namespace httpx
