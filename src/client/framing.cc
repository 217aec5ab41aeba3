// The client wire format: a 4-byte big-endian length, then the payload, in both
// directions. Reads one request per connection; writes one reply without blocking.
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "client/client.h"
#include "client/framed_request.h"
#include "daemon/daemon.h"
#include "http/http.h"
#include "routing/routing.h"

namespace {

// Changes what the client's descriptor is watched for, registering it on first use. False
// when epoll refused: the exchange cannot go on, and the caller ends it.
bool set_interest(client_conn* c, std::uint32_t events) {
  if (watch_client(c, events)) return true;
  if (debug_enabled) {
    fprintf(stderr, "[ERR] Cannot watch client fd=%d: %s\n", c->fd, strerror(errno));
  }
  return false;
}

// One read into `dst`. Returns the count, or 0 when the caller must return: the connection
// was closed (end of file, error) or nothing is there yet (EAGAIN).
std::size_t read_some(client_conn* c, char* dst, std::size_t want, bool* closed) {
  ssize_t n = read(c->fd, dst, want);
  if (n > 0) return static_cast<std::size_t>(n);
  if (n < 0 && errno == EAGAIN) return 0;
  retire_conn(c);
  *closed = true;
  return 0;
}

void read_body(client_conn* c);

// The `n` bytes read so far (at least 4): the HTTP door takes over, or the door's state is
// made, the body's buffer is made for the length the first four announce and the bytes after
// them go into it. False when the exchange ended.
bool take_prefix(client_conn* c, const char* bytes, std::size_t n) {
  // Four bytes that begin an HTTP request line would be a length above the largest request:
  // such a connection is served by the HTTP door instead.
  const auto* first = reinterpret_cast<const unsigned char*>(bytes);
  if (is_http_start(first) || may_be_http_start(first)) {
    start_http_door(c, bytes, n);
    return false;
  }
  const std::uint32_t body_len = decode_length(first);
  if (body_len > max_request_len) {
    retire_conn(c);
    return false;
  }
  // Allocated once at its final size. It replaces the prefix's buffer, which `bytes` may be,
  // only once the bytes are copied; those beyond the announced body are not part of the
  // request and are dropped.
  c_buf body(static_cast<char*>(std::malloc(std::size_t{body_len} + 1)));
  std::unique_ptr<framed_request> request(new (std::nothrow)
                                              framed_request(framed_transfer_sink, c));
  if (!body || !request) {
    retire_conn(c);
    return false;
  }
  request->body_len = body_len;
  const std::size_t taken = std::min<std::size_t>(n - 4, body_len);
  if (taken > 0) std::memcpy(body.get(), bytes + 4, taken);
  c->in_buf = std::move(body);
  c->in_cap = std::size_t{body_len} + 1;
  c->in_pos = taken;
  c->state = std::move(request);
  return true;
}

// The first read of a connection takes whatever has come, up to a buffer's worth: the prefix
// and an ordinary request body usually arrive together and then take one call.
void read_start(client_conn* c) {
  char buf[first_read_size];
  bool closed = false;
  wipe_on_exit wipe{buf};  // the request, key included, is copied out of it
  const std::size_t n = read_some(c, buf, sizeof buf, &closed);
  wipe.n = n;
  if (closed || n == 0) return;
  if (n < 4) {  // a prefix in pieces: gathered in in_buf by read_prefix
    c->in_buf.reset(static_cast<char*>(std::malloc(4)));
    if (!c->in_buf) {
      retire_conn(c);
      return;
    }
    c->in_cap = 4;
    std::memcpy(c->in_buf.get(), buf, n);
    c->in_pos = n;
    return;
  }
  if (!take_prefix(c, buf, n)) return;
  // The body is complete, or more of it may already be waiting behind a full buffer. An empty
  // body ends the exchange at the next report; bytes that came after its prefix were that
  // report.
  const std::uint32_t body_len = framed_of(c).body_len;
  if (body_len == 0 ? n > 4 : (c->in_pos == body_len || n == sizeof buf)) read_body(c);
}

void read_prefix(client_conn* c) {
  bool closed = false;
  std::size_t n = read_some(c, c->in_buf.get() + c->in_pos, 4 - c->in_pos, &closed);
  if (closed || n == 0) return;
  c->in_pos += n;
  if (c->in_pos < 4) return;
  take_prefix(c, c->in_buf.get(), 4);
}

void read_body(client_conn* c) {
  const std::uint32_t body_len = framed_of(c).body_len;
  if (c->in_pos != body_len || body_len == 0) {
    bool closed = false;
    // With the body empty this asks for zero bytes, and the 0 that read returns is taken as
    // end of file.
    std::size_t n = read_some(c, c->in_buf.get() + c->in_pos, body_len - c->in_pos, &closed);
    if (closed || n == 0) return;
    c->in_pos += n;
    if (c->in_pos != body_len) return;
  }
  c->in_buf.get()[body_len] = '\0';
  note_request_complete(c);
  // Nothing more is read; error and hang-up are still reported for the empty set.
  if (!set_interest(c, 0)) {
    retire_conn(c);
    return;
  }
  interpret_request(c);
}

// Starts a new reply frame for `n` payload bytes; false when the 32-bit prefix cannot
// announce that many.
bool begin_frame(client_conn* c, std::size_t n) {
  c->reply_sent = 0;
  c->reply_len = 0;
  if (n <= max_reply_len) return true;
  if (debug_enabled) {
    fprintf(stderr, "[ERR] Reply of %zu bytes is too long to frame for fd=%d\n", n, c->fd);
  }
  return false;
}

// The framed door's reply is written whole: nothing follows once it is out.
void framed_drained(client_conn*) {}

}  // namespace

const door_ops framed_door = {on_client_readable, framed_drained, nullptr};

void on_client_readable(client_conn* c) {
  if (c->state) {  // the prefix has come: the body is being read
    read_body(c);
  } else if (c->in_pos == 0) {
    read_start(c);
  } else {
    read_prefix(c);
  }
}

bool watch_client(client_conn* c, std::uint32_t events) {
  if (c->watched) return watch_descriptor(c->fd, events, watch_op::modify) == 0;
  if (watch_descriptor(c->fd, events, watch_op::add) < 0) return false;
  c->watched = true;
  return true;
}

bool frame_reply(client_conn* c, const char* payload, std::size_t n) {
  if (!begin_frame(c, n)) return false;
  c->reply_len = n + 4;
  c->reply_buf.reset(static_cast<char*>(std::malloc(n + 4)));
  if (!c->reply_buf) return false;
  encode_length(static_cast<std::uint32_t>(n),
                reinterpret_cast<unsigned char*>(c->reply_buf.get()));
  if (n > 0) std::memcpy(c->reply_buf.get() + 4, payload, n);
  return true;
}

bool frame_response_in_place(client_conn* c, response_buffer& r) {
  if (!begin_frame(c, r.length)) return false;
  if (r.capacity < r.length + 4) {
    // Large blocks grow by remapping, so this does not copy the body either.
    void* grown = std::realloc(r.data.get(), r.length + 4);
    if (grown == nullptr) return false;
    r.data.release();
    r.data.reset(static_cast<char*>(grown));
    r.capacity = r.length + 4;
  }
  std::memmove(r.data.get() + 4, r.data.get(), r.length);
  encode_length(static_cast<std::uint32_t>(r.length),
                reinterpret_cast<unsigned char*>(r.data.get()));
  c->reply_len = r.length + 4;
  c->reply_buf = std::move(r.data);
  r.length = 0;
  r.capacity = 0;
  return true;
}

bool flush_reply(client_conn* c) {
  if (!c->reply_buf || c->reply_sent >= c->reply_len) return !c->reply_more;
  const char* out = c->reply_buf.get() + c->reply_sent;
  const std::size_t len = c->reply_len - c->reply_sent;
  // The last output of a TCP connection: MSG_MORE holds its last segment back, and the
  // shutdown once it is all out sends it with the FIN. One segment less, and the client is
  // woken once for its answer and its end rather than twice, without waiting for the close.
  const bool last_on_tcp = !c->reply_more && c->from != nullptr && c->from->tcp;
  ssize_t n = last_on_tcp ? send(c->fd, out, len, MSG_MORE) : write(c->fd, out, len);
  if (n < 0) {
    if (errno != EAGAIN) return true;
  } else {
    c->reply_sent += static_cast<std::size_t>(n);
    if (c->reply_sent >= c->reply_len) {
      if (last_on_tcp) shutdown(c->fd, SHUT_WR);
      if (!c->reply_more) return true;
      // All out, more to come (a stream): nothing to wait for until it comes.
      if (c->watching_output) {
        c->watching_output = false;
        return !set_interest(c, 0);
      }
      return false;
    }
  }
  // Only output is watched while a reply is pending: a client that has shut down its sending
  // side, or sent stray bytes, would otherwise be taken for gone and lose the rest of its
  // reply. A client that has really gone shows up as an error, a hang-up or a failing write.
  if (c->watching_output) return false;
  c->watching_output = true;
  return !set_interest(c, EPOLLOUT);
}

bool append_reply(client_conn* c, const char* data, std::size_t n) {
  if (c->reply_sent == c->reply_len) {
    c->reply_sent = c->reply_len = 0;
  } else if (c->reply_sent >= c->reply_len - c->reply_sent) {
    // A reader that keeps up but lags never lets the output empty: once the sent part is at
    // least as large as the rest, the rest moves to the front, so the buffer stays near twice
    // the unsent output instead of holding the whole stream. Each byte moved has a byte sent
    // to pay for it.
    const std::size_t rest = c->reply_len - c->reply_sent;
    std::memmove(c->reply_buf.get(), c->reply_buf.get() + c->reply_sent, rest);
    c->reply_sent = 0;
    c->reply_len = rest;
  }
  const std::size_t needed = c->reply_len + n + 1;
  if (!c->reply_buf || c->reply_cap < needed) {
    const std::size_t cap = grown_capacity(c->reply_cap, needed);
    if (cap == 0) return false;
    void* grown = std::realloc(c->reply_buf.get(), cap);
    if (grown == nullptr) return false;
    c->reply_buf.release();
    c->reply_buf.reset(static_cast<char*>(grown));
    c->reply_cap = cap;
  }
  if (n > 0) std::memcpy(c->reply_buf.get() + c->reply_len, data, n);
  c->reply_len += n;
  return true;
}

void send_reply(client_conn* c, const char* payload, std::size_t n) {
  if (!frame_reply(c, payload, n)) {
    retire_conn(c);
    return;
  }
  if (flush_reply(c)) retire_conn(c);
}
