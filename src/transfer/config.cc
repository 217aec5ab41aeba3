// Configuring one provider transfer: headers, options, CA store, the debug dump of the
// outgoing request, and collection of the response body.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "client/client.h"
#include "daemon/daemon.h"
#include "routing/routing.h"
#include "transfer/transfer.h"

transfer_time_limits time_limits;

namespace {

constexpr const char* content_type = "Content-Type: application/json";

// CURLOPT_OPENSOCKETFUNCTION: the loop watches descriptors below 1024 only, so a transfer
// socket above that would wait for an event that never comes. Refusing it makes the
// transfer fail at once, and the client gets the failure reply instead of a hang.
curl_socket_t open_transfer_socket(void*, curlsocktype, curl_sockaddr* address) noexcept {
  int s = socket(address->family, address->socktype, address->protocol);
  if (s >= curl_socket_marks_size) {
    if (debug_enabled) fprintf(stderr, "[WARN] curl socket %d out of range\n", s);
    close(s);
    return CURL_SOCKET_BAD;
  }
  return s;
}

// Sets CURLOPT_CAINFO or CURLOPT_CAPATH from the first CA source that qualifies.
void apply_ca_store(CURL* easy) {
  ca_probe probe{
      [](const char* name) -> const char* { return getenv(name); },
      [](const char* path) { return ca_file_usable(path); },
      [](const char* dir) { return access(dir, R_OK | X_OK) == 0; },
  };
  ca_choice ca = discover_ca(probe);
  if (ca.k == ca_choice::kind::file) {
    if (debug_enabled) {
      if (ca.source != nullptr) {
        fprintf(stderr, "[DEBUG] Using CA bundle from %s: %s\n", ca.source, ca.path);
      } else {
        fprintf(stderr, "[DEBUG] Using CA bundle: %s\n", ca.path);
      }
    }
    curl_easy_setopt(easy, CURLOPT_CAINFO, ca.path);
    return;
  }
  if (debug_enabled)
    fputs("[DEBUG] No CA bundle file found, will use directory fallback\n", stderr);
  if (ca.k == ca_choice::kind::directory) {
    curl_easy_setopt(easy, CURLOPT_CAPATH, ca.path);
    if (debug_enabled) fprintf(stderr, "[DEBUG] Using CA directory: %s\n", ca.path);
  }
}

// The outgoing request in debug mode, with a "token" value masked.
void dump_outgoing(const client_conn* c, const char* url) {
  const char* body = c->request_body ? c->request_body.get() : "(GET request)";
  c_buf masked;
  if (c->request_body) {
    // The body was written by json-c, so it parses unless memory runs out; then, as when the
    // masked copy cannot be made, nothing is shown rather than a key.
    body = "(request body not shown)";
    json_ptr parsed = parse_json_text(c->request_body.get());
    wipe_kept_tokener();
    if (parsed && json_object_is_type(parsed.get(), json_type_object) &&
        json_object_object_get_ex(parsed.get(), "token", nullptr)) {
      masked = serialize_masked(parsed.get(), JSON_C_TO_STRING_PLAIN);
      if (masked) body = masked.get();
      wipe_json_string(json_member(parsed.get(), "token"));
    } else if (parsed) {
      body = c->request_body.get();
    }
  }
  fprintf(stderr, "[DEBUG OUTGOING REQUEST to %s for fd=%d]:\n%s\n\n", url, c->fd, body);
}

// The daemon's time limits, when the command line set any. A transfer that exceeds one fails
// with CURLE_OPERATION_TIMEDOUT like any other failed transfer.
void apply_time_limits(client_conn* c) {
  CURL* easy = c->easy.get();
  if (time_limits.connect_ms > 0) {
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, time_limits.connect_ms);
  }
  if (time_limits.idle_s > 0) {
    // No byte at all for that long: a long answer that keeps coming is never cut. The daemon
    // keeps this limit on its own timer (on_idle_deadline): libcurl's low-speed check averages
    // over several seconds and counts the request body sent, so it ends a silent provider
    // seconds late.
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, transfer_progress);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, c);
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
  }
  if (time_limits.total_ms > 0) curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, time_limits.total_ms);
}

// A request's own total limit (the HTTP door's X-Duvuzo-Timeout), never above the daemon's.
void apply_request_limit(CURL* easy, long request_ms) {
  if (request_ms <= 0) return;
  long ms = request_ms;
  if (time_limits.total_ms > 0 && time_limits.total_ms < ms) ms = time_limits.total_ms;
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, ms);
}

// Options of every transfer, in the order they are applied.
void set_transfer_options(client_conn* c, const char* url) {
  CURL* easy = c->easy.get();
  curl_easy_setopt(easy, CURLOPT_SHARE, share_handle);
  curl_easy_setopt(easy, CURLOPT_MAXCONNECTS, 5L);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPIDLE, 30L);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPINTVL, 30L);
  curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 0L);
  curl_easy_setopt(easy, CURLOPT_URL, url);
  if (c->is_list_models) {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, c->request_body.get());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE,
                     static_cast<long>(c->request_body ? strlen(c->request_body.get()) : 0));
  }
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, c->headers.get());
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2_0));
  if (c->stream_writer != nullptr) {
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, c->stream_writer);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, c);
  } else {
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, write_callback);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &c->response);
  }
  curl_easy_setopt(easy, CURLOPT_PRIVATE, c);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, c->error_buf);
  curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");
  // Removing a transfer must never wait for a name lookup running in libcurl's resolver
  // thread: the whole loop would wait with it.
  curl_easy_setopt(easy, CURLOPT_QUICK_EXIT, 1L);
  // SIGPIPE is ignored process-wide, so libcurl need not save and restore its handler around
  // every call.
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  // Every handle gets its own zero-filled send buffer of this size (64 KiB by default); the
  // smallest libcurl takes is plenty for a request body sent from memory.
  curl_easy_setopt(easy, CURLOPT_UPLOAD_BUFFERSIZE, 16384L);
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, open_transfer_socket);
  apply_time_limits(c);
}

}  // namespace

slist_ptr build_auth_headers(const provider_entry* p, const char* key) {
  if (p == nullptr || key == nullptr || key[0] == '\0') return nullptr;
  char line[message_buffer_size];
  wipe_on_exit wipe{line, sizeof line};
  if (p->family != provider_family::anthropic) {
    snprintf(line, sizeof line, "Authorization: Bearer %s", key);
    return slist_ptr(curl_slist_append(nullptr, line));
  }
  snprintf(line, sizeof line, "x-api-key: %s", key);
  slist_ptr list(curl_slist_append(nullptr, line));
  if (!list) return nullptr;
  curl_slist* more = curl_slist_append(list.get(), "anthropic-version: 2023-06-01");
  if (more == nullptr) return nullptr;
  return list;
}

std::size_t grown_capacity(std::size_t capacity, std::size_t needed) {
  if (capacity >= needed) return capacity;
  std::size_t cap = capacity == 0 ? 4096 : capacity;
  while (cap < needed) {
    if (cap > SIZE_MAX / 2) return 0;
    cap *= 2;
  }
  return cap;
}

std::size_t write_callback(char* data, std::size_t size, std::size_t nmemb, void* userp) noexcept {
  auto* r = static_cast<response_buffer*>(userp);
  std::size_t n = size * nmemb;
  if (n > r->limit - std::min(r->length, r->limit)) {
    r->exceeded = r->limit;
    return 0;
  }
  std::size_t needed = r->length + n + 1;
  // Never more room than the limit needs: doubling past it would reserve twice the limit.
  std::size_t cap = std::min(grown_capacity(r->capacity, needed), r->limit + 1);
  if (cap == 0) return 0;
  if (cap != r->capacity) {
    void* grown = realloc(r->data.get(), cap);
    if (grown == nullptr) return 0;
    r->data.release();
    r->data.reset(static_cast<char*>(grown));
    r->capacity = cap;
  }
  if (n > 0) memcpy(r->data.get() + r->length, data, n);
  r->length += n;
  r->data.get()[r->length] = '\0';
  return n;
}

bool configure_transfer(client_conn* c, const char* url) {
  c->easy = take_easy_handle();
  if (!c->easy) return false;
  slist_ptr list;
  if (c->api_key && c->api_key.get()[0] != '\0')
    list = build_auth_headers(c->provider, c->api_key.get());
  curl_slist* appended = curl_slist_append(list.get(), content_type);
  if (appended == nullptr) return false;
  list.release();
  c->headers.reset(appended);
  set_transfer_options(c, url);
  c->response.limit = answer_limit(c->is_list_models, c->is_command);
  guard_local_transfer(c, url);
  apply_request_limit(c->easy.get(), c->timeout_ms);
  apply_ca_store(c->easy.get());
  curl_easy_setopt(c->easy.get(), CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c->easy.get(), CURLOPT_SSL_VERIFYHOST, 2L);
  if (debug_enabled) dump_outgoing(c, url);
  return true;
}
