// Reply construction: turns a finished transfer into the one reply the client receives, writes
// the audit line of a chat request and hands the payload to the framing layer.
#include <cstdio>
#include <cstring>

#include "audit/audit.h"
#include "client/client.h"
#include "client/framed_request.h"
#include "common/json_text.h"
#include "daemon/daemon.h"
#include "routing/family.h"
#include "routing/routing.h"
#include "transfer/transfer.h"

namespace {

// A provider body parsed, and whether parsing failed for lack of memory rather than because
// the body is not JSON: a tokener that cannot be made, or (json-c 0.17 and later)
// json_tokener_error_memory.
struct parsed_body {
  json_ptr doc;
  bool out_of_memory = false;
};
parsed_body parse_body(const char* body) {
  parsed_body out;
  json_parsed parsed = parse_json(body, -1);
  out.doc = std::move(parsed.value);
  out.out_of_memory = parsed.no_tokener;
#if JSON_C_VERSION_NUM >= ((0 << 16) | (17 << 8))
  out.out_of_memory = out.out_of_memory || parsed.error == json_tokener_error_memory;
#endif
  return out;
}

// The text of an answer member: a string as it is, anything else as spaced JSON.
c_buf member_text(json_object* v) {
  if (json_object_is_type(v, json_type_string)) {
    return copy_text(json_text_of(v));
  }
  return serialize_json(v, JSON_C_TO_STRING_SPACED);
}

// "Provider Error: <spaced JSON of the error value>", cut to 1023 bytes; null when out of memory.
c_buf provider_error_text(json_object* error) {
  const char* shown = json_object_to_json_string_ext(error, JSON_C_TO_STRING_SPACED);
  if (shown == nullptr) return nullptr;
  char text[message_buffer_size];
  std::snprintf(text, sizeof text, "Provider Error: %s", shown);
  return copy_text(text);
}

bool is_chat(const framed_request& r) { return !r.is_command && !r.is_list_models; }

// The payload could not be built: the audit line says so, and the client gets no reply.
void drop_chat_reply(client_conn* c) {
  if (log_enabled) emit_audit_record(c, c->audit, "Failed to allocate memory");
  retire_conn(c);
}

void send_model_list_reply(client_conn* c, const char* body) {
  model_names names = collect_model_names(*framed_of(c).provider, body);
  if (!names.parsed) {
    if (debug_enabled) std::fprintf(stderr, "[ERR] Failed to parse model list response\n");
    retire_conn(c);
    return;
  }
  c_buf payload;
  if (names.reply) payload = serialize_json(names.reply.get(), JSON_C_TO_STRING_PLAIN);
  names.reply.reset();
  if (!payload) {
    retire_conn(c);
    return;
  }
  send_reply(c, payload.get(), std::strlen(payload.get()));
}

void send_answer_reply(client_conn* c, const char* body) {
  // In log mode the token counts come from the same parse as the answer.
  answer_text answer = extract_answer_text(*framed_of(c).provider, body, log_enabled);
  if (log_enabled) c->audit.usage = std::move(answer.usage);
  c_buf payload;
  if (answer.text) payload = content_reply_payload(answer.text.get());
  if (!payload) {
    drop_chat_reply(c);
    return;
  }
  if (log_enabled) emit_audit_record(c, c->audit, answer.text.get());
  send_reply(c, payload.get(), std::strlen(payload.get()));
}

// The text of an object whose single member `name` holds the string `text`, as json-c writes
// it in its plain or (`spaced`) spaced style.
c_buf single_member_payload(const char* name, const char* text, bool spaced) {
  json_text out;
  if (!out.append(spaced ? "{ \"" : "{\"") || !out.append(name) ||
      !out.append(spaced ? "\": " : "\":") || !append_json_string(out, text) ||
      !out.append(spaced ? " }" : "}")) {
    return nullptr;
  }
  return std::move(out.data);
}

}  // namespace

void format_failure_message(const char* curl_error, char (&out)[message_buffer_size]) {
  std::snprintf(out, sizeof out, "Provider error: %s", curl_error);
}

c_buf failure_reply_payload(const char* message) {
  return single_member_payload("error", message, true);
}

c_buf content_reply_payload(const char* answer) {
  return single_member_payload("content", answer, false);
}

answer_text extract_answer_text(const provider_entry& row, const char* body, bool with_usage) {
  answer_text out;
  parsed_body parsed = parse_body(body);
  // A body that could not be read for lack of memory is not passed off as the raw body: with
  // no text the caller drops the reply.
  if (parsed.out_of_memory) return out;
  json_ptr doc = std::move(parsed.doc);
  if (doc && with_usage) out.usage = usage_from_document(row.family, doc.get());
  if (doc) {
    // A provider's error report is checked first, for every family. Its text, when it cannot
    // be made, is not replaced by the raw body either.
    if (json_object* error = json_member(doc.get(), "error")) {
      out.text = provider_error_text(error);
      out.is_provider_error = out.text != nullptr;
      return out;
    } else if (json_object* answer = ops_of(row.family).answer_member(doc.get())) {
      // An answer that cannot be copied is not replaced by the raw body: with no text the
      // caller drops the reply.
      out.text = member_text(answer);
      return out;
    }
  }
  // Whatever does not have the expected shape reaches the client as the raw body.
  if (!out.text) out.text = copy_text(body);
  return out;
}

model_names collect_model_names(const provider_entry& row, const char* body) {
  model_names out;
  // json_tokener_parse gives no value for the literal null either: that body does not parse.
  json_ptr doc = std::move(parse_body(body).doc);
  if (!doc) return out;
  out.parsed = true;
  const family_ops& ops = ops_of(row.family);
  json_ptr models(json_object_new_array());
  if (!models) return out;
  json_object* list = json_member(doc.get(), ops.model_list_member);
  const std::size_t n =
      json_object_is_type(list, json_type_array) ? json_object_array_length(list) : 0;
  for (std::size_t i = 0; i < n; ++i) {
    json_object* name = json_member(json_object_array_get_idx(list, i), ops.model_name_member);
    if (!json_object_is_type(name, json_type_string)) continue;
    json_ptr ref(json_object_get(name));  // shared with the parsed document
    if (json_object_array_add(models.get(), ref.get()) != 0) return out;
    ref.release();
  }
  json_ptr reply(json_object_new_object());
  if (!reply || !json_add(reply.get(), "models", std::move(models))) return out;
  out.reply = std::move(reply);
  return out;
}

void send_failure_reply(client_conn* c) {
  const framed_request& r = framed_of(c);
  const char* why = r.xfer.error_buf;
  if (debug_enabled) std::fprintf(stderr, "[ERR] Curl: %s\n", why);
  char message[message_buffer_size];
  format_failure_message(why, message);
  c_buf payload = failure_reply_payload(message);
  if (!payload || !frame_reply(c, payload.get(), std::strlen(payload.get()))) {
    retire_conn(c);
    return;
  }
  // The audit line is written once the reply is framed, before its first byte goes out.
  if (log_enabled && is_chat(r)) emit_audit_record(c, c->audit, message);
  if (flush_reply(c)) retire_conn(c);
}

void send_provider_reply(client_conn* c) {
  framed_request& r = framed_of(c);
  // A transfer that brought no body byte is read as the empty text.
  response_buffer& response = r.xfer.response;
  const bool has_body = response.data != nullptr;
  const char* body = has_body ? response.data.get() : "";
  if (debug_enabled) {
    std::fprintf(stderr, "[DEBUG PROVIDER RESPONSE for fd=%d (%s)]:\n%s\n\n", c->fd,
                 r.provider->name, body);
  }
  if (r.is_list_models) {
    send_model_list_reply(c, body);
  } else if (r.is_command && !has_body) {
    send_reply(c, "{}", 2);
  } else if (r.is_command || r.is_own_service) {
    // Passed through byte for byte; the body becomes the reply frame without a copy.
    if (!r.is_command && log_enabled) emit_audit_record(c, c->audit, body);
    if (!has_body) {
      send_reply(c, "", 0);
    } else if (!frame_response_in_place(c, response)) {
      retire_conn(c);
    } else if (flush_reply(c)) {
      retire_conn(c);
    }
  } else {
    send_answer_reply(c, body);
  }
}

void send_hardcoded_model_list(client_conn* c) {
  const provider_entry* row = framed_of(c).provider;
  const auto builtin = row != nullptr ? ops_of(row->family).builtin_models : nullptr;
  if (builtin == nullptr) {
    if (debug_enabled) {
      std::fprintf(stderr, "[ERR] No hardcoded list for provider %s\n",
                   row != nullptr ? row->name : "");
    }
    retire_conn(c);
    return;
  }
  json_ptr list = builtin();
  if (!list) {
    retire_conn(c);
    return;
  }
  if (debug_enabled) {
    if (const char* pretty = json_object_to_json_string_ext(list.get(), JSON_C_TO_STRING_PRETTY)) {
      std::fprintf(stderr, "[DEBUG OUTGOING HARDCODED MODEL LIST for fd=%d]:\n%s\n\n", c->fd,
                   pretty);
    }
  }
  c_buf payload = serialize_json(list.get(), JSON_C_TO_STRING_PLAIN);
  list.reset();
  if (!payload) {
    retire_conn(c);
    return;
  }
  send_reply(c, payload.get(), std::strlen(payload.get()));
}

namespace {

client_conn* framed_owner(const transfer& t) { return static_cast<client_conn*>(t.owner); }

// What the finished transfer tells the audit line, read while its handle exists: the status,
// and the token counts of an answer that is not parsed later for its text
// (send_answer_reply).
void framed_transfer_ended(transfer& t, const transfer_end& end) {
  if (!log_enabled) return;
  client_conn* c = framed_owner(t);
  const framed_request& r = framed_of(c);
  c->audit.status = end.status;
  const bool answer_parsed_later = end.result == CURLE_OK && !r.is_own_service;
  if (is_chat(r) && !answer_parsed_later && r.provider != nullptr) {
    c->audit.usage = usage_from_response(r.provider->family, t.response.data.get());
  }
}

void framed_transfer_done(transfer& t, CURLcode result) {
  client_conn* c = framed_owner(t);
  if (result != CURLE_OK) {
    send_failure_reply(c);
  } else {
    send_provider_reply(c);
  }
}

bool framed_transfer_abandoned(const transfer& t) { return framed_owner(t)->retired; }

}  // namespace

const transfer_sink framed_transfer_sink = {framed_transfer_ended, framed_transfer_done, nullptr,
                                            framed_transfer_abandoned};
