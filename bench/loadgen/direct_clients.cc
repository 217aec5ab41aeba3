// Direct load: the provider request itself, made with libcurl's multi interface in socket-action
// form on one epoll loop, with the transfer options the daemon sets, so that connections are
// kept alive and HTTP/2 streams multiplexed exactly as the daemon's are. This is the floor
// that the daemon's figures are compared with.
#include <signal.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <string_view>

#include "common/curl_handles.h"
#include "common/fd.h"
#include "loadgen/loadgen.h"
#include "transfer/admission.h"

namespace {

struct transfer_slot {
  easy_ptr easy;
  std::string reply;
  std::uint64_t started = 0;
  std::uint64_t first_byte = 0;  // when the first write callback came; 0: not yet
  char error[CURL_ERROR_SIZE] = {};
};

struct loop_state {
  int epoll_fd = -1;
  long timeout_ms = -1;  // libcurl's single timer; -1: none
  std::uint64_t timer_set_at = 0;
};

// CURLOPT_WRITEFUNCTION: keeps the body, and the time of its first byte.
size_t collect_body(char* data, size_t size, size_t count, void* user) noexcept {
  auto* s = static_cast<transfer_slot*>(user);
  if (s->first_byte == 0) s->first_byte = now_ns();
  s->reply.append(data, size * count);
  return size * count;
}

// CURLMOPT_SOCKETFUNCTION: mirror libcurl's interest in the epoll set.
int on_socket(CURL*, curl_socket_t s, int what, void* user, void*) noexcept {
  auto* st = static_cast<loop_state*>(user);
  if (what == CURL_POLL_REMOVE) {
    epoll_ctl(st->epoll_fd, EPOLL_CTL_DEL, s, nullptr);
    return 0;
  }
  epoll_event ev{};
  ev.events = (what & CURL_POLL_IN ? EPOLLIN : 0u) | (what & CURL_POLL_OUT ? EPOLLOUT : 0u);
  ev.data.fd = s;
  if (epoll_ctl(st->epoll_fd, EPOLL_CTL_MOD, s, &ev) != 0 && errno == ENOENT) {
    epoll_ctl(st->epoll_fd, EPOLL_CTL_ADD, s, &ev);
  }
  return 0;
}

// CURLMOPT_TIMERFUNCTION: remember when libcurl wants to be called without an event.
int on_timer(CURLM*, long timeout_ms, void* user) noexcept {
  auto* st = static_cast<loop_state*>(user);
  st->timeout_ms = timeout_ms;
  st->timer_set_at = now_ns();
  return 0;
}

class direct_load {
 public:
  direct_load(const workload& w, const direct_target& t);
  bool run(long target, std::uint64_t end_ns, bool measured, run_result& r, std::uint64_t deadline);

 private:
  void configure(transfer_slot& s);
  bool more_to_issue() const { return target_ > 0 ? issued_ < target_ : now_ns() < end_ns_; }
  void start(std::size_t i);
  void admit_waiting();
  void drain(run_result& r);
  void act(curl_socket_t s, int bits, run_result& r) {
    int running = 0;
    curl_multi_socket_action(multi_.get(), s, bits, &running);
    drain(r);
  }

  const workload& w_;
  const direct_target& t_;
  loop_state st_;
  unique_fd epoll_;
  multi_ptr multi_;
  slist_ptr headers_;
  std::vector<transfer_slot> slots_;
  long target_ = 0;
  std::uint64_t end_ns_ = 0;
  long issued_ = 0;
  long in_flight_ = 0;
  // As in the daemon, libcurl gets only as many transfers as the host's connections carry at
  // once; the others wait here in arrival order instead of in libcurl's pending list, where
  // some would be passed over again and again (see the daemon's transfer/admission.cc).
  std::deque<std::size_t> waiting_;
  int in_libcurl_ = 0;
  bool multiplexed_ = false;
  bool measured_ = false;
};

direct_load::direct_load(const workload& w, const direct_target& t)
    : w_(w), t_(t), slots_(w.clients) {
  epoll_.reset(epoll_create1(EPOLL_CLOEXEC));
  st_.epoll_fd = epoll_.get();
  multi_.reset(curl_multi_init());
  curl_multi_setopt(multi_.get(), CURLMOPT_SOCKETFUNCTION, on_socket);
  curl_multi_setopt(multi_.get(), CURLMOPT_SOCKETDATA, &st_);
  curl_multi_setopt(multi_.get(), CURLMOPT_TIMERFUNCTION, on_timer);
  curl_multi_setopt(multi_.get(), CURLMOPT_TIMERDATA, &st_);
  curl_multi_setopt(multi_.get(), CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
  curl_multi_setopt(multi_.get(), CURLMOPT_MAX_TOTAL_CONNECTIONS, t.max_total_connections);
  curl_multi_setopt(multi_.get(), CURLMOPT_MAX_HOST_CONNECTIONS, t.max_host_connections);
  for (const std::string& h : t.headers) {
    curl_slist* l = curl_slist_append(headers_.get(), h.c_str());
    if (l) {
      headers_.release();
      headers_.reset(l);
    }
  }
  for (std::size_t i = 0; i < slots_.size(); ++i) {
    slots_[i].easy.reset(curl_easy_init());
    configure(slots_[i]);
    curl_easy_setopt(slots_[i].easy.get(), CURLOPT_PRIVATE, reinterpret_cast<void*>(i));
  }
}

// The daemon's transfer options, in its order, for a POST of the body.
void direct_load::configure(transfer_slot& s) {
  CURL* e = s.easy.get();
  curl_easy_setopt(e, CURLOPT_MAXCONNECTS, 5L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, 30L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, 30L);
  curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 0L);
  curl_easy_setopt(e, CURLOPT_URL, t_.url.c_str());
  curl_easy_setopt(e, CURLOPT_POST, 1L);
  curl_easy_setopt(e, CURLOPT_POSTFIELDS, w_.body.data());
  curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(w_.body.size()));
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers_.get());
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2_0));
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, collect_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &s);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, s.error);
  curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(e, CURLOPT_QUICK_EXIT, 1L);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_UPLOAD_BUFFERSIZE, 16384L);
  if (!t_.ca_file.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, t_.ca_file.c_str());
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
}

void direct_load::start(std::size_t i) {
  if (!more_to_issue()) return;
  ++issued_;
  ++in_flight_;
  transfer_slot& s = slots_[i];
  s.reply.clear();
  s.first_byte = 0;
  s.started = now_ns();
  waiting_.push_back(i);
  admit_waiting();
}

void direct_load::admit_waiting() {
  // One host only, so its own limit is the one that counts; 0 means none.
  const long limit = t_.max_host_connections;
  while (!waiting_.empty() &&
         (limit <= 0 || connections_needed({in_libcurl_ + 1, multiplexed_}) <= limit)) {
    const std::size_t i = waiting_.front();
    waiting_.pop_front();
    ++in_libcurl_;
    curl_multi_add_handle(multi_.get(), slots_[i].easy.get());
  }
}

// Records every finished transfer and gives its slot the next request.
void direct_load::drain(run_result& r) {
  int left = 0;
  while (CURLMsg* m = curl_multi_info_read(multi_.get(), &left)) {
    if (m->msg != CURLMSG_DONE) continue;
    CURL* e = m->easy_handle;
    const CURLcode result = m->data.result;
    void* p = nullptr;
    curl_easy_getinfo(e, CURLINFO_PRIVATE, &p);
    const auto i = reinterpret_cast<std::size_t>(p);
    transfer_slot& s = slots_[i];
    const std::uint64_t latency = now_ns() - s.started;
    long status = 0;
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
    long version = 0;
    curl_easy_getinfo(e, CURLINFO_HTTP_VERSION, &version);
    if (version != 0) {
      multiplexed_ = version == CURL_HTTP_VERSION_2_0 || version == CURL_HTTP_VERSION_3;
    }
    curl_multi_remove_handle(multi_.get(), e);
    --in_flight_;
    --in_libcurl_;
    admit_waiting();  // a place is free, also once nothing new is issued
    bool ok = result == CURLE_OK && status == 200;
    if (!ok && r.first_error.empty()) {
      r.first_error = result != CURLE_OK ? std::string(s.error) : "HTTP " + std::to_string(status);
    }
    const std::string_view head = std::string_view(s.reply).substr(0, 4096);
    if (ok && !w_.expect.empty() && head.find(w_.expect) == std::string_view::npos) {
      ok = false;
      if (r.first_error.empty())
        r.first_error = "unexpected reply: " + std::string(head.substr(0, 200));
    }
    if (measured_) {
      if (ok) {
        ++r.ok;
        r.latency_ns.push_back(latency);
        if (s.first_byte != 0) r.first_byte_ns.push_back(s.first_byte - s.started);
        r.reply_bytes += s.reply.size();
      } else {
        ++r.errors;
      }
    }
    start(i);
  }
}

bool direct_load::run(long target, std::uint64_t end_ns, bool measured, run_result& r,
                      std::uint64_t deadline) {
  target_ = target;
  end_ns_ = end_ns;
  issued_ = 0;
  measured_ = measured;
  for (std::size_t i = 0; i < slots_.size(); ++i) start(i);
  act(CURL_SOCKET_TIMEOUT, 0, r);
  std::vector<epoll_event> events(64);
  while (in_flight_ > 0) {
    if (now_ns() > deadline) {
      for (transfer_slot& s : slots_) curl_multi_remove_handle(multi_.get(), s.easy.get());
      if (measured) r.errors += in_flight_;
      in_flight_ = 0;
      in_libcurl_ = 0;
      waiting_.clear();
      return false;
    }
    int wait_ms = 100;
    if (st_.timeout_ms >= 0) {
      const auto waited = static_cast<long>((now_ns() - st_.timer_set_at) / 1000000u);
      wait_ms = static_cast<int>(std::clamp(st_.timeout_ms - waited, 0L, 100L));
    }
    const int n = epoll_wait(epoll_.get(), events.data(), static_cast<int>(events.size()), wait_ms);
    for (int k = 0; k < n; ++k) {
      const std::uint32_t ev = events[k].events;
      const int bits = (ev & EPOLLIN ? CURL_CSELECT_IN : 0) |
                       (ev & EPOLLOUT ? CURL_CSELECT_OUT : 0) |
                       (ev & (EPOLLERR | EPOLLHUP) ? CURL_CSELECT_ERR : 0);
      act(events[k].data.fd, bits, r);
    }
    if (st_.timeout_ms >= 0 &&
        now_ns() - st_.timer_set_at >= static_cast<std::uint64_t>(st_.timeout_ms) * 1000000u) {
      st_.timeout_ms = -1;
      act(CURL_SOCKET_TIMEOUT, 0, r);
    }
  }
  return true;
}

}  // namespace

run_result run_direct_clients(const workload& w, const direct_target& t) {
  run_result r;
  // As in the daemon: SIGPIPE ignored for the whole process, so libcurl is told not to
  // touch signal handlers (CURLOPT_NOSIGNAL).
  signal(SIGPIPE, SIG_IGN);
  curl_global_init(CURL_GLOBAL_ALL);
  {
    direct_load load(w, t);
    const std::uint64_t deadline = now_ns() + static_cast<std::uint64_t>(w.time_limit * 1e9);
    if (w.warmup > 0 && !load.run(w.warmup, 0, false, r, deadline)) {
      r.timed_out = true;
      return r;
    }
    const pid_t self = getpid();
    r.rss_before_kb = process_status_kb(self, "VmRSS");
    const double cpu_before = process_cpu_seconds(self);
    const std::uint64_t t0 = now_ns();
    r.timed_out =
        !load.run(w.count, t0 + static_cast<std::uint64_t>(w.duration * 1e9), true, r, deadline);
    r.seconds = static_cast<double>(now_ns() - t0) / 1e9;
    r.cpu_seconds = process_cpu_seconds(self) - cpu_before;
    r.peak_rss_kb = process_status_kb(self, "VmHWM");
    r.rss_after_kb = process_status_kb(self, "VmRSS");
  }
  curl_global_cleanup();
  return r;
}
