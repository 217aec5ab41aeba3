// Accepting, identifying and closing client connections.
#include <pwd.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <new>

#include "client/client.h"
#include "common/fd.h"
#include "daemon/daemon.h"
#include "netdiag/tcp_peer.h"
#include "transfer/transfer.h"

client_conn* conn_table[conn_table_size];
int open_client_count = 0;

namespace {

// Only peers with the daemon's own user id are served, so every peer's user name is the
// daemon's user's: it is looked up once and copied for each connection. A failed lookup is
// not remembered, so a later connection tries again.
const char* own_user_name = nullptr;

const char* peer_user_name(uid_t uid) {
  if (own_user_name == nullptr) {
    if (passwd* pw = getpwuid(uid); pw != nullptr && pw->pw_name != nullptr) {
      own_user_name = strdup(pw->pw_name);
    }
  }
  return own_user_name;
}

// The listening descriptors whose accepting is paused for lack of descriptors.
constexpr int max_paused = 32;
int paused_listeners[max_paused];
int paused_count = 0;

// Out of descriptors, accept4 leaves the connection in the backlog, and the listening
// descriptor, being level-triggered, would wake every wait at once: the loop would spin.
// Its interest is dropped until a connection closes and gives a descriptor back.
void pause_accepting(int listen_fd) {
  for (int i = 0; i < paused_count; ++i) {
    if (paused_listeners[i] == listen_fd) return;
  }
  if (paused_count == max_paused || watch_descriptor(listen_fd, 0, watch_op::modify) < 0) {
    report_errno("epoll_ctl: pause accepting", LOG_WARNING);
    return;
  }
  paused_listeners[paused_count++] = listen_fd;
  if (debug_enabled) {
    fputs("[WARN] Out of file descriptors: no new connections until one closes\n", stderr);
  }
}

void resume_accepting() {
  if (paused_count == 0) return;
  while (paused_count > 0) {
    if (watch_descriptor(paused_listeners[paused_count - 1], EPOLLIN, watch_op::modify) < 0) {
      report_errno("epoll_ctl: resume accepting", LOG_ERR);
      return;
    }
    --paused_count;
  }
  if (debug_enabled) fputs("[DEBUG] Accepting connections again\n", stderr);
}

}  // namespace

bool admit_same_user(const listener&, int fd, peer_identity& who) {
  // The daemon's effective user id does not change while it runs.
  static const uid_t own_uid = geteuid();
  ucred cred{};
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) < 0 || len != sizeof cred ||
      cred.uid != own_uid) {
    return false;
  }
  who.pid = cred.pid;
  who.uid = cred.uid;
  return true;
}

bool admit_same_user_tcp(const listener& l, int, peer_identity& who) {
  const peer_verdict v = check_tcp_peer(who.address, who.address_len, l.address, l.address_len);
  if (!v.admit) {
    if (debug_enabled) {
      if (v.uid_known) {
        fprintf(stderr, "[DEBUG] Refused a TCP client of uid %" PRIu32 ": %s\n", v.uid, v.reason);
      } else {
        fprintf(stderr, "[DEBUG] Refused a TCP client: %s\n", v.reason);
      }
    }
    return false;
  }
  who.uid = v.uid;
  who.inode = v.inode;
  return true;
}

int accept_client(const listener& l) {
  const int listen_fd = l.fd;
  // A TCP peer's address comes with the connection: the same-user check names it.
  peer_identity who;
  who.address_len = l.tcp ? sizeof who.address : 0;
  unique_fd fd(accept4(listen_fd, l.tcp ? reinterpret_cast<sockaddr*>(&who.address) : nullptr,
                       l.tcp ? &who.address_len : nullptr, SOCK_NONBLOCK));
  if (!fd.valid()) {
    // Out of descriptors: a connection that has not sent its request makes room, and the
    // one waiting in the backlog is taken once it has closed. Only when every connection
    // is being served does accepting pause.
    if ((errno == EMFILE || errno == ENFILE) && !evict_oldest_waiting()) {
      pause_accepting(listen_fd);
    }
    return -1;
  }
  if (fd.get() >= conn_table_size) {
    if (debug_enabled) fputs("FD limit reached\n", stderr);
    evict_oldest_waiting();  // the table is full: room for the next one
    return -1;
  }

  std::unique_ptr<client_conn> c(new (std::nothrow) client_conn{});
  if (!c) return -1;
  c->fd = fd.get();
  c->from = &l;
  c->door = l.first_door;

  if (!l.admit(l, fd.get(), who)) return -1;
  if (audit_peer_enabled) {
    c->peer = l.tcp ? describe_tcp_peer(who, c->peer_handle)
                    : describe_peer(fd.get(), who.pid, c->peer_handle);
  }
  // Only the daemon's own user is admitted.
  if (const char* name = peer_user_name(who.uid)) {
    c->user_name = copy_text(name);
    if (c->user_name && debug_enabled) {
      fprintf(stderr, "[DEBUG] Client fd=%d connected as user '%s'\n", c->fd, name);
    }
  }

  conn_table[fd.get()] = c.get();
  ++open_client_count;
  client_conn* conn = c.release();
  fd.release();
  // A client usually sends its request right after connecting: it is read now rather than
  // after another wait. The descriptor is registered with epoll by the first stage that
  // needs it, or below; one that cannot be watched could never be served and is dropped.
  conn->door->readable(conn);
  if (!conn->retired && !conn->watched && !watch_client(conn, EPOLLIN)) {
    if (debug_enabled) perror("epoll_ctl: client");
    retire_conn(conn);
  }
  // A request that did not come whole with the first read has a time limit to arrive.
  if (!conn->retired && !conn->request_read) {
    set_deadline(conn, request_deadline, monotonic_ms() + request_timeout_ms);
  }
  return conn->fd;
}

namespace {
// Records retired during the current batch, newest first.
client_conn* retired_head = nullptr;
}  // namespace

void retire_conn(client_conn* c) {
  if (c->retired) return;
  c->retired = true;
  c->retired_next = retired_head;
  retired_head = c;
}

namespace {
// Records whose exchange ended with the connection kept, newest first.
client_conn* renew_head = nullptr;

// Starts the next exchange of every record renew_conn marked that is not retired; each leaves
// the list first, so that a retired one is never pointed at once closed.
void renew_finished_conns() {
  while (client_conn* c = renew_head) {
    renew_head = c->renew_next;
    c->renew_next = nullptr;
    c->renewing = false;
    if (!c->retired && c->door->renew != nullptr) c->door->renew(c);
  }
}
}  // namespace

void renew_conn(client_conn* c) {
  if (c->renewing || c->retired) return;
  c->renewing = true;
  c->renew_next = renew_head;
  renew_head = c;
}

int close_retired_conns() {
  int closed = 0;
  for (;;) {
    renew_finished_conns();
    if (retired_head == nullptr) return closed;
    while (client_conn* c = retired_head) {
      retired_head = c->retired_next;
      close_conn(c);
      ++closed;
    }
  }
}

void close_conn(client_conn* c) {
  if (debug_enabled) fprintf(stderr, "[DEBUG] Cleaning fd=%d\n", c->fd);
  clear_deadline(c);
  // The door's state goes first, with its transfers: libcurl points into their buffers, and a
  // stream not yet recorded is recorded now. The framed door's state wipes its key.
  c->state.reset();
  if (c->fd >= 0) {
    // The descriptor is never duplicated, so closing it also ends its epoll registration.
    close(c->fd);
    if (c->fd < conn_table_size && conn_table[c->fd] == c) {
      conn_table[c->fd] = nullptr;
      if (--open_client_count == 0) note_idle_start();
    }
    resume_accepting();
  }
  // The request may hold the key.
  wipe_bytes(c->in_buf, c->in_cap);
  delete c;
}
