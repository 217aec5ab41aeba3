// Accepting, identifying and closing client connections.
#include <fcntl.h>
#include <pwd.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <new>

#include "client/client.h"
#include "daemon/daemon.h"
#include "transfer/transfer.h"

client_conn* conn_table[conn_table_size];

int accept_client(int listen_fd) {
  unique_fd fd(accept(listen_fd, nullptr, nullptr));
  if (!fd.valid()) return -1;
  if (fd.get() >= conn_table_size) {
    if (debug_enabled) fputs("FD limit reached\n", stderr);
    return -1;
  }
  int flags = fcntl(fd.get(), F_GETFL);
  fcntl(fd.get(), F_SETFL, (flags < 0 ? 0 : flags) | O_NONBLOCK);

  std::unique_ptr<client_conn> c(new (std::nothrow) client_conn{});
  if (!c) return -1;
  c->fd = fd.get();
  c->is_own_service = 1;
  c->is_command = 0;
  c->is_list_models = 0;

  ucred cred{};
  socklen_t len = sizeof cred;
  if (getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) < 0 || len != sizeof cred ||
      cred.uid != geteuid()) {
    return -1;
  }
  if (passwd* pw = getpwuid(cred.uid); pw != nullptr && pw->pw_name != nullptr) {
    c->user_name = copy_text(pw->pw_name);
    if (c->user_name && debug_enabled) {
      fprintf(stderr, "[DEBUG] Client fd=%d connected as user '%s'\n", c->fd, pw->pw_name);
    }
  }

  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = static_cast<std::uint64_t>(fd.get());
  conn_table[fd.get()] = c.get();
  if (epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd.get(), &ev) < 0) {
    // Never reported ready, the connection could not be served: drop it now.
    fd.release();
    close_conn(c.release());
    return -1;
  }
  c.release();
  return fd.release();
}

void close_conn(client_conn* c) {
  if (c == nullptr) return;
  if (debug_enabled) fprintf(stderr, "[DEBUG] Cleaning fd=%d\n", c->fd);
  // The transfer goes first: libcurl points into the header list and the buffers below.
  if (c->easy) {
    curl_multi_remove_handle(multi_handle, c->easy.get());
    c->easy.reset();
  }
  c->headers.reset();
  if (c->fd >= 0) {
    epoll_ctl(epoll_fd, EPOLL_CTL_DEL, c->fd, nullptr);
    close(c->fd);
    if (c->fd < conn_table_size) conn_table[c->fd] = nullptr;
  }
  c->in_buf.reset();
  c->reply_buf.reset();
  c->api_key.reset();
  c->provider_name.reset();
  c->request_body.reset();
  c->response.data.reset();
  c->request_id.reset();
  c->user_name.reset();
  c->model.reset();
  c->prompt.reset();
  c->error_text.reset();
  c->usage.reset();
  delete c;
}
