// A fixture for the tests of the doors and the framing: a client record on one end of a socket
// pair, registered in a private epoll set; the other end plays the client.
#ifndef DUVUZO_TESTS_UNIT_CONN_PAIR_H
#define DUVUZO_TESTS_UNIT_CONN_PAIR_H

#include <gtest/gtest.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "client/client.h"
#include "client/wire.h"
#include "daemon/daemon.h"

class ConnPair : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds_), 0);
    saved_epoll_ = epoll_fd;
    epoll_fd = epoll_create1(EPOLL_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = static_cast<std::uint64_t>(fds_[0]);
    ASSERT_EQ(epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fds_[0], &ev), 0);
    c_ = new client_conn{};
    c_->fd = fds_[0];
    c_->watched = true;
    conn_table[fds_[0]] = c_;
  }
  void TearDown() override {
    close_retired_conns();
    if (conn_table[fds_[0]] != nullptr) close_conn(conn_table[fds_[0]]);
    close(fds_[1]);
    close(epoll_fd);
    epoll_fd = saved_epoll_;
  }

  /// `payload` behind its length prefix.
  static std::string framed(std::string_view payload) {
    std::string out(4, '\0');
    encode_length(static_cast<std::uint32_t>(payload.size()),
                  reinterpret_cast<unsigned char*>(out.data()));
    return out.append(payload);
  }
  /// Everything the client end can read now.
  std::string read_peer() {
    std::string out;
    char buf[65536];
    ssize_t n;
    while ((n = read(fds_[1], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    return out;
  }
  /// True when the record was retired and, once the loop closes retired records, is gone.
  bool closed_by_loop() {
    if (!c_->retired) return false;
    close_retired_conns();
    return conn_table[fds_[0]] == nullptr;
  }

  int fds_[2] = {-1, -1};
  int saved_epoll_ = -1;
  client_conn* c_ = nullptr;
};

#endif  // DUVUZO_TESTS_UNIT_CONN_PAIR_H
