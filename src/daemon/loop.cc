// The epoll loop that serves every descriptor of the daemon, and the orderly shutdown.
//
// Who closes a connection: only this file. The stages that serve a connection (the reader,
// the interpreter, the transfer start, the completion drain, the reply writer) never free
// it; when an exchange ends they call retire_conn, which marks the record and queues it.
// The dispatcher ignores retired records for the rest of the batch, and once the batch is
// dispatched close_retired_conns releases them (close_conn: transfer first, then buffers,
// then the descriptor). A stage may therefore go on using `c` after anything it calls,
// and a later entry of the same batch never reaches a freed record.
#include <malloc.h>
#include <sys/epoll.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>

#include "client/client.h"
#include "daemon/daemon.h"
#include "netdiag/netdiag.h"
#include "transfer/transfer.h"

volatile sig_atomic_t shutdown_requested = 0;
int epoll_fd = -1;
int timer_fd = -1;
epoll_event event_batch[event_batch_size];

void on_shutdown_signal(int) { shutdown_requested = 1; }

namespace {

// Descriptors registered during the batch being dispatched: accepted clients and new
// transfer sockets. A later entry of the same batch that names one of them was reported for
// an earlier descriptor that has since been closed and whose number was reused, so it is
// ignored (epoll(7): entries name descriptors only).
struct fresh_set {
  bool mark[conn_table_size] = {};
  int list[event_batch_size];
  int count = 0;

  void add(int fd) {
    if (fd < 0 || fd >= conn_table_size || mark[fd]) return;
    mark[fd] = true;
    list[count++] = fd;
  }
  bool has(int fd) const { return mark[fd]; }
  void clear() {
    for (int i = 0; i < count; ++i) mark[list[i]] = false;
    count = 0;
  }
};
fresh_set fresh;

void dispatch_client(client_conn* c, std::uint32_t events) {
  if (events & EPOLLOUT) {
    if (flush_reply(c)) {
      retire_conn(c);
    } else {
      c->door->drained(c);  // a paused stream whose client has caught up
    }
  } else if (events & EPOLLIN) {
    c->door->readable(c);
  } else if (events & (EPOLLERR | EPOLLHUP)) {
    retire_conn(c);
  }
}

void dispatch(const listener* listeners, int count, const epoll_event& ev) {
  const int d = static_cast<int>(ev.data.u64);
  for (int i = 0; i < count; ++i) {
    if (d != listeners[i].fd) continue;
    if (!shutdown_requested) fresh.add(accept_client(listeners[i]));
    return;
  }
  if (d == timer_fd) {
    std::uint64_t expirations;
    if (read(timer_fd, &expirations, sizeof expirations) == sizeof expirations) {
      on_timer_expired();
    }
    return;
  }
  if (static_cast<unsigned>(d) >= static_cast<unsigned>(conn_table_size)) return;
  if (fresh.has(d)) return;
  if (curl_socket_marks[d]) {
    on_transfer_socket_ready(d, ev.events);
    return;
  }
  if (conn_table[d] == nullptr || conn_table[d]->retired) return;
  dispatch_client(conn_table[d], ev.events);
}

// Memory kept for speed while clients come (kept easy handles, freed heap pages that the
// allocator holds on to) is given back once no connection has been open for this long.
constexpr long idle_release_ms = 1000;
bool idle_release_pending = false;
timespec idle_since = {};

long ms_since(const timespec& start) {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
}

// Gives the kept memory back when the daemon has been idle long enough, and otherwise bounds
// the coming wait of `wait_ms` so that it ends when the second is up.
int bound_wait_for_idle_release(int wait_ms) {
  if (!idle_release_pending) return wait_ms;
  if (open_client_count > 0) {  // busy again: the next close starts the count anew
    idle_release_pending = false;
    return wait_ms;
  }
  const long left = idle_release_ms - ms_since(idle_since);
  if (left > 0) return wait_ms < 0 || wait_ms > left ? static_cast<int>(left) : wait_ms;
  idle_release_pending = false;
  release_easy_handle_pool();
  malloc_trim(0);
  return wait_ms;
}

}  // namespace

void note_new_descriptor(int fd) { fresh.add(fd); }

void note_idle_start() {
  idle_release_pending = true;
  clock_gettime(CLOCK_MONOTONIC, &idle_since);
}

int watch_descriptor(int fd, std::uint32_t events, watch_op op) {
  epoll_event ev{};
  ev.events = events;
  ev.data.u64 = static_cast<std::uint64_t>(fd);
  switch (op) {
    case watch_op::add:
      return epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &ev) == 0 ? 1 : -1;
    case watch_op::modify:
      return epoll_ctl(epoll_fd, EPOLL_CTL_MOD, fd, &ev) == 0 ? 0 : -1;
    case watch_op::modify_or_add:
      // A descriptor may come back after its registration was removed without a close
      // (CURLMOPT_SOCKETFUNCTION(3)): modify first, and add only when it is not registered.
      if (epoll_ctl(epoll_fd, EPOLL_CTL_MOD, fd, &ev) == 0) return 0;
      if (errno != ENOENT) return -1;
      return epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &ev) == 0 ? 1 : -1;
    case watch_op::add_or_modify:
      if (epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &ev) == 0) return 1;
      if (errno != EEXIST) return -1;
      return epoll_ctl(epoll_fd, EPOLL_CTL_MOD, fd, &ev) == 0 ? 0 : -1;
    case watch_op::remove:
      if (epoll_ctl(epoll_fd, EPOLL_CTL_DEL, fd, nullptr) == 0) return 0;
      return errno == EBADF || errno == ENOENT ? 0 : -1;
  }
  return -1;
}

void run_event_loop(const listener* listeners, int count) {
  // The wait is the only place where SIGTERM and SIGINT are unblocked.
  sigset_t wait_mask;
  sigprocmask(SIG_SETMASK, nullptr, &wait_mask);
  sigdelset(&wait_mask, SIGTERM);
  sigdelset(&wait_mask, SIGINT);
  while (!shutdown_requested) {
    const int timer_wait_ms = apply_pending_timer();
    const int wait_ms = bound_wait_for_transfer_deadlines(
        bound_wait_for_deadlines(bound_wait_for_idle_release(timer_wait_ms)));
    int n =
        epoll_pwait(epoll_fd, event_batch, static_cast<int>(event_batch_size), wait_ms, &wait_mask);
    if (n < 0) {
      if (errno == EINTR) continue;
      report_errno("epoll_pwait", LOG_ERR);
      return;
    }
    if (n == 0 && timer_wait_ms >= 0) on_timer_expired();  // the timer could not be armed
    for (int i = 0; i < n; ++i) dispatch(listeners, count, event_batch[i]);
    run_due_deadlines();
    run_due_transfer_deadlines();
    close_retired_conns();
    replace_spent_handles();
    fresh.clear();
  }
}

void shutdown_daemon(const listener* listeners, int count, const own_socket_file& socket) {
  if (foreground_mode()) {
    fputs("duvuzo: shutting down...\n", stderr);
  } else {
    syslog(LOG_INFO, "duvuzo: shutting down...");
  }
  close_retired_conns();
  for (int fd = 0; fd < conn_table_size; ++fd) {
    if (conn_table[fd] != nullptr) close_conn(conn_table[fd]);
  }
  for (int i = 0; i < count; ++i) close(listeners[i].fd);
  remove_own_socket(socket);
  // curl_multi_cleanup may still call the socket callback while cached connections close,
  // so epoll_fd stays open until after it.
  release_transfer_engine();
  close_netdiag();
  close(epoll_fd);
  epoll_fd = -1;
  close(timer_fd);
  timer_fd = -1;
  if (!foreground_mode()) closelog();
}
