// Load through the daemon: N non-blocking clients on one epoll loop. Each connects to the
// UNIX socket (or, for the HTTP door, a TCP listener), writes one request (framed, or an HTTP
// request to the HTTP door) and reads the reply to end of file, then starts over; with
// keep-alive, a client reads each response to its Content-Length and sends its next request
// on the same connection.
#include <netdb.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "client/wire.h"
#include "common/fd.h"
#include "loadgen/loadgen.h"

namespace {

constexpr std::size_t head_size = 4096;  // reply bytes kept for checking

struct client_slot {
  unique_fd fd;
  bool writing = false;
  bool waiting_retry = false;  // the socket's backlog was full; connect again shortly
  std::size_t sent = 0;
  std::uint64_t received = 0;
  std::uint64_t started = 0;
  // HTTP door: when the first byte after the header block came; 0: not yet.
  std::uint64_t first_body = 0;
  char head[head_size + 4] = {};
};

// One phase (warm-up or measured) of the run.
struct phase {
  long target = 0;  // requests to finish; 0: run until `end_ns`
  std::uint64_t end_ns = 0;
  long issued = 0;
  bool measured = false;
};

class daemon_load {
 public:
  // `addr` is where each client connects (a UNIX or a TCP address).
  daemon_load(const workload& w, const sockaddr_storage& addr, socklen_t addr_len,
              const daemon_door& door)
      : w_(w),
        http_(door.http),
        keep_alive_(door.http && door.keep_alive),
        slots_(w.clients),
        addr_(addr),
        addr_len_(addr_len) {
    if (http_) {
      const std::string request = http_post_request(
          door.path, door.tcp.empty() ? "localhost" : door.tcp, door.headers, w.body, keep_alive_);
      frame_.assign(request.begin(), request.end());
    } else {
      frame_.resize(4 + w.body.size());
      encode_length(static_cast<std::uint32_t>(w.body.size()),
                    reinterpret_cast<unsigned char*>(frame_.data()));
      std::memcpy(frame_.data() + 4, w.body.data(), w.body.size());
    }
    epoll_.reset(epoll_create1(EPOLL_CLOEXEC));
    scratch_.resize(256 * 1024);
  }

  // Runs one phase to its end; false when the time limit ran out.
  bool run(phase& ph, run_result& r, std::uint64_t deadline);

 private:
  bool more_to_issue(const phase& ph) const {
    if (ph.target > 0) return ph.issued < ph.target;
    return now_ns() < ph.end_ns;
  }
  void start(std::size_t i, phase& ph, run_result& r, bool fresh);
  void write_more(std::size_t i, phase& ph, run_result& r);
  void read_more(std::size_t i, phase& ph, run_result& r);
  void note_first_body(client_slot& s, std::uint64_t now);
  void finish(std::size_t i, phase& ph, run_result& r, bool complete);
  void fail(std::size_t i, phase& ph, run_result& r, const char* what);
  void watch(std::size_t i, std::uint32_t events, int op);

  const workload& w_;
  const bool http_;
  const bool keep_alive_;
  std::vector<client_slot> slots_;
  std::vector<char> frame_;
  std::vector<char> scratch_;
  const sockaddr_storage addr_;
  const socklen_t addr_len_;
  unique_fd epoll_;
  std::vector<std::size_t> to_start_;  // slots whose next request starts in the next turn
  long in_flight_ = 0;
  long retries_pending_ = 0;
};

void daemon_load::watch(std::size_t i, std::uint32_t events, int op) {
  epoll_event ev{};
  ev.events = events;
  ev.data.u64 = i;
  epoll_ctl(epoll_.get(), op, slots_[i].fd.get(), &ev);
}

// Opens a connection for slot i and sends what the socket takes. `fresh` is false when the
// slot retries a connection refused for a full backlog: the request keeps its start time.
void daemon_load::start(std::size_t i, phase& ph, run_result& r, bool fresh) {
  client_slot& s = slots_[i];
  if (fresh) {
    if (!more_to_issue(ph)) return;
    ++ph.issued;
    ++in_flight_;
    s.started = now_ns();
    s.sent = 0;
    s.received = 0;
    s.first_body = 0;
  }
  s.waiting_retry = false;
  if (s.fd.valid()) {  // kept from the last request
    s.writing = true;
    watch(i, EPOLLOUT, EPOLL_CTL_MOD);
    return write_more(i, ph, r);
  }
  s.fd.reset(socket(addr_.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!s.fd.valid()) return fail(i, ph, r, "socket");
  // TCP: the connection completes later (EINPROGRESS); until it does, writing finds EAGAIN
  // and the slot waits for output like any other. EAGAIN from connect itself is a UNIX
  // socket's full backlog, or no local port left for TCP.
  if (connect(s.fd.get(), reinterpret_cast<const sockaddr*>(&addr_), addr_len_) != 0 &&
      errno != EINPROGRESS) {
    if (errno == EAGAIN) {
      s.fd.reset();
      s.waiting_retry = true;
      ++retries_pending_;
      return;
    }
    return fail(i, ph, r, "connect");
  }
  s.writing = true;
  watch(i, EPOLLOUT, EPOLL_CTL_ADD);
  write_more(i, ph, r);
}

void daemon_load::write_more(std::size_t i, phase& ph, run_result& r) {
  client_slot& s = slots_[i];
  while (s.sent < frame_.size()) {
    ssize_t n = write(s.fd.get(), frame_.data() + s.sent, frame_.size() - s.sent);
    if (n < 0) {
      if (errno == EAGAIN) return;  // stays registered for output
      return fail(i, ph, r, "write");
    }
    s.sent += static_cast<std::size_t>(n);
  }
  s.writing = false;
  watch(i, EPOLLIN, EPOLL_CTL_MOD);
}

void daemon_load::read_more(std::size_t i, phase& ph, run_result& r) {
  client_slot& s = slots_[i];
  for (;;) {
    ssize_t n = read(s.fd.get(), scratch_.data(), scratch_.size());
    if (n == 0) return finish(i, ph, r, true);
    if (n < 0) {
      if (errno == EAGAIN) return;
      return finish(i, ph, r, false);
    }
    const auto got = static_cast<std::size_t>(n);
    if (s.received < sizeof s.head) {
      const std::size_t keep = std::min<std::size_t>(got, sizeof s.head - s.received);
      std::memcpy(s.head + s.received, scratch_.data(), keep);
    }
    s.received += got;
    if (http_ && s.first_body == 0) note_first_body(s, now_ns());
    if (keep_alive_) {
      const std::size_t kept =
          static_cast<std::size_t>(std::min<std::uint64_t>(s.received, head_size));
      const std::size_t length = http_response_length(std::string_view(s.head, kept));
      if (length != std::string_view::npos && s.received >= length) {
        return finish(i, ph, r, true);
      }
    }
  }
}

// Time to first byte of an HTTP response's body: the first read that goes past the header block.
void daemon_load::note_first_body(client_slot& s, std::uint64_t now) {
  const std::size_t kept = static_cast<std::size_t>(std::min<std::uint64_t>(s.received, head_size));
  const std::size_t body_at = http_body_offset(std::string_view(s.head, kept));
  if (body_at != std::string_view::npos && s.received > body_at) s.first_body = now;
}

void daemon_load::fail(std::size_t i, phase& ph, run_result& r, const char* what) {
  if (r.first_error.empty()) r.first_error = std::string(what) + ": " + std::strerror(errno);
  finish(i, ph, r, false);
}

// Checks the reply of slot i, records it and starts the slot's next request.
void daemon_load::finish(std::size_t i, phase& ph, run_result& r, bool complete) {
  client_slot& s = slots_[i];
  const std::uint64_t latency = now_ns() - s.started;
  --in_flight_;
  const std::string_view head(
      s.head, static_cast<std::size_t>(std::min<std::uint64_t>(s.received, sizeof s.head)));
  std::uint64_t payload = 0;
  std::string wrong = !complete ? "read error"
                      : http_   ? check_http_response(head, s.received, w_.expect, &payload)
                                : check_framed_reply(head, s.received, w_.expect, &payload);
  const bool ok = wrong.empty();
  // Closing also leaves the epoll set. A kept connection whose response was whole stays for
  // the next request.
  if (!keep_alive_ || !ok) s.fd.reset();
  if (!ok && r.first_error.empty()) r.first_error = std::move(wrong);
  if (ph.measured) {
    if (ok) {
      ++r.ok;
      r.latency_ns.push_back(latency);
      if (http_ && s.first_body != 0) r.first_byte_ns.push_back(s.first_body - s.started);
      r.reply_bytes += payload;
    } else {
      ++r.errors;
    }
  }
  to_start_.push_back(i);
}

bool daemon_load::run(phase& ph, run_result& r, std::uint64_t deadline) {
  for (std::size_t i = 0; i < slots_.size(); ++i) to_start_.push_back(i);
  std::vector<epoll_event> events(std::max<std::size_t>(slots_.size(), 16));
  std::vector<std::size_t> starting;
  for (;;) {
    // Slots are restarted here rather than from finish(), so that a run of failures does not
    // recurse.
    starting.swap(to_start_);
    for (std::size_t i : starting) start(i, ph, r, true);
    starting.clear();
    if (in_flight_ == 0 && to_start_.empty()) break;
    if (now_ns() > deadline) {
      for (client_slot& s : slots_) s.fd.reset();
      r.errors += in_flight_;
      in_flight_ = 0;
      return false;
    }
    const int timeout_ms = !to_start_.empty() ? 0 : retries_pending_ > 0 ? 1 : 100;
    int n = epoll_wait(epoll_.get(), events.data(), static_cast<int>(events.size()), timeout_ms);
    for (int k = 0; k < n; ++k) {
      const std::size_t i = events[k].data.u64;
      client_slot& s = slots_[i];
      if (!s.fd.valid()) continue;
      if (s.writing) {
        if (events[k].events & (EPOLLERR | EPOLLHUP)) {
          fail(i, ph, r, "connection closed while sending");
        } else {
          write_more(i, ph, r);
        }
      } else {
        read_more(i, ph, r);
      }
    }
    if (retries_pending_ > 0) {
      retries_pending_ = 0;
      for (std::size_t i = 0; i < slots_.size(); ++i) {
        if (slots_[i].waiting_retry) start(i, ph, r, false);
      }
    }
  }
  return true;
}

}  // namespace

bool tcp_address(const std::string& text, sockaddr_storage* addr, socklen_t* len) {
  const std::size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0) return false;
  std::string host = text.substr(0, colon);
  if (host.front() == '[') {
    if (host.size() < 3 || host.back() != ']') return false;
    host = host.substr(1, host.size() - 2);
  }
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), text.c_str() + colon + 1, &hints, &found) != 0) return false;
  const bool fits = found->ai_addrlen <= sizeof *addr;
  if (fits) {
    std::memcpy(addr, found->ai_addr, found->ai_addrlen);
    *len = found->ai_addrlen;
  }
  freeaddrinfo(found);
  return fits;
}

run_result run_daemon_clients(const workload& w, const std::string& socket_path, pid_t daemon_pid,
                              const daemon_door& door) {
  run_result r;
  sockaddr_storage addr{};
  socklen_t addr_len = sizeof(sockaddr_un);
  if (!door.tcp.empty()) {
    if (!tcp_address(door.tcp, &addr, &addr_len)) {
      r.errors = 1;
      r.first_error = "not a numeric HOST:PORT: " + door.tcp;
      return r;
    }
  } else {
    auto* un = reinterpret_cast<sockaddr_un*>(&addr);
    un->sun_family = AF_UNIX;
    std::strncpy(un->sun_path, socket_path.c_str(), sizeof un->sun_path - 1);
  }
  if (daemon_pid == 0 && !socket_path.empty()) daemon_pid = listener_pid(socket_path);
  daemon_load load(w, addr, addr_len, door);
  const std::uint64_t deadline = now_ns() + static_cast<std::uint64_t>(w.time_limit * 1e9);
  if (w.warmup > 0) {
    phase warm{w.warmup, 0, 0, false};
    if (!load.run(warm, r, deadline)) {
      r.timed_out = true;
      return r;
    }
  }
  if (daemon_pid > 0) {
    r.rss_before_kb = process_status_kb(daemon_pid, "VmRSS");
  }
  const double cpu_before = daemon_pid > 0 ? process_cpu_seconds(daemon_pid) : -1;
  const std::uint64_t t0 = now_ns();
  phase measured{w.count, t0 + static_cast<std::uint64_t>(w.duration * 1e9), 0, true};
  r.timed_out = !load.run(measured, r, deadline);
  r.seconds = static_cast<double>(now_ns() - t0) / 1e9;
  if (daemon_pid > 0) {
    const double cpu_after = process_cpu_seconds(daemon_pid);
    if (cpu_before >= 0 && cpu_after >= 0) r.cpu_seconds = cpu_after - cpu_before;
    r.peak_rss_kb = process_status_kb(daemon_pid, "VmHWM");
    r.rss_after_kb = process_status_kb(daemon_pid, "VmRSS");
  }
  return r;
}
