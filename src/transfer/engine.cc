// libcurl's multi interface in socket-action form, driven by the daemon's epoll loop:
// start-up of the engine, the socket and timer callbacks, and the completion drain.
#include <sys/epoll.h>
#include <sys/timerfd.h>

#include <cerrno>
#include <cstdio>

#include "audit/audit.h"
#include "client/client.h"
#include "daemon/daemon.h"
#include "routing/routing.h"
#include "transfer/transfer.h"

CURLSH* share_handle = nullptr;
CURLM* multi_handle = nullptr;
unsigned char curl_socket_marks[curl_socket_marks_size];

engine_init init_transfer_engine() {
  if (curl_global_init(CURL_GLOBAL_ALL) != CURLE_OK) return engine_init::global_failed;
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
}  // namespace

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
    epoll_ctl(epoll_fd, EPOLL_CTL_DEL, s, nullptr);
    return 0;
  }
  curl_socket_marks[s] = 1;
  epoll_event ev{};
  ev.events = epoll_events_for(what);
  ev.data.u64 = static_cast<std::uint64_t>(s);
  // CURL_POLL_REMOVE is not a close, and a socket may come back: modify first and add only
  // when it is not registered (CURLMOPT_SOCKETFUNCTION(3)).
  if (epoll_ctl(epoll_fd, EPOLL_CTL_MOD, s, &ev) < 0 && errno == ENOENT) {
    // A new registration: an entry of the current batch that names this number was meant
    // for the descriptor that had it before.
    if (epoll_ctl(epoll_fd, EPOLL_CTL_ADD, s, &ev) == 0) note_new_descriptor(s);
  }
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

void apply_pending_timer() {
  if (!timer_pending) return;
  timer_pending = false;
  if (pending_timeout_ms < 0 && !timer_armed) return;
  itimerspec its = timer_setting(pending_timeout_ms, pending_asked_at);
  timerfd_settime(timer_fd, TFD_TIMER_ABSTIME, &its, nullptr);
  timer_armed = pending_timeout_ms >= 0;
}

void on_timer_expired() {
  timer_armed = false;  // one-shot: the expiry that was just read disarmed it
  int running = 0;
  curl_multi_socket_action(multi_handle, CURL_SOCKET_TIMEOUT, 0, &running);
  drain_completed_transfers();
}

void on_transfer_socket_ready(int fd, std::uint32_t events) {
  int running = 0;
  curl_multi_socket_action(multi_handle, fd, curl_select_bits(events), &running);
  drain_completed_transfers();
}

void drain_completed_transfers() {
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi_handle, &left)) {
    if (msg->msg != CURLMSG_DONE) continue;
    // The message does not survive the removal of its handle.
    CURL* easy = msg->easy_handle;
    CURLcode result = msg->data.result;
    client_conn* c = nullptr;
    curl_easy_getinfo(easy, CURLINFO_PRIVATE, reinterpret_cast<char**>(&c));
    if (c == nullptr) {
      curl_multi_remove_handle(multi_handle, easy);
      curl_easy_cleanup(easy);
      continue;
    }
    if (log_enabled) {
      long code = 0;
      curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
      c->status_code = code;
      if (!c->is_list_models && !c->is_command) extract_usage(c);
    }
    long version = 0;
    curl_easy_getinfo(easy, CURLINFO_HTTP_VERSION, &version);
    note_transfer_protocol(c, version);
    curl_multi_remove_handle(multi_handle, easy);
    c->easy.reset();
    release_transfer_slot(c);
    if (result != CURLE_OK) {
      send_failure_reply(c);
    } else {
      send_provider_reply(c);
    }
  }
}
