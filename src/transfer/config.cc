// Configuring one provider transfer: headers, options, CA store, the debug dump of the
// outgoing request, and collection of the response body.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "daemon/daemon.h"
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

// The outgoing request in debug mode, as its owner chose to show it.
void dump_outgoing(const transfer* t, const char* url) {
  const char* body = t->shown_body ? t->shown_body.get() : "(GET request)";
  fprintf(stderr, "[DEBUG OUTGOING REQUEST to %s for fd=%d]:\n%s\n\n", url, t->client_fd, body);
}

// The daemon's time limits, when the command line set any. A transfer that exceeds one fails
// with CURLE_OPERATION_TIMEDOUT like any other failed transfer.
void apply_time_limits(transfer* t) {
  CURL* easy = t->easy.get();
  if (time_limits.connect_ms > 0) {
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, time_limits.connect_ms);
  }
  if (time_limits.idle_s > 0) {
    // No byte at all for that long: a long answer that keeps coming is never cut. The daemon
    // keeps this limit on its own timer (on_idle_deadline): libcurl's low-speed check averages
    // over several seconds and counts the request body sent, so it ends a silent provider
    // seconds late.
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, transfer_progress);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, t);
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

// The method and body: a GET has none; a DELETE has one only when it is not empty, sent as a
// POST's would be under the DELETE method (CURLOPT_CUSTOMREQUEST).
void set_request_method(transfer* t) {
  CURL* easy = t->easy.get();
  const long length = t->body_length >= 0 ? t->body_length
                      : t->body           ? static_cast<long>(strlen(t->body.get()))
                                          : 0;
  if (t->method == transfer_method::get || (t->method == transfer_method::del && length == 0)) {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, t->body ? t->body.get() : "");
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE, length);
  }
  if (t->method == transfer_method::del) curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, "DELETE");
}

// Options of every transfer, in the order they are applied.
void set_transfer_options(transfer* t, const char* url) {
  CURL* easy = t->easy.get();
  curl_easy_setopt(easy, CURLOPT_SHARE, share_handle);
  curl_easy_setopt(easy, CURLOPT_MAXCONNECTS, 5L);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPIDLE, 30L);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPINTVL, 30L);
  curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 0L);
  curl_easy_setopt(easy, CURLOPT_URL, url);
  set_request_method(t);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, t->headers.get());
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2_0));
  if (t->streamed) {
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, write_to_sink);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, t);
  } else {
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, write_callback);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t->response);
  }
  curl_easy_setopt(easy, CURLOPT_PRIVATE, t);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, t->error_buf);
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
  apply_time_limits(t);
}

}  // namespace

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

std::size_t write_to_sink(char* data, std::size_t size, std::size_t nmemb, void* userp) noexcept {
  auto* t = static_cast<transfer*>(userp);
  return t->sink->body(*t, data, size * nmemb);
}

bool configure_transfer(transfer* t, const char* url) {
  t->easy = take_easy_handle();
  if (!t->easy) return false;
  if (!t->headers_complete) {
    curl_slist* appended = curl_slist_append(t->headers.get(), content_type);
    if (appended == nullptr) return false;
    t->headers.release();
    t->headers.reset(appended);
  }
  set_transfer_options(t, url);
  t->response.limit = t->answer_limit;
  guard_local_transfer(t, url);
  apply_request_limit(t->easy.get(), t->timeout_ms);
  apply_ca_store(t->easy.get());
  curl_easy_setopt(t->easy.get(), CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(t->easy.get(), CURLOPT_SSL_VERIFYHOST, 2L);
  if (debug_enabled) dump_outgoing(t, url);
  return true;
}
