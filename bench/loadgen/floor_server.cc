// The protocol floor: a server that speaks the daemon's client protocol and does nothing else.
// It accepts on a UNIX socket, reads the length prefix and then the body in separate readiness
// turns (as the daemon does), answers every request with one fixed framed reply and closes.
// Measured with the daemon-mode clients, it shows what the local exchange alone costs.
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "client/wire.h"
#include "common/fd.h"
#include "loadgen/loadgen.h"

namespace {

volatile sig_atomic_t stop_requested = 0;

void on_stop(int) { stop_requested = 1; }

struct floor_conn {
  bool in_use = false;
  bool have_prefix = false;
  unsigned char prefix[4] = {};
  std::size_t got = 0;
  std::vector<char> body;
};

}  // namespace

int run_floor_server(const std::string& socket_path, const std::string& reply, double time_limit) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket_path.c_str(), sizeof addr.sun_path - 1);
  unlink(socket_path.c_str());
  unique_fd listener(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener.valid() || bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) ||
      listen(listener.get(), 128) != 0) {
    std::perror("floor: listen");
    return 1;
  }
  signal(SIGPIPE, SIG_IGN);
  signal(SIGTERM, on_stop);
  signal(SIGINT, on_stop);
  std::vector<char> frame(4 + reply.size());
  encode_length(static_cast<std::uint32_t>(reply.size()),
                reinterpret_cast<unsigned char*>(frame.data()));
  std::memcpy(frame.data() + 4, reply.data(), reply.size());
  unique_fd ep(epoll_create1(EPOLL_CLOEXEC));
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = listener.get();
  epoll_ctl(ep.get(), EPOLL_CTL_ADD, listener.get(), &ev);
  std::vector<floor_conn> conns(65536);
  std::vector<epoll_event> events(1024);
  const std::uint64_t end = now_ns() + static_cast<std::uint64_t>(time_limit * 1e9);
  while (!stop_requested && now_ns() < end) {
    const int n = epoll_wait(ep.get(), events.data(), static_cast<int>(events.size()), 100);
    for (int k = 0; k < n; ++k) {
      const int fd = events[k].data.fd;
      if (fd == listener.get()) {
        const int c = accept4(fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (c < 0) continue;
        if (static_cast<std::size_t>(c) >= conns.size()) {
          close(c);
          continue;
        }
        conns[c] = floor_conn{};
        conns[c].in_use = true;
        epoll_event cev{};
        cev.events = EPOLLIN;
        cev.data.fd = c;
        epoll_ctl(ep.get(), EPOLL_CTL_ADD, c, &cev);
        continue;
      }
      floor_conn& c = conns[fd];
      if (!c.in_use) continue;
      // One read per readiness report: the prefix first, then the body.
      ssize_t r = 0;
      if (!c.have_prefix) {
        r = read(fd, c.prefix + c.got, 4 - c.got);
      } else {
        r = read(fd, c.body.data() + c.got, c.body.size() - c.got);
      }
      if (r < 0 && errno == EAGAIN) continue;
      if (r <= 0 && !(c.have_prefix && c.body.empty())) {
        c.in_use = false;
        close(fd);
        continue;
      }
      c.got += static_cast<std::size_t>(r);
      if (!c.have_prefix) {
        if (c.got == 4) {
          c.have_prefix = true;
          c.got = 0;
          c.body.resize(decode_length(c.prefix));
        }
        continue;
      }
      if (c.got < c.body.size()) continue;
      // A short fixed reply always fits the socket buffer.
      if (write(fd, frame.data(), frame.size()) < 0) std::perror("floor: write");
      c.in_use = false;
      close(fd);
    }
  }
  unlink(socket_path.c_str());
  return 0;
}
