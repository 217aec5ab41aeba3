// Who is calling: the program at the other end of a connection, as the kernel describes it
// (/proc), for the audit line of --audit-peer. Never the command line: arguments can hold
// secrets.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "client/client.h"
#include "common/fd.h"
#include "common/json.h"

namespace {

// SO_PEERPIDFD (Linux 6.5): a pidfd of the peer as it was at connect(); older headers lack it.
constexpr int so_peerpidfd = 77;

// Up to `size` - 1 bytes of a /proc file, NUL-terminated; the length, or -1.
ssize_t read_proc(pid_t pid, const char* name, char* out, std::size_t size) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/%s", static_cast<int>(pid), name);
  unique_fd fd(open(path, O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return -1;
  ssize_t n = read(fd.get(), out, size - 1);
  if (n < 0) return -1;
  out[n] = '\0';
  return n;
}

void add_text(json_object* o, const char* key, std::string_view text) {
  if (!text.empty()) json_add(o, key, json_string(text));
}

// The short name and the parent of a process, from the one file that has both
// (/proc/PID/stat); an empty name when it cannot be read. `buf` holds the name.
struct proc_stat {
  std::string_view comm;
  pid_t parent = 0;
};
proc_stat read_stat(pid_t pid, char (&buf)[1024]) {
  const ssize_t n = read_proc(pid, "stat", buf, sizeof buf);
  if (n <= 0) return {};
  const std::string_view stat(buf, static_cast<std::size_t>(n));
  return {comm_from_stat(stat), parent_from_stat(stat)};
}

// A pidfd for the peer: the socket's own (exact) where the kernel has it, else one opened
// now for the process id the credentials named.
unique_fd peer_pidfd(int fd, pid_t pid) {
  int pidfd = -1;
  socklen_t len = sizeof pidfd;
  if (getsockopt(fd, SOL_SOCKET, so_peerpidfd, &pidfd, &len) == 0 && pidfd >= 0) {
    return unique_fd(pidfd);
  }
  return unique_fd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
}

}  // namespace

std::string_view comm_from_stat(std::string_view stat) {
  const std::size_t open = stat.find('(');
  const std::size_t close = stat.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return {};
  return stat.substr(open + 1, close - open - 1);
}

pid_t parent_from_stat(std::string_view stat) {
  // "PID (COMM) STATE PPID ...": the name may hold blanks and parentheses, so the fields are
  // counted from the last ')'.
  const std::size_t close = stat.rfind(')');
  if (close == std::string_view::npos) return 0;
  const char* p = stat.data() + close + 1;
  const char* end = stat.data() + stat.size();
  while (p < end && *p == ' ') ++p;
  while (p < end && *p != ' ') ++p;  // the state
  long ppid = 0;
  for (++p; p < end && *p >= '0' && *p <= '9'; ++p) ppid = ppid * 10 + (*p - '0');
  return static_cast<pid_t>(ppid);
}

std::string_view unit_from_cgroup(std::string_view cgroup) {
  // The unified hierarchy's line ("0::/user.slice/.../app-gnome-code-1234.scope"): its
  // innermost service or scope.
  std::size_t start = cgroup.find("0::");
  if (start == std::string_view::npos) return {};
  std::string_view path = cgroup.substr(start + 3);
  path = path.substr(0, path.find('\n'));
  while (!path.empty()) {
    const std::size_t slash = path.rfind('/');
    std::string_view last = path.substr(slash == std::string_view::npos ? 0 : slash + 1);
    if (last.ends_with(".service") || last.ends_with(".scope")) return last;
    if (slash == std::string_view::npos) break;
    path = path.substr(0, slash);
  }
  return {};
}

json_ptr describe_peer(int fd, pid_t pid) {
  json_ptr peer(json_object_new_object());
  if (!peer || pid <= 0) return peer;
  unique_fd pidfd = peer_pidfd(fd, pid);
  json_add(peer.get(), "pid", json_ptr(json_object_new_int(pid)));

  char exe[4096];
  ssize_t n = readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), exe, sizeof exe);
  if (n > 0) add_text(peer.get(), "exe", {exe, static_cast<std::size_t>(n)});
  char buf[1024];
  const proc_stat self = read_stat(pid, buf);
  add_text(peer.get(), "comm", self.comm);
  char cgroup[4096];
  if (read_proc(pid, "cgroup", cgroup, sizeof cgroup) > 0) {
    add_text(peer.get(), "unit", unit_from_cgroup(cgroup));
  }
  json_ptr parents(json_object_new_array());
  pid_t p = self.parent;
  for (int i = 0; i < 3 && p > 0 && parents; ++i) {
    const proc_stat parent = read_stat(p, buf);
    if (parent.comm.empty()) break;
    json_ptr v = json_string(parent.comm);
    if (!v || json_object_array_add(parents.get(), v.get()) != 0) break;
    v.release();
    p = parent.parent;
  }
  if (parents && json_object_array_length(parents.get()) > 0) {
    json_add(peer.get(), "parents", std::move(parents));
  }
  // The process id may have been given to another process before /proc was read: only a
  // pidfd of the peer that still refers to a live process rules that out. A process that is
  // exiting still takes the signal but has lost its executable: that is not vouched for
  // either.
  const bool alive =
      pidfd.valid() && syscall(SYS_pidfd_send_signal, pidfd.get(), 0, nullptr, 0) == 0;
  if (!alive || n <= 0) json_add(peer.get(), "verified", json_ptr(json_object_new_boolean(0)));
  return peer;
}
