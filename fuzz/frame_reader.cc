// Fuzz target for the request reader: arbitrary bytes, cut into arbitrary pieces, reach the
// real on_client_readable over a socket pair, dispatched as the event loop does. After every
// piece the reader's state is checked against what the client has sent so far, and whatever
// the client receives must be nothing or exactly one frame.
//
// Input: a sequence of steps. A step byte of 0xFF shuts down the client's sending side; any
// other value k sends the next k + 1 input bytes (fewer at the end) in one write.
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "client/client.h"
#include "client/framed_request.h"
#include "daemon/daemon.h"
#include "http/http.h"
#include "transfer/transfer.h"

namespace {

void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "frame reader invariant broken: %s\n", what);
  std::abort();
}

// One pass of the event loop's client dispatch, until nothing is reported or the record is
// gone. Returns false when the connection was closed.
bool dispatch(int fd) {
  for (int i = 0; i < 64; ++i) {
    client_conn* c = conn_table[fd];
    if (c == nullptr) return false;
    // Transfer sockets share the epoll instance; only the client's entry is dispatched.
    epoll_event events[8];
    const int n = epoll_wait(epoll_fd, events, 8, 0);
    epoll_event ev{};
    for (int k = 0; k < n; ++k) {
      if (events[k].data.u64 == static_cast<std::uint64_t>(fd)) ev = events[k];
    }
    if (ev.events == 0) return true;
    if (ev.events & EPOLLOUT) {
      if (flush_reply(c)) {
        retire_conn(c);
      } else {
        c->door->drained(c);
      }
    } else if (ev.events & EPOLLIN) {
      c->door->readable(c);
    } else if (ev.events & (EPOLLERR | EPOLLHUP)) {
      retire_conn(c);
    } else {
      return true;
    }
    close_retired_conns();  // as the loop does after each batch
  }
  return conn_table[fd] != nullptr;
}

// The reader's state must follow from the bytes sent so far; `open` tells whether the
// connection is still there, `eof` whether the client has shut down its sending side.
void check_state(int fd, const std::vector<unsigned char>& sent, bool open, bool eof) {
  if (sent.size() < 4) {
    check(!open || !eof, "end of file inside the prefix left the connection open");
    if (!open) return;
    const client_conn* c = conn_table[fd];
    check(c->state == nullptr && c->in_pos == sent.size(), "prefix bytes not all taken");
    return;
  }
  const std::uint32_t len = decode_length(sent.data());
  if (len > max_request_len) {
    check(!open, "oversized length left the connection open");
    return;
  }
  const std::size_t have = sent.size() - 4;
  const bool complete = have >= len && len > 0;
  if (len == 0) {
    // Nothing to read: the next report (more bytes or end of file) closes.
    check(open == (have == 0 && !eof), "empty request handled wrongly");
  } else if (!complete) {
    check(open == !eof, "incomplete body: connection state does not match end of file");
  }
  if (!open) return;
  const client_conn* c = conn_table[fd];
  check(c->state != nullptr, "prefix complete but no request made");
  check(framed_of(c).body_len == len && c->in_cap == std::size_t{len} + 1,
        "body buffer not sized once");
  const std::size_t want = have < len ? have : len;
  check(c->in_pos == want, "body bytes not all taken, or taken beyond the body");
  check(std::memcmp(c->in_buf.get(), sent.data() + 4, want) == 0, "body bytes differ");
  if (complete) check(c->in_buf.get()[len] == '\0', "complete body not NUL-terminated");
}

// Whatever the client received: nothing, or one whole frame; through the HTTP door, an
// HTTP response.
void check_received(int peer, bool http, const std::vector<unsigned char>& sent) {
  std::vector<unsigned char> got;
  unsigned char buf[4096];
  ssize_t n;
  while ((n = read(peer, buf, sizeof buf)) > 0) got.insert(got.end(), buf, buf + n);
  if (got.empty()) return;
  if (http) {
    // The HTTP/2 preface is refused with HTTP/2 frames of its own.
    static const char h2_preface[] = "PRI * HTTP/2.0";
    if (sent.size() >= sizeof h2_preface - 1 &&
        std::memcmp(sent.data(), h2_preface, sizeof h2_preface - 1) == 0) {
      return;
    }
    static const char status_line[] = "HTTP/1.1 ";
    check(got.size() > sizeof status_line - 1 &&
              std::memcmp(got.data(), status_line, sizeof status_line - 1) == 0,
          "the HTTP door sent something other than a response");
    return;
  }
  check(got.size() >= 4 && got.size() == 4 + std::size_t{decode_length(got.data())},
        "the client received something other than one frame");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Requests that parse are routed and their transfers started. Every provider URL then goes
  // through a proxy address on loopback where nothing listens, so no name is looked up and
  // nothing leaves the machine: the transfer is refused or still connecting when the
  // connection is closed.
  setenv("http_proxy", "http://127.0.0.1:9", 1);
  setenv("https_proxy", "http://127.0.0.1:9", 1);
  unsetenv("no_proxy");
  unsetenv("NO_PROXY");
  epoll_fd = epoll_create1(0);
  if (init_transfer_engine() != engine_init::ok) std::abort();
  // Log mode adds the audit capture of chat requests to the path.
  log_enabled = 1;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds) != 0) return 0;
  const int fd = fds[0];
  check(fd < conn_table_size, "descriptor out of range");
  auto* c = new client_conn{};
  c->fd = fd;
  c->watched = true;  // registered below, as accepting does
  conn_table[fd] = c;
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = static_cast<std::uint64_t>(fd);
  epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &ev);

  std::vector<unsigned char> sent;
  bool eof = false;
  bool open = true;
  bool http = false;
  std::size_t i = 0;
  while (i < size && open) {
    const std::uint8_t step = data[i++];
    if (step == 0xFF) {
      if (!eof) shutdown(fds[1], SHUT_WR);
      eof = true;
    } else {
      if (eof) continue;
      std::size_t n = std::size_t{step} + 1;
      if (n > size - i) n = size - i;
      // The pair's buffer takes every piece whole: pieces are at most 256 bytes.
      if (n > 0 && write(fds[1], data + i, n) == static_cast<ssize_t>(n)) {
        sent.insert(sent.end(), data + i, data + i + n);
      }
      i += n;
    }
    open = dispatch(fd);
    // Four bytes that begin or may begin an HTTP request line take the connection to the HTTP
    // door, whose reader has its own target (http_request); only its answer is checked here.
    http = sent.size() >= 4 && (is_http_start(sent.data()) || may_be_http_start(sent.data()));
    if (http) continue;
    const bool interpreted = sent.size() >= 4 && decode_length(sent.data()) > 0 &&
                             decode_length(sent.data()) <= max_request_len &&
                             sent.size() - 4 >= decode_length(sent.data());
    check_state(fd, sent, open, eof);
    // Once the body is complete the request is interpreted, which may close the connection
    // or keep it for its transfer; the reader's part ends there.
    if (interpreted) break;
  }
  if (conn_table[fd] != nullptr) close_conn(conn_table[fd]);
  check_received(fds[1], http, sent);
  close(fds[1]);
  return 0;
}
