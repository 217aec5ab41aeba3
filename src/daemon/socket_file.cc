// The socket file at $HOME/.zarnu.sock: whether another daemon serves it, and its removal at
// shutdown only while it is still the one this daemon bound.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/fd.h"
#include "daemon/daemon.h"

bool socket_is_served(const char* path) {
  struct stat st;
  if (lstat(path, &st) != 0 || !S_ISSOCK(st.st_mode)) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (std::strlen(path) > sizeof addr.sun_path - 1) return false;
  std::strncpy(addr.sun_path, path, sizeof addr.sun_path - 1);
  // Non-blocking, so that a daemon whose backlog is full answers EAGAIN instead of stalling
  // start-up; that daemon is alive too. A socket nobody listens on refuses (ECONNREFUSED).
  unique_fd probe(socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!probe.valid()) return false;
  if (connect(probe.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return true;
  return errno == EAGAIN || errno == EINPROGRESS;
}

own_socket_file note_own_socket(const char* path) {
  own_socket_file file;
  struct stat st;
  if (lstat(path, &st) == 0 && S_ISSOCK(st.st_mode)) {
    file.path = path;
    file.dev = st.st_dev;
    file.ino = st.st_ino;
  }
  return file;
}

void remove_own_socket(const own_socket_file& file) {
  if (file.path == nullptr) return;
  struct stat st;
  if (lstat(file.path, &st) != 0 || !S_ISSOCK(st.st_mode)) return;
  if (st.st_dev != file.dev || st.st_ino != file.ino) return;  // another daemon's socket
  unlink(file.path);
}
