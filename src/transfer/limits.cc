// The time limits of transfers that libcurl cannot keep by itself: a total limit counted from
// the request's arrival rather than from when the transfer got a connection, and the idle
// limit (no byte from the provider for that long), both on the daemon's own timer.
#include <cstdio>

#include "daemon/daemon.h"
#include "transfer/transfer.h"

namespace {

// Every transfer on the timer: at most one per client connection, and one per provider row
// for a model listing.
constexpr int max_timed_transfers = descriptor_table_size * 16;
transfer* timed_transfers[max_timed_transfers];
deadline_heap<transfer> timers(timed_transfers, max_timed_transfers);

long idle_limit_ms() { return time_limits.idle_s * 1000; }

void start_idle_limit(transfer* t, std::int64_t now) {
  t->last_byte_ms = now;
  t->idle_paused = false;
  set_transfer_deadline(t, idle_deadline, now + idle_limit_ms());
}

// libcurl's own wording for a total limit that runs out before any byte came.
void end_timed_out(transfer* t, std::int64_t elapsed_ms) {
  char text[CURL_ERROR_SIZE];
  std::snprintf(text, sizeof text,
                "Operation timed out after %lld milliseconds with 0 bytes received",
                static_cast<long long>(elapsed_ms));
  end_transfer(t, CURLE_OPERATION_TIMEDOUT, text);
}

}  // namespace

long total_limit_ms(const transfer* t) {
  const long daemon_ms = time_limits.total_ms;
  if (t->timeout_ms <= 0) return daemon_ms;
  return daemon_ms > 0 && daemon_ms < t->timeout_ms ? daemon_ms : t->timeout_ms;
}

bool start_transfer_clocks(transfer* t, bool from_queue) {
  const bool idle = time_limits.idle_s > 0;
  const long limit = from_queue ? total_limit_ms(t) : 0;
  if (!idle && limit <= 0) {
    if (from_queue) clear_transfer_deadline(t);
    return true;
  }
  const std::int64_t now = monotonic_ms();
  if (limit > 0) {
    clear_transfer_deadline(t);
    const std::int64_t left = limit_left_ms(limit, t->limit_start_ms, now);
    if (left == 0) {
      end_timed_out(t, now - t->limit_start_ms);
      return false;
    }
    // libcurl counts CURLOPT_TIMEOUT_MS from curl_multi_add_handle: it gets what is left.
    curl_easy_setopt(t->easy.get(), CURLOPT_TIMEOUT_MS, static_cast<long>(left));
  }
  if (idle) start_idle_limit(t, now);
  return true;
}

void on_queue_deadline(transfer* t, std::int64_t now_ms) {
  if (t->admitted || !t->easy) return;
  if (debug_enabled) {
    std::fprintf(stderr, "[DEBUG] Transfer for fd=%d timed out waiting for a connection\n",
                 t->client_fd);
  }
  end_timed_out(t, now_ms - t->limit_start_ms);
}

void on_idle_deadline(transfer* t, std::int64_t now_ms) {
  if (!t->easy || t->idle_paused) return;
  const std::int64_t due = t->last_byte_ms + idle_limit_ms();
  if (due > now_ms) {  // a byte came since the limit was set
    set_transfer_deadline(t, idle_deadline, due);
    return;
  }
  // libcurl's wording for its low-speed limit, which this limit replaces.
  char text[CURL_ERROR_SIZE];
  std::snprintf(text, sizeof text,
                "Operation too slow. Less than 1 bytes/sec transferred the last %ld seconds",
                time_limits.idle_s);
  end_transfer(t, CURLE_OPERATION_TIMEDOUT, text);
}

void pause_idle_limit(transfer* t) {
  if (time_limits.idle_s <= 0) return;
  t->idle_paused = true;
  if (t->timer.kind == idle_deadline) clear_transfer_deadline(t);
}

void resume_idle_limit(transfer* t) {
  if (time_limits.idle_s <= 0 || !t->idle_paused) return;
  start_idle_limit(t, monotonic_ms());
}

int transfer_progress(void* clientp, curl_off_t, curl_off_t dlnow, curl_off_t,
                      curl_off_t) noexcept {
  auto* t = static_cast<transfer*>(clientp);
  // Body bytes as counted by libcurl, and the header bytes: what the provider has sent. The
  // request body sent does not count.
  long header_bytes = 0;
  if (t->easy) curl_easy_getinfo(t->easy.get(), CURLINFO_HEADER_SIZE, &header_bytes);
  const std::int64_t seen = std::int64_t{dlnow} + header_bytes;
  if (seen != t->bytes_seen) {
    t->bytes_seen = seen;
    t->last_byte_ms = monotonic_ms();
  }
  return 0;
}

void set_transfer_deadline(transfer* t, transfer_deadline kind, std::int64_t due_ms) {
  if (!timers.schedule(t, due_ms, kind) && debug_enabled) {
    std::fprintf(stderr, "[WARN] No room on the timer for fd=%d\n", t->client_fd);
  }
}

void clear_transfer_deadline(transfer* t) { timers.cancel(t); }

int bound_wait_for_transfer_deadlines(int wait_ms) {
  const transfer* first = timers.top();
  if (first == nullptr) return wait_ms;
  return wait_until_due(wait_ms, first->timer.due_ms, monotonic_ms());
}

void run_due_transfer_deadlines() {
  if (timers.top() == nullptr) return;
  const std::int64_t now = monotonic_ms();
  while (transfer* t = timers.top()) {
    if (t->timer.due_ms > now) return;
    const auto kind = static_cast<transfer_deadline>(t->timer.kind);
    timers.cancel(t);
    if (t->sink->abandoned(*t)) continue;  // released with its owner
    if (kind == queue_deadline) {
      on_queue_deadline(t, now);
    } else {
      on_idle_deadline(t, now);
    }
  }
}
