// libcurl's multi interface in socket-action form, driven by the daemon's epoll loop:
// start-up of the engine, starting a transfer, the socket and timer callbacks, and the
// completion drain.
#include <malloc.h>
#include <sys/epoll.h>
#include <sys/timerfd.h>
#include <syslog.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "common/credential_header.h"
#include "daemon/daemon.h"
#include "transfer/transfer.h"

CURLSH* share_handle = nullptr;
CURLM* multi_handle = nullptr;
unsigned char curl_socket_marks[curl_socket_marks_size];

namespace {
// libcurl's own allocations, counted when they fail: curl_easy_reset reports nothing, and a
// reset that ran out of memory half way leaves a handle without its defaults. What libcurl
// frees is wiped first: it assembles each request's header lines, the key among them, in
// buffers of its own.
unsigned long curl_allocation_failures = 0;

void* counted_malloc(std::size_t n) {
  void* p = std::malloc(n);
  if (p == nullptr && n > 0) ++curl_allocation_failures;
  return p;
}
void wiping_free(void* p) {
  if (p != nullptr) explicit_bzero(p, malloc_usable_size(p));
  std::free(p);
}
// A block that grows moves by hand, so that the old one is wiped, never left as it was.
void* counted_realloc(void* old, std::size_t n) {
  if (old == nullptr) return counted_malloc(n);
  const std::size_t had = malloc_usable_size(old);
  if (n <= had && n > 0) return old;
  void* p = counted_malloc(n);
  if (p == nullptr) return nullptr;
  std::memcpy(p, old, std::min(had, n));
  wiping_free(old);
  return p;
}
char* counted_strdup(const char* text) {
  char* p = strdup(text);
  if (p == nullptr) ++curl_allocation_failures;
  return p;
}
void* counted_calloc(std::size_t count, std::size_t size) {
  void* p = std::calloc(count, size);
  if (p == nullptr && count > 0 && size > 0) ++curl_allocation_failures;
  return p;
}
}  // namespace

engine_init init_transfer_engine() {
  if (curl_global_init_mem(CURL_GLOBAL_ALL, counted_malloc, wiping_free, counted_realloc,
                           counted_strdup, counted_calloc) != CURLE_OK) {
    return engine_init::global_failed;
  }
  share_ptr share(curl_share_init());
  if (!share) return engine_init::share_failed;
  // Name lookups are shared through the share handle. Connections are not: every transfer
  // runs in the one multi handle, whose own pool already shares them, and libcurl applies
  // CURLMOPT_MAX_HOST_CONNECTIONS and CURLMOPT_MAX_TOTAL_CONNECTIONS only to that pool; with
  // the connection cache in the share handle the limits below would not hold.
  curl_share_setopt(share.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  share_handle = share.release();
  multi_ptr multi(curl_multi_init());
  if (!multi) return engine_init::multi_failed;
  curl_multi_setopt(multi.get(), CURLMOPT_SOCKETFUNCTION, socket_callback);
  curl_multi_setopt(multi.get(), CURLMOPT_TIMERFUNCTION, timer_callback);
  curl_multi_setopt(multi.get(), CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
  curl_multi_setopt(multi.get(), CURLMOPT_MAX_TOTAL_CONNECTIONS, long{max_total_connections});
  curl_multi_setopt(multi.get(), CURLMOPT_MAX_HOST_CONNECTIONS, long{max_host_connections});
  curl_multi_setopt(multi.get(), CURLMOPT_MAX_CONCURRENT_STREAMS, long{streams_per_connection});
  multi_handle = multi.release();
  return engine_init::ok;
}

namespace {
// Easy handles of ended transfers, reset to libcurl's defaults and kept for the next ones: a
// new handle costs a large zero-filled allocation and the setting of every default. One whose
// request held a key waits among the spent ones for replace_spent_handles, which releases it
// and puts a new one in its place.
constexpr int easy_pool_size = 64;
CURL* easy_pool[easy_pool_size];
int easy_pool_count = 0;
CURL* spent_handles[easy_pool_size];
int spent_count = 0;
}  // namespace

easy_ptr take_easy_handle() {
  if (easy_pool_count > 0) return easy_ptr(easy_pool[--easy_pool_count]);
  return easy_ptr(curl_easy_init());
}

void recycle_easy_handle(easy_ptr easy, bool held_key) {
  if (!easy) return;
  if (held_key) {
    // Released once the answer is out, not before it; at once when too many wait.
    if (spent_count < easy_pool_size) spent_handles[spent_count++] = easy.release();
    return;
  }
  if (easy_pool_count == easy_pool_size) return;
  const unsigned long failures = curl_allocation_failures;
  curl_easy_reset(easy.get());
  // A reset that ran out of memory may have left defaults unset: that handle is released.
  if (curl_allocation_failures != failures) return;
  easy_pool[easy_pool_count++] = easy.release();
}

bool headers_carry_key(const curl_slist* headers) {
  for (const curl_slist* h = headers; h != nullptr; h = h->next) {
    const std::string_view line(h->data);
    const std::size_t colon = line.find(':');
    if (colon != std::string_view::npos && is_credential_header(line.substr(0, colon))) {
      return true;
    }
  }
  return false;
}

void replace_spent_handles() {
  while (spent_count > 0) {
    curl_easy_cleanup(spent_handles[--spent_count]);
    if (easy_pool_count == easy_pool_size) continue;
    if (CURL* fresh = curl_easy_init()) easy_pool[easy_pool_count++] = fresh;
  }
}

void release_easy_handle_pool() {
  while (spent_count > 0) curl_easy_cleanup(spent_handles[--spent_count]);
  while (easy_pool_count > 0) curl_easy_cleanup(easy_pool[--easy_pool_count]);
}

void release_transfer_engine() {
  release_easy_handle_pool();
  curl_multi_cleanup(multi_handle);
  multi_handle = nullptr;
  curl_share_cleanup(share_handle);
  share_handle = nullptr;
  curl_global_cleanup();
}

std::uint32_t epoll_events_for(int what) {
  switch (what) {
    case CURL_POLL_IN:
      return EPOLLIN;
    case CURL_POLL_OUT:
      return EPOLLOUT;
    case CURL_POLL_INOUT:
      return EPOLLIN | EPOLLOUT;
    default:
      return 0;
  }
}

int curl_select_bits(std::uint32_t epoll_events) {
  int bits = 0;
  if (epoll_events & EPOLLIN) bits |= CURL_CSELECT_IN;
  if (epoll_events & EPOLLOUT) bits |= CURL_CSELECT_OUT;
  if (epoll_events & (EPOLLERR | EPOLLHUP)) bits |= CURL_CSELECT_ERR;
  return bits;
}

namespace {
// The transfer whose first run is under way, and what libcurl did for it (see
// run_new_transfer).
CURL* starting_easy = nullptr;
bool starting_watched = false;
bool starting_timed = false;

// Sockets that epoll refused to watch, noted by socket_callback and dealt with as soon as
// the libcurl call that reported them has returned (libcurl must not be called from its
// callbacks). `owner` is the transfer the socket was for, when libcurl named one of ours; it
// is checked again before use.
struct unwatched_socket {
  curl_socket_t s;
  int error;
  transfer* owner;
};
constexpr int unwatched_max = 64;
unwatched_socket unwatched[unwatched_max];
int unwatched_count = 0;

// Every transfer alive, newest first: what a pointer that libcurl hands back is checked
// against.
transfer* live_head = nullptr;

bool is_live(const transfer* t) {
  for (const transfer* l = live_head; l != nullptr; l = l->live_next) {
    if (l == t) return true;
  }
  return false;
}

// The transfer `easy` belongs to, or null for libcurl's internal handles. Used only to say
// which transfer a socket that cannot be watched belongs to.
transfer* transfer_owner(CURL* easy) {
  char* p = nullptr;
  if (easy == nullptr || curl_easy_getinfo(easy, CURLINFO_PRIVATE, &p) != CURLE_OK) return nullptr;
  auto* t = reinterpret_cast<transfer*>(p);
  return t != nullptr && is_live(t) && t->easy.get() == easy ? t : nullptr;
}

}  // namespace

void fail_unwatched_transfers() {
  while (unwatched_count > 0) {
    const unwatched_socket u = unwatched[--unwatched_count];
    if (debug_enabled) {
      fprintf(stderr, "[ERR] epoll_ctl: transfer socket %d: %s\n", u.s, strerror(u.error));
    }
    transfer* t = u.owner;
    if (t != nullptr && is_live(t) && t->easy && !t->sink->abandoned(*t)) {
      char text[CURL_ERROR_SIZE];
      snprintf(text, sizeof text, "Cannot watch the connection to the provider: %s",
               strerror(u.error));
      abandon_transfer(t, CURLM_OK, text);
      continue;
    }
    // Not one of ours by name (libcurl passed an internal handle): libcurl is told that the
    // socket failed, and ends what depends on it.
    int running = 0;
    curl_multi_socket_action(multi_handle, u.s, CURL_CSELECT_ERR, &running);
  }
}

transfer_start_watch::transfer_start_watch(CURL* easy) {
  starting_easy = easy;
  starting_watched = false;
  starting_timed = false;
}
transfer_start_watch::~transfer_start_watch() { starting_easy = nullptr; }
bool transfer_start_watch::moved_on() const { return starting_watched || starting_timed; }

int socket_callback(CURL* easy, curl_socket_t s, int what, void*, void*) noexcept {
  if (easy != nullptr && easy == starting_easy && what != CURL_POLL_REMOVE) {
    starting_watched = true;
  }
  if (s < 0 || s >= curl_socket_marks_size) {
    if (debug_enabled) fprintf(stderr, "[WARN] curl socket %d out of range\n", s);
    return 0;
  }
  if (what == CURL_POLL_REMOVE) {
    curl_socket_marks[s] = 0;
    watch_descriptor(s, 0, watch_op::remove);
    return 0;
  }
  // Unmarked, the socket is new or its registration was removed (a connection kept for
  // another transfer comes back so): it is added, which spares a failing modify. Marked, it
  // is modified; libcurl may have closed it and opened another under the same number since,
  // and that one is added.
  const int rc =
      watch_descriptor(s, epoll_events_for(what),
                       curl_socket_marks[s] ? watch_op::modify_or_add : watch_op::add_or_modify);
  if (rc >= 0) {
    curl_socket_marks[s] = 1;
    // A new registration: an entry of the current batch that names this number was meant
    // for the descriptor that had it before.
    if (rc == 1) note_new_descriptor(s);
    return 0;
  }
  // Returning an error here would fail every transfer of the multi handle
  // (CURLMOPT_SOCKETFUNCTION(3)); only the one that needs this socket is ended, afterwards.
  curl_socket_marks[s] = 0;
  if (unwatched_count < unwatched_max)
    unwatched[unwatched_count++] = {s, errno, transfer_owner(easy)};
  return 0;
}

itimerspec timer_setting(long timeout_ms, timespec now) {
  itimerspec its{};
  if (timeout_ms < 0) return its;
  its.it_value.tv_sec = now.tv_sec + timeout_ms / 1000;
  its.it_value.tv_nsec = now.tv_nsec + (timeout_ms % 1000) * 1000000L;
  if (its.it_value.tv_nsec >= 1000000000L) {
    its.it_value.tv_sec += 1;
    its.it_value.tv_nsec -= 1000000000L;
  }
  // An all-zero expiry would disarm the timer: the smallest non-zero one is due at once.
  if (its.it_value.tv_sec == 0 && its.it_value.tv_nsec == 0) its.it_value.tv_nsec = 1;
  return its;
}

namespace {
// libcurl's last wish for its timeout, applied to timer_fd when the loop is about to wait.
// Within one dispatch libcurl often asks for "due now" and then for "none" (a transfer that
// ends in its first run); only the last wish matters.
long pending_timeout_ms = -1;
timespec pending_asked_at = {};
bool timer_pending = false;
bool timer_armed = false;
}  // namespace

int timer_callback(CURLM*, long timeout_ms, void*) noexcept {
  pending_timeout_ms = timeout_ms;
  if (timeout_ms >= 0) {
    clock_gettime(CLOCK_MONOTONIC, &pending_asked_at);
    if (starting_easy != nullptr) starting_timed = true;
  }
  timer_pending = true;
  return 0;
}

int apply_pending_timer() {
  if (!timer_pending) return -1;
  timer_pending = false;
  if (pending_timeout_ms < 0 && !timer_armed) return -1;
  itimerspec its = timer_setting(pending_timeout_ms, pending_asked_at);
  if (timerfd_settime(timer_fd, TFD_TIMER_ABSTIME, &its, nullptr) < 0) {
    // Without the timer, due transfers and time-outs would wait for the next socket event:
    // the wait itself is bounded instead, and the timer tried again after it.
    report_errno("timerfd_settime", LOG_ERR);
    timer_pending = true;
    return pending_timeout_ms < 0 ? -1 : static_cast<int>(std::min(pending_timeout_ms, 1000L));
  }
  timer_armed = pending_timeout_ms >= 0;
  return -1;
}

void on_timer_expired() {
  timer_armed = false;  // one-shot: the expiry that was just read disarmed it
  int running = 0;
  curl_multi_socket_action(multi_handle, CURL_SOCKET_TIMEOUT, 0, &running);
  fail_unwatched_transfers();
  drain_completed_transfers();
}

void on_transfer_socket_ready(int fd, std::uint32_t events) {
  int running = 0;
  curl_multi_socket_action(multi_handle, fd, curl_select_bits(events), &running);
  fail_unwatched_transfers();
  drain_completed_transfers();
}

namespace {

transfer_head curl_transfer_head(const transfer& t) {
  transfer_head head;
  CURL* easy = t.easy.get();
  if (easy == nullptr) return head;
  head.easy = easy;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &head.status);
  curl_easy_getinfo(easy, CURLINFO_CONTENT_TYPE, &head.content_type);
  return head;
}

// What `t` tells once it has ended, read while its handle still exists: the protocol its host
// speaks, and what its owner reads.
void take_transfer_info(transfer* t, CURL* easy, CURLcode result) {
  long version = 0;
  if (easy != nullptr) curl_easy_getinfo(easy, CURLINFO_HTTP_VERSION, &version);
  note_transfer_protocol(t, version);
  if (t->sink->ended == nullptr) return;
  transfer_end end;
  static_cast<transfer_head&>(end) = curl_transfer_head(*t);
  end.result = result;
  t->sink->ended(*t, end);
}

// Takes `t` out of libcurl, keeps its handle for a later transfer and gives back its place.
void release_handle(transfer* t) {
  // A transfer still waiting for a connection was never added: libcurl refuses its removal,
  // which changes nothing.
  curl_multi_remove_handle(multi_handle, t->easy.get());
  recycle_easy_handle(std::move(t->easy), t->body_holds_key || headers_carry_key(t->headers.get()));
  release_transfer_slot(t);
}

}  // namespace

void drain_completed_transfers() {
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi_handle, &left)) {
    if (msg->msg != CURLMSG_DONE) continue;
    // The message does not survive the removal of its handle.
    CURL* easy = msg->easy_handle;
    CURLcode result = msg->data.result;
    transfer* t = nullptr;
    curl_easy_getinfo(easy, CURLINFO_PRIVATE, reinterpret_cast<char**>(&t));
    if (t == nullptr) {
      curl_multi_remove_handle(multi_handle, easy);
      curl_easy_cleanup(easy);
      continue;
    }
    if (t->sink->abandoned(*t)) {  // its client has gone: nobody to answer
      release_handle(t);
      continue;
    }
    note_transfer_end(t, easy, result);
    take_transfer_info(t, easy, result);
    release_handle(t);
    t->sink->done(*t, result);
  }
}

void end_transfer(transfer* t, CURLcode result, const char* text) {
  take_transfer_info(t, t->easy.get(), result);
  release_handle(t);
  // Written once libcurl has let go of the handle, which points at this buffer.
  snprintf(t->error_buf, sizeof t->error_buf, "%s", text);
  t->sink->done(*t, result);
}

namespace {

bool curl_start_transfer(transfer* t, const char* url) {
  if (t->live_prev == nullptr && live_head != t) {
    t->live_next = live_head;
    if (live_head != nullptr) live_head->live_prev = t;
    live_head = t;
  }
  if (!configure_transfer(t, url)) return false;
  admit_or_queue(t, url);
  return true;
}

void curl_resume_transfer(transfer* t) {
  if (!t->easy) return;
  resume_idle_limit(t);
  // The write callback may run inside this call with what libcurl held back
  // (curl_easy_pause(3)); the loop's timer then moves the transfer on.
  curl_easy_pause(t->easy.get(), CURLPAUSE_CONT);
}

}  // namespace

const transfer_engine curl_transfer_engine = {curl_start_transfer, curl_resume_transfer,
                                              curl_transfer_head};

namespace {
const transfer_engine* active_engine = &curl_transfer_engine;
}  // namespace

const transfer_engine* use_transfer_engine(const transfer_engine* e) {
  const transfer_engine* previous = active_engine;
  active_engine = e;
  return previous;
}

bool start_transfer(transfer* t, const char* url) { return active_engine->start(t, url); }

void resume_transfer(transfer* t) { active_engine->resume(t); }

transfer_head read_transfer_head(const transfer& t) { return active_engine->head(t); }

// A transfer that libcurl refused to take or to start (it runs out of memory there, for
// one) would never be moved on: no socket is watched for it, no time-out set and no
// completion reported, and its owner would wait for good. It is reported as failed instead.
void abandon_transfer(transfer* t, CURLMcode mc, const char* text) {
  release_handle(t);
  if (text != nullptr) {
    snprintf(t->error_buf, sizeof t->error_buf, "%s", text);
  } else if (t->error_buf[0] == '\0') {
    snprintf(t->error_buf, sizeof t->error_buf, "%s", curl_multi_strerror(mc));
  }
  t->sink->done(*t, CURLE_FAILED_INIT);
}

transfer::~transfer() {
  // libcurl points into the header list and the buffers below: the handle goes first.
  if (easy) {
    curl_multi_remove_handle(multi_handle, easy.get());
    recycle_easy_handle(std::move(easy), body_holds_key || headers_carry_key(headers.get()));
  }
  release_transfer_slot(this);
  if (live_prev != nullptr || live_head == this) {
    (live_prev != nullptr ? live_prev->live_next : live_head) = live_next;
    if (live_next != nullptr) live_next->live_prev = live_prev;
  }
  headers.reset();
  wipe_text(body);
  wipe_text(shown_body);
}

void run_new_transfer(transfer* t) {
  CURLMcode mc = curl_multi_add_handle(multi_handle, t->easy.get());
  if (mc != CURLM_OK) {
    abandon_transfer(t, mc);
    return;
  }
  // An error from the first run may belong to another transfer that was due at the same
  // time (curl_multi_socket_action(3): an error concerns the whole multi handle). The new
  // transfer is given up only when the run left it with nothing to move it on: no socket of
  // its own registered and no timer asked for.
  transfer_start_watch watch(t->easy.get());
  int running = 0;
  mc = curl_multi_socket_action(multi_handle, CURL_SOCKET_TIMEOUT, 0, &running);
  const bool moved_on = watch.moved_on();
  if (mc != CURLM_OK && !moved_on) abandon_transfer(t, mc);
  fail_unwatched_transfers();
  // A transfer that already ended in its first run (a refused local connection) is
  // answered now.
  drain_completed_transfers();
}
