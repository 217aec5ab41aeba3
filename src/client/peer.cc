// Who is calling: the program at the other end of a connection, as the kernel describes it
// (/proc), for the audit line of --audit-peer. Never the command line: arguments can hold
// secrets.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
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
// now for the process id the credentials named, which may already be another process's.
// Kept above the descriptors that connections use, where the limit allows.
peer_process peer_pidfd(int fd, pid_t pid) {
  peer_process out;
  int pidfd = -1;
  socklen_t len = sizeof pidfd;
  if (getsockopt(fd, SOL_SOCKET, so_peerpidfd, &pidfd, &len) == 0 && pidfd >= 0) {
    out.from_socket = true;
  } else {
    pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  }
  out.pidfd.reset(pidfd);
  if (pidfd >= 0 && pidfd < conn_table_size) {
    const int high = fcntl(pidfd, F_DUPFD_CLOEXEC, conn_table_size);
    if (high >= 0) out.pidfd.reset(high);
  }
  return out;
}

bool process_alive(const unique_fd& pidfd) {
  return pidfd.valid() && syscall(SYS_pidfd_send_signal, pidfd.get(), 0, nullptr, 0) == 0;
}

// The target of /proc/PID/exe into `out`; its length, or 0 when it cannot be read.
std::size_t read_exe(pid_t pid, char (&out)[4096]) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/exe", static_cast<int>(pid));
  const ssize_t n = readlink(path, out, sizeof out);
  return n > 0 ? static_cast<std::size_t>(n) : 0;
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

json_ptr describe_peer(int fd, pid_t pid, peer_process& handle, bool vouch) {
  json_ptr peer(json_object_new_object());
  if (!peer || pid <= 0) return peer;
  if (vouch) handle = peer_pidfd(fd, pid);
  json_add(peer.get(), "pid", json_ptr(json_object_new_int(pid)));

  char exe[4096];
  const std::size_t n = read_exe(pid, exe);
  if (n > 0) add_text(peer.get(), "exe", {exe, n});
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
  if (!vouch || !process_alive(handle.pidfd) || n == 0) {
    json_add(peer.get(), "verified", json_ptr(json_object_new_boolean(0)));
    handle.pidfd.reset();
  }
  return peer;
}

bool peer_vouched_for(bool pidfd_from_socket, bool alive, std::string_view exe_at_accept,
                      std::string_view exe_now) {
  return pidfd_from_socket && alive && !exe_at_accept.empty() && exe_now == exe_at_accept;
}

void confirm_peer(client_conn* c) {
  if (!c->peer || json_member(c->peer.get(), "verified") != nullptr) return;
  const json_object* pid = json_member(c->peer.get(), "pid", json_type_int);
  char exe[4096];
  const std::size_t n = pid != nullptr ? read_exe(json_object_get_int(pid), exe) : 0;
  // Alive after the read: the executable read was that process's, not a later holder's.
  const bool alive = process_alive(c->peer_handle.pidfd);
  const std::string_view then = json_text_of(json_member(c->peer.get(), "exe", json_type_string));
  if (!peer_vouched_for(c->peer_handle.from_socket, alive, then, {exe, n})) {
    json_add(c->peer.get(), "verified", json_ptr(json_object_new_boolean(0)));
    c->peer_handle.pidfd.reset();
  }
}

namespace {

// Whether process `pid` (its directory name under `proc`), of user `uid`, holds the socket link
// `want`. A process whose descriptors cannot be read (one that exits) is left at once.
bool holds_socket(const char* proc, const char* pid, std::uint32_t uid, std::string_view want) {
  // Only the user's own processes can hold a socket the kernel says is the user's.
  struct stat st {};
  char path[512];
  std::snprintf(path, sizeof path, "%s/%s", proc, pid);
  if (stat(path, &st) != 0 || st.st_uid != uid) return false;
  std::snprintf(path, sizeof path, "%s/%s/fd", proc, pid);
  DIR* fds = opendir(path);
  if (fds == nullptr) return false;
  bool held = false;
  while (const dirent* f = readdir(fds)) {
    if (f->d_name[0] < '0' || f->d_name[0] > '9') continue;
    char link[64];
    const ssize_t n = readlinkat(dirfd(fds), f->d_name, link, sizeof link);
    if (n < 0 && errno == EACCES) break;
    if (n == static_cast<ssize_t>(want.size()) &&
        std::memcmp(link, want.data(), want.size()) == 0) {
      held = true;
      break;
    }
  }
  closedir(fds);
  return held;
}

// The process found last time: a program that connects again and again is found at once.
pid_t last_holder = 0;

}  // namespace

pid_t find_socket_holder(const char* proc, std::uint32_t uid, std::uint32_t inode) {
  if (inode == 0) return 0;
  char want[32];
  const int want_len = std::snprintf(want, sizeof want, "socket:[%" PRIu32 "]", inode);
  const std::string_view link(want, static_cast<std::size_t>(want_len));
  char name[16];
  if (last_holder > 0) {
    std::snprintf(name, sizeof name, "%d", static_cast<int>(last_holder));
    if (holds_socket(proc, name, uid, link)) return last_holder;
  }
  DIR* d = opendir(proc);
  if (d == nullptr) return 0;
  pid_t found = 0;
  while (found == 0) {
    const dirent* e = readdir(d);
    if (e == nullptr) break;
    if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
    if (holds_socket(proc, e->d_name, uid, link)) found = static_cast<pid_t>(std::atoi(e->d_name));
  }
  closedir(d);
  if (found > 0) last_holder = found;
  return found;
}

json_ptr describe_tcp_peer(const peer_identity& who, peer_process& handle) {
  json_ptr peer(json_object_new_object());
  if (!peer) return nullptr;
  json_add(peer.get(), "uid", json_ptr(json_object_new_int64(who.uid)));
  json_add(peer.get(), "transport", json_ptr(json_object_new_string("tcp")));
  if (const pid_t pid = find_socket_holder("/proc", who.uid, who.inode); pid > 0) {
    // The process is looked up by its pid: without a pidfd of the socket's own, nothing vouches
    // that the pid still names it.
    json_ptr process = describe_peer(-1, pid, handle, false);
    if (process) {
      json_object_object_foreach(process.get(), name, value) {
        if (std::strcmp(name, "verified") == 0) continue;
        json_object_object_add(peer.get(), name, json_object_get(value));
      }
    }
  }
  json_add(peer.get(), "verified", json_ptr(json_object_new_boolean(0)));
  return peer;
}
