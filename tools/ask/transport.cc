// duvuzo-ask: one exchange with the daemon: connect, then send one frame and read one frame,
// or send one HTTP request and read its response as it arrives.
#include "transport.h"

#include <errno.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <utility>

#include "client/wire.h"
#include "common/fd.h"

namespace {

std::string system_error(const char* what) { return std::string(what) + ": " + strerror(errno); }

// Sends all of `data`; false when the daemon went away (or another error), with errno set.
bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Reads up to `want` bytes onto `out`; returns the count read before end of file, or -1.
ssize_t read_some(int fd, std::string& out, size_t want) {
  char buf[65536];
  size_t got = 0;
  while (got < want) {
    ssize_t n = read(fd, buf, std::min(sizeof buf, want - got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    got += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(got);
}

exchange_result no_reply(std::string detail) {
  return {exchange_status::no_reply, {}, std::move(detail)};
}

exchange_result read_reply(int fd) {
  std::string prefix;
  ssize_t n = read_some(fd, prefix, 4);
  if (n < 0 && errno != ECONNRESET) return no_reply(system_error("read"));
  if (n <= 0) return no_reply("the daemon closed the connection without a reply");
  if (n < 4) return no_reply("the daemon closed the connection in the middle of the reply");
  unsigned char bytes[4];
  std::memcpy(bytes, prefix.data(), 4);
  std::uint32_t len = decode_length(bytes);
  exchange_result r{exchange_status::reply, {}, {}};
  n = read_some(fd, r.payload, len);
  if (n < 0 && errno != ECONNRESET) return no_reply(system_error("read"));
  if (r.payload.size() < len) {
    return no_reply("the daemon closed the connection in the middle of the reply (" +
                    std::to_string(r.payload.size()) + " of " + std::to_string(len) + " bytes)");
  }
  return r;
}

// Whether the connected socket `fd` is served by this user or root; when not, `failure` says
// by whom. For a connected UNIX socket the kernel reports the uid of the process that called
// listen(2) on the other end (unix(7), SO_PEERCRED): a file at the path proves nothing, since
// another user may have bound it in a directory writable by others.
bool served_by_trusted_user(int fd, const std::string& socket_path, exchange_result& failure) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) {
    failure.status = exchange_status::foreign;
    failure.detail = "cannot tell who serves " + socket_path + " (" +
                     system_error("getsockopt SO_PEERCRED") + "): nothing was sent";
    return false;
  }
  const uid_t own = geteuid();
  if (cred.uid == own || cred.uid == 0) return true;
  failure.status = exchange_status::foreign;
  failure.detail = socket_path + " is served by uid " + std::to_string(cred.uid) +
                   ", not by this user (uid " + std::to_string(own) +
                   ") or root: nothing was sent, no key and no prompt";
  return false;
}

// A socket connected to `socket_path`; when it cannot be, an invalid one and `failure` says why.
unique_fd connect_to(const std::string& socket_path, exchange_result& failure) {
  failure.status = exchange_status::unreachable;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (socket_path.size() >= sizeof addr.sun_path) {
    failure.detail = "socket path too long: " + socket_path;
    return unique_fd();
  }
  std::memcpy(addr.sun_path, socket_path.data(), socket_path.size());
  unique_fd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) {
    failure.detail = system_error("socket");
    return fd;
  }
  if (connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    failure.detail = socket_path + ": " + strerror(errno);
    return unique_fd();
  }
  if (!served_by_trusted_user(fd.get(), socket_path, failure)) return unique_fd();
  return fd;
}

exchange_result send_failure() {
  if (errno == EPIPE || errno == ECONNRESET) {
    return no_reply("the daemon closed the connection before it had the whole request");
  }
  return no_reply(system_error("send"));
}

}  // namespace

exchange_result exchange_request(const std::string& socket_path, std::string_view request) {
  exchange_result failure;
  unique_fd fd = connect_to(socket_path, failure);
  if (fd.get() < 0) return failure;
  unsigned char prefix[4];
  encode_length(static_cast<std::uint32_t>(request.size()), prefix);
  std::string frame(reinterpret_cast<const char*>(prefix), 4);
  frame.append(request);
  if (!send_all(fd.get(), frame)) return send_failure();
  return read_reply(fd.get());
}

exchange_result exchange_http(const std::string& socket_path, std::string_view request,
                              const body_handler& on_body) {
  exchange_result failure;
  unique_fd fd = connect_to(socket_path, failure);
  if (fd.get() < 0) return failure;
  if (!send_all(fd.get(), request)) return send_failure();
  response_reader response(on_body);
  bool any = false;
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // A reset after the response is the daemon's close: the end of the body, as end of file.
    if (n < 0 && errno != ECONNRESET) {
      return response.head().complete ? exchange_result{exchange_status::reply, {}, {}}
                                      : no_reply(system_error("read"));
    }
    const std::string_view piece(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
    any = any || !piece.empty();
    if (!response.feed(piece)) break;
  }
  if (!response.head().error.empty()) {
    return no_reply("the daemon's response cannot be read: " + response.head().error);
  }
  if (!response.head().complete) {
    return no_reply(!any ? "the daemon closed the connection without a response"
                         : "the daemon closed the connection in the middle of the response head");
  }
  return {exchange_status::reply, {}, {}};
}
