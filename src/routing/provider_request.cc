// The provider request of either door: which key goes out, in which header, with which body
// and limits. The doors describe what they want; this is where a row's family turns that into
// what the provider is sent.
#include <cstdio>
#include <cstring>

#include "daemon/daemon.h"
#include "keys/keys.h"
#include "routing/family.h"
#include "routing/routing.h"
#include "transfer/transfer.h"

namespace {

// The body as the debug dump shows it: a "token" value masked. The body was written by
// json-c, so it parses unless memory runs out; then, as when the masked copy cannot be made,
// nothing is shown rather than a key.
c_buf shown_body(const char* body) {
  json_ptr parsed = parse_json_text(body);
  wipe_kept_tokener();
  if (!parsed) return copy_text("(request body not shown)");
  if (!json_object_is_type(parsed.get(), json_type_object) ||
      !json_object_object_get_ex(parsed.get(), "token", nullptr)) {
    return copy_text(body);
  }
  c_buf masked = serialize_masked(parsed.get(), JSON_C_TO_STRING_PLAIN);
  wipe_json_string(json_member(parsed.get(), "token"));
  return masked ? std::move(masked) : copy_text("(request body not shown)");
}

}  // namespace

slist_ptr build_auth_headers(const provider_entry* p, const char* key) {
  if (p == nullptr || key == nullptr || key[0] == '\0') return nullptr;
  return ops_of(p->family).auth_headers(key);
}

c_buf choose_provider_key(const provider_entry& row, std::string_view client_key, int fd,
                          bool stored_first) {
  if (!client_key.empty() && !stored_first) return copy_text(client_key);
  stored_key stored = read_stored_key(row.name);
  if (!stored.found) return client_key.empty() ? nullptr : copy_text(client_key);
  c_buf key = copy_text(stored.key);
  if (key && debug_enabled) {
    std::fprintf(stderr, "[DEBUG] Using the stored key of provider %s for fd=%d\n", row.name, fd);
  }
  return key;
}

bool prepare_provider_request(transfer& t, const provider_entry& row, const char* key, c_buf body,
                              request_kind kind, long timeout_ms) {
  t.method = kind == request_kind::model_list ? transfer_method::get : transfer_method::post;
  if (key != nullptr && key[0] != '\0') {
    t.headers = build_auth_headers(&row, key);
    if (!t.headers) return false;
  }
  t.body = std::move(body);
  t.body_holds_key = kind == request_kind::command;
  t.answer_limit = answer_limit(kind == request_kind::model_list, kind == request_kind::command);
  t.timeout_ms = timeout_ms;
  if (debug_enabled && t.body) {
    t.shown_body = shown_body(t.body.get());
    if (!t.shown_body) return false;
  }
  return true;
}
