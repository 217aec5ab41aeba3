// The HTTP door's Messages routes: POST /v1/messages, passed to the anthropic row as it is or
// translated for the OpenAI-compatible rows, and POST /v1/messages/count_tokens for the
// anthropic row; errors in Anthropic's shape.
#include <cstdio>
#include <new>
#include <string>
#include <vector>

#include "audit/audit.h"
#include "client/client.h"
#include "daemon/daemon.h"
#include "http/exchange.h"
#include "http/forward_headers.h"
#include "http/messages.h"
#include "keys/keys.h"
#include "routing/routing.h"
#include "transfer/transfer.h"

namespace httpx {

namespace {

// The header lines of the provider request: the key (passthrough_key_header's rule: the
// stored one first), then the headers passed on. False when out of memory, or with `refused`
// set when the key cannot go into a header.
bool prepare_messages(client_conn* c, transfer& t, bool& refused) {
  const http_plan& plan = exchange_of(c).plan;
  const provider_entry& row = *plan.provider;
  const stored_key stored = read_stored_key(row.name);
  const std::string_view client = plan.key;
  passthrough_key key =
      passthrough_key_header(row.family == provider_family::anthropic, stored.key,
                             plan.key_as_bearer ? "" : client, plan.key_as_bearer ? client : "");
  refused = key.refused;
  if (refused) return false;
  if (stored.found && debug_enabled) {
    std::fprintf(stderr, "[DEBUG] Using the stored key of provider %s for fd=%d\n", row.name,
                 c->fd);
  }
  if (!prepare_provider_request(t, row, nullptr, copy_text(plan.body), request_kind::chat,
                                plan.timeout_ms)) {
    return false;
  }
  slist_ptr headers;
  std::vector<const char*> lines;
  if (key.line.get() != nullptr) lines.push_back(key.line.get());
  for (const std::string& line : plan.forwarded) lines.push_back(line.c_str());
  for (const char* line : lines) {
    curl_slist* list = curl_slist_append(headers.get(), line);
    if (list == nullptr) return false;
    headers.release();
    headers.reset(list);
  }
  t.headers = std::move(headers);
  return true;
}

// How the provider's stream reaches the client: relayed as it comes from the anthropic row,
// translated into Messages events from the others. False when out of memory.
bool choose_stream_path(http_exchange& x) {
  if (x.passed_through) {
    // Anthropic's stream has no [DONE], and nothing is added to it, even when it is cut.
    x.relay = stream_relay({.close_with_error = false,
                            .expects_done = false,
                            .keep_text = log_enabled != 0,
                            .messages_events = true});
    return true;
  }
  x.translator.reset(new (std::nothrow) messages_stream_translator(x.plan.model));
  if (!x.translator) return false;
  x.translator->keep_text(log_enabled != 0);
  return true;
}

}  // namespace

void start_messages(client_conn* c) {
  http_exchange& x = exchange_of(c);
  const http_plan& plan = x.plan;
  const bool counting = plan.action == http_action::count_tokens;
  if (!counting) {
    c->audit.door = "http";
    if (log_enabled) {
      capture_request_audit(c);
      c->audit.route = copy_bytes("messages");
    }
  }
  x.plan.request.reset();  // not needed during the transfer
  x.passed_through = plan.provider->family == provider_family::anthropic;
  transfer* t = add_transfer(c);
  bool refused = false;
  if (t == nullptr || !prepare_messages(c, *t, refused)) {
    if (refused) {
      respond_error(c, {400,
                        "the key for this provider holds a control character",
                        "invalid_request_error",
                        {}});
    } else {
      retire_conn(c);
    }
    return;
  }
  if (plan.stream) {
    t->streamed = true;
    c->audit.stream = true;
    if (!choose_stream_path(x)) {
      retire_conn(c);
      return;
    }
  }
  // Counting tokens is the anthropic row's messages URL with "/count_tokens" (planned only
  // for that row).
  const std::string url = std::string(plan.provider->chat_url) + (counting ? "/count_tokens" : "");
  if (!start_transfer(t, url.c_str())) retire_conn(c);
}

void finish_messages(client_conn* c, int result) {
  if (finish_unanswered(c, result)) return;
  http_exchange& x = exchange_of(c);
  if (x.plan.action == http_action::messages) audit_answer(c);
  if (x.passed_through) {
    respond_as_provider(c);
    return;
  }
  const std::string_view body(body_of(*x.xfer), x.xfer->response.length);
  const int status = static_cast<int>(x.status);
  json_ptr answer;
  if (status >= 200 && status < 300) {
    std::string refused;
    answer = messages_answer_from_chat(body, refused);
    if (!refused.empty()) {
      respond_error(c, {502, "the provider's answer cannot be translated: " + refused, "api_error",
                        "bad_provider_answer"});
      return;
    }
  } else {
    answer = anthropic_error_from_provider(body, status);
  }
  if (!answer) {
    retire_conn(c);
    return;
  }
  respond_json(c, status >= 200 && status < 300 ? 200 : status, answer.get(), x.provider_headers);
}

}  // namespace httpx
