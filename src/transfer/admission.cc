// Admission of transfers to libcurl, host by host and in arrival order.
//
// libcurl queues a transfer that finds no free connection (CURLMOPT_MAX_HOST_CONNECTIONS,
// CURLMOPT_MAX_TOTAL_CONNECTIONS) in a pending list, and each time a connection frees up it
// lets every pending transfer try again: whichever runs first wins, so under sustained load
// some transfers lose every time and wait until the load stops. The daemon therefore hands
// libcurl only as many transfers of one host as that host's connections can carry at once
// and keeps the rest in a first-in-first-out queue of its own. libcurl's pending list stays
// empty, and the order of service is the order of arrival.
//
// What "can carry" means depends on the host. Over HTTP/1.1 a connection carries one
// transfer, so a host takes at most max_host_connections of them. Over HTTP/2 a connection
// carries up to streams_per_connection streams (CURLMOPT_MAX_CONCURRENT_STREAMS), so a host
// takes that many times more. Which kind a host is becomes known when its first transfer
// ends (CURLINFO_HTTP_VERSION); until then it is treated as HTTP/1.1, which costs a
// multiplexing host nothing but the first few round trips. Connections are counted across
// hosts too, against max_total_connections.
#include <cstdio>
#include <cstring>

#include "daemon/daemon.h"
#include "transfer/transfer.h"

namespace {

// The hosts seen so far. The provider table names a handful, so a small array searched
// from the start is enough; a host that finds no room is admitted without queueing.
constexpr int max_hosts = 32;
host_queue hosts[max_hosts];
int host_count = 0;
std::uint64_t arrivals = 0;

host_queue* find_or_add_host(std::string_view key) {
  for (int i = 0; i < host_count; ++i) {
    if (hosts[i].key_len == key.size() && std::memcmp(hosts[i].key, key.data(), key.size()) == 0)
      return &hosts[i];
  }
  if (host_count == max_hosts || key.size() > sizeof hosts[0].key) return nullptr;
  host_queue* h = &hosts[host_count++];
  std::memcpy(h->key, key.data(), key.size());
  h->key_len = key.size();
  return h;
}

int total_connections() {
  int total = 0;
  for (int i = 0; i < host_count; ++i) {
    total += connections_needed({hosts[i].running, hosts[i].multiplexed});
  }
  return total;
}

void enqueue(host_queue* h, transfer* t) {
  t->queue_prev = h->tail;
  t->queue_next = nullptr;
  if (h->tail != nullptr) {
    h->tail->queue_next = t;
  } else {
    h->head = t;
  }
  h->tail = t;
  ++h->waiting;
}

void unlink(host_queue* h, transfer* t) {
  (t->queue_prev != nullptr ? t->queue_prev->queue_next : h->head) = t->queue_next;
  (t->queue_next != nullptr ? t->queue_next->queue_prev : h->tail) = t->queue_prev;
  t->queue_prev = t->queue_next = nullptr;
  --h->waiting;
}

// The host whose first waiting transfer arrived earliest among those that may take one
// more now; null when none may.
host_queue* next_host_to_serve() {
  const int total = total_connections();
  host_queue* best = nullptr;
  for (int i = 0; i < host_count; ++i) {
    host_queue* h = &hosts[i];
    if (h->head == nullptr || !may_admit({h->running, h->multiplexed}, total)) continue;
    if (best == nullptr || h->head->arrival < best->head->arrival) best = h;
  }
  return best;
}

// Hands the waiting transfers that now fit to libcurl, earliest first. Only
// curl_multi_add_handle is called: it schedules the new transfer through the timer
// (CURLMOPT_TIMERFUNCTION with 0), so nothing completes in here and the callers need not
// expect a drain.
void admit_waiting() {
  while (host_queue* h = next_host_to_serve()) {
    transfer* t = h->head;
    unlink(h, t);
    if (t->sink->abandoned(*t)) {  // its client has gone: its destructor finds nothing to release
      t->host = nullptr;
      continue;
    }
    t->admitted = true;
    ++h->running;
    if (debug_enabled) {
      std::fprintf(stderr, "[DEBUG] Transfer for fd=%d leaves the queue for %.*s\n", t->client_fd,
                   static_cast<int>(h->key_len), h->key);
    }
    // Its time limit has run while it waited: what is left of it, if anything.
    if (!start_transfer_clocks(t, true)) continue;
    CURLMcode mc = curl_multi_add_handle(multi_handle, t->easy.get());
    if (mc != CURLM_OK) abandon_transfer(t, mc);
  }
}

}  // namespace

std::string_view host_key(std::string_view url) {
  const std::size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return url;
  const std::size_t authority_end = url.find_first_of("/?#", scheme_end + 3);
  return url.substr(0, authority_end);
}

void admit_or_queue(transfer* t, const char* url) {
  host_queue* h = find_or_add_host(host_key(url));
  t->host = h;
  t->arrival = ++arrivals;
  // The total limit counts from here, however long the transfer then waits for a connection.
  const long limit = total_limit_ms(t);
  if (limit > 0) t->limit_start_ms = monotonic_ms();
  if (h == nullptr ||
      (h->head == nullptr && may_admit({h->running, h->multiplexed}, total_connections()))) {
    t->admitted = h != nullptr;
    if (h != nullptr) ++h->running;
    start_transfer_clocks(t, false);
    run_new_transfer(t);
    return;
  }
  enqueue(h, t);
  if (limit > 0) set_transfer_deadline(t, queue_deadline, t->limit_start_ms + limit);
  if (debug_enabled) {
    std::fprintf(stderr, "[DEBUG] Transfer for fd=%d waits for a connection to %.*s (%d ahead)\n",
                 t->client_fd, static_cast<int>(h->key_len), h->key, h->waiting - 1);
  }
}

void note_transfer_protocol(transfer* t, long http_version) {
  if (t->host == nullptr || http_version == 0) return;
  t->host->multiplexed =
      http_version == CURL_HTTP_VERSION_2_0 || http_version == CURL_HTTP_VERSION_3;
}

void release_transfer_slot(transfer* t) {
  clear_transfer_deadline(t);  // the limits of its transfer end with it
  host_queue* h = t->host;
  if (h == nullptr) return;
  t->host = nullptr;
  if (t->admitted) {
    t->admitted = false;
    --h->running;
  } else {
    unlink(h, t);
  }
  admit_waiting();
}
