// The time limits of transfers that libcurl cannot keep by itself: a total limit counted from
// the request's arrival rather than from when the transfer got a connection, and the idle
// limit (no byte from the provider for that long), both on the daemon's own timer.
#include <cstdio>

#include "client/client.h"
#include "daemon/daemon.h"
#include "transfer/transfer.h"

namespace {

long idle_limit_ms() { return time_limits.idle_s * 1000; }

void start_idle_limit(client_conn* c, std::int64_t now) {
  c->last_byte_ms = now;
  c->idle_paused = false;
  set_deadline(c, idle_deadline, now + idle_limit_ms());
}

// libcurl's own wording for a total limit that runs out before any byte came.
void end_timed_out(client_conn* c, std::int64_t elapsed_ms) {
  char text[CURL_ERROR_SIZE];
  std::snprintf(text, sizeof text,
                "Operation timed out after %lld milliseconds with 0 bytes received",
                static_cast<long long>(elapsed_ms));
  end_transfer(c, CURLE_OPERATION_TIMEDOUT, text);
}

}  // namespace

long total_limit_ms(const client_conn* c) {
  const long daemon_ms = time_limits.total_ms;
  if (c->timeout_ms <= 0) return daemon_ms;
  return daemon_ms > 0 && daemon_ms < c->timeout_ms ? daemon_ms : c->timeout_ms;
}

bool start_transfer_clocks(client_conn* c, bool from_queue) {
  const bool idle = time_limits.idle_s > 0;
  const long limit = from_queue ? total_limit_ms(c) : 0;
  if (!idle && limit <= 0) {
    if (from_queue) clear_deadline(c);
    return true;
  }
  const std::int64_t now = monotonic_ms();
  if (limit > 0) {
    clear_deadline(c);
    const std::int64_t left = limit_left_ms(limit, c->limit_start_ms, now);
    if (left == 0) {
      end_timed_out(c, now - c->limit_start_ms);
      return false;
    }
    // libcurl counts CURLOPT_TIMEOUT_MS from curl_multi_add_handle: it gets what is left.
    curl_easy_setopt(c->easy.get(), CURLOPT_TIMEOUT_MS, static_cast<long>(left));
  }
  if (idle) start_idle_limit(c, now);
  return true;
}

void on_queue_deadline(client_conn* c, std::int64_t now_ms) {
  if (c->admitted || !c->easy) return;
  if (debug_enabled) {
    std::fprintf(stderr, "[DEBUG] Transfer for fd=%d timed out waiting for a connection\n", c->fd);
  }
  end_timed_out(c, now_ms - c->limit_start_ms);
}

void on_idle_deadline(client_conn* c, std::int64_t now_ms) {
  if (!c->easy || c->idle_paused) return;
  const std::int64_t due = c->last_byte_ms + idle_limit_ms();
  if (due > now_ms) {  // a byte came since the limit was set
    set_deadline(c, idle_deadline, due);
    return;
  }
  // libcurl's wording for its low-speed limit, which this limit replaces.
  char text[CURL_ERROR_SIZE];
  std::snprintf(text, sizeof text,
                "Operation too slow. Less than 1 bytes/sec transferred the last %ld seconds",
                time_limits.idle_s);
  end_transfer(c, CURLE_OPERATION_TIMEDOUT, text);
}

void pause_idle_limit(client_conn* c) {
  if (time_limits.idle_s <= 0) return;
  c->idle_paused = true;
  if (c->timer.kind == idle_deadline) clear_deadline(c);
}

void resume_idle_limit(client_conn* c) {
  if (time_limits.idle_s <= 0 || !c->idle_paused) return;
  start_idle_limit(c, monotonic_ms());
}

int transfer_progress(void* clientp, curl_off_t, curl_off_t dlnow, curl_off_t,
                      curl_off_t) noexcept {
  auto* c = static_cast<client_conn*>(clientp);
  // Body bytes as counted by libcurl, and the header bytes: what the provider has sent. The
  // request body sent does not count.
  long header_bytes = 0;
  if (c->easy) curl_easy_getinfo(c->easy.get(), CURLINFO_HEADER_SIZE, &header_bytes);
  const std::int64_t seen = std::int64_t{dlnow} + header_bytes;
  if (seen != c->bytes_seen) {
    c->bytes_seen = seen;
    c->last_byte_ms = monotonic_ms();
  }
  return 0;
}
