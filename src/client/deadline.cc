// The daemon's own timers: the deadline by which a connection must have delivered its whole
// request, and the limits of transfers that libcurl cannot keep by itself (the total limit of
// a transfer still waiting for a connection, the idle limit). One min-heap of records; the
// loop bounds its wait by the earliest and acts on what is due after each batch. The wait's
// own time-out is used rather than timer_fd, so that a new deadline costs no system call.
#include <cstdio>

#include "client/client.h"
#include "daemon/daemon.h"
#include "transfer/transfer.h"

long request_timeout_ms = default_request_timeout_ms;

namespace {

// Every record on the timer is a client connection, at most one per descriptor.
constexpr int max_timed_records = conn_table_size;
client_conn* timed_records[max_timed_records];
deadline_heap<client_conn> timers(timed_records, max_timed_records);

void on_request_deadline(client_conn* c) {
  if (debug_enabled) {
    std::fprintf(stderr, "[DEBUG] No whole request from fd=%d within %ld ms: closing\n", c->fd,
                 request_timeout_ms);
  }
  retire_conn(c);
}

}  // namespace

void set_deadline(client_conn* c, deadline_kind kind, std::int64_t due_ms) {
  if (!timers.schedule(c, due_ms, kind) && debug_enabled) {
    std::fprintf(stderr, "[WARN] No room on the timer for fd=%d\n", c->fd);
  }
}

void clear_deadline(client_conn* c) { timers.cancel(c); }

int bound_wait_for_deadlines(int wait_ms) {
  const client_conn* first = timers.top();
  if (first == nullptr) return wait_ms;
  return wait_until_due(wait_ms, first->timer.due_ms, monotonic_ms());
}

void run_due_deadlines() {
  if (timers.top() == nullptr) return;
  const std::int64_t now = monotonic_ms();
  while (client_conn* c = timers.top()) {
    if (c->timer.due_ms > now) return;
    const auto kind = static_cast<deadline_kind>(c->timer.kind);
    timers.cancel(c);
    if (c->retired) continue;  // closed once the batch is over
    switch (kind) {
      case request_deadline:
        on_request_deadline(c);
        break;
      case linger_deadline:
        retire_conn(c);
        break;
    }
  }
}

void note_request_complete(client_conn* c) {
  c->request_read = true;
  if (c->timer.kind == request_deadline) timers.cancel(c);
}

bool evict_oldest_waiting() {
  // Every connection still waiting for its request has a deadline the same time after its
  // accept, so the earliest deadline is the longest wait. Out of descriptors is rare enough
  // for a look at each of them.
  client_conn* oldest = nullptr;
  for (client_conn* c : conn_table) {
    if (c == nullptr || c->retired || c->timer.kind != request_deadline) continue;
    if (oldest == nullptr || c->timer.due_ms < oldest->timer.due_ms) oldest = c;
  }
  if (oldest == nullptr) return false;
  if (debug_enabled) {
    std::fprintf(stderr, "[DEBUG] Out of descriptors: closing fd=%d, still without a request\n",
                 oldest->fd);
  }
  retire_conn(oldest);
  return true;
}
