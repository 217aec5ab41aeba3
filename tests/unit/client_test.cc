// Unit tests of the client module: the length prefix, framing, the reply writer and the
// request reader, over a socket pair.
#include "client/client.h"

#include <gtest/gtest.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <initializer_list>
#include <string>

#include "client/framed_request.h"
#include "conn_pair.h"
#include "daemon/daemon.h"

namespace {

TEST(ClientFraming, LengthPrefixIsBigEndianAndUnsigned) {
  struct row {
    unsigned char bytes[4];
    std::uint32_t value;
  } rows[] = {
      {{0, 0, 0, 26}, 26},
      {{0x00, 0xA0, 0x00, 0x00}, 10485760},
      {{0x00, 0xA0, 0x00, 0x01}, 10485761},
      {{0x80, 0, 0, 0}, 0x80000000u},  // high bit: huge, never negative
      {{0xFF, 0xFF, 0xFF, 0xFF}, 0xFFFFFFFFu},
      {{0, 0, 0, 0}, 0},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.value);
    EXPECT_EQ(decode_length(r.bytes), r.value);
    unsigned char out[4];
    encode_length(r.value, out);
    EXPECT_EQ(0, memcmp(out, r.bytes, 4));
  }
}

TEST(ClientPeer, NameAndParentFromProcStat) {
  struct row {
    const char* stat;
    const char* comm;
    pid_t parent;
  } rows[] = {
      {"1234 (python3) S 987 1234 1234 0 -1", "python3", 987},
      {"1234 (tmux: server) S 1 1234", "tmux: server", 1},  // a name with a blank
      {"1234 (a) b) c) R 4321 1 1", "a) b) c", 4321},       // a name with parentheses
      {"1234 (x", "", 0},                                   // cut short
      {"", "", 0},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.stat);
    EXPECT_EQ(comm_from_stat(r.stat), r.comm);
    EXPECT_EQ(parent_from_stat(r.stat), r.parent);
  }
}

// A TCP caller is found by its socket's inode among the descriptors of the user's processes:
// a small /proc of links, as the kernel shows them.
TEST(ClientPeer, SocketHolderIsFoundByInode) {
  char dir[] = "/tmp/duvuzo-proc-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string proc = dir;
  const auto process = [&](const char* pid, std::initializer_list<const char*> links) {
    const std::string fd_dir = proc + "/" + pid + "/fd";
    ASSERT_EQ(mkdir((proc + "/" + pid).c_str(), 0700), 0);
    ASSERT_EQ(mkdir(fd_dir.c_str(), 0700), 0);
    int n = 0;
    for (const char* link : links) {
      ASSERT_EQ(symlink(link, (fd_dir + "/" + std::to_string(n++)).c_str()), 0);
    }
  };
  process("17", {"/dev/null", "socket:[4242]", "pipe:[9]"});
  process("230", {"socket:[77]", "socket:[4243]"});
  ASSERT_EQ(mkdir((proc + "/self").c_str(), 0700), 0);  // not a process id
  const std::uint32_t uid = geteuid();
  EXPECT_EQ(find_socket_holder(proc.c_str(), uid, 4242), 17);
  EXPECT_EQ(find_socket_holder(proc.c_str(), uid, 4243), 230);
  EXPECT_EQ(find_socket_holder(proc.c_str(), uid, 4242), 17);  // after another was found
  EXPECT_EQ(find_socket_holder(proc.c_str(), uid, 424), 0);    // a prefix is not the inode
  EXPECT_EQ(find_socket_holder(proc.c_str(), uid, 0), 0);
  EXPECT_EQ(find_socket_holder(proc.c_str(), uid + 1, 4242), 0);  // another user's processes
  EXPECT_EQ(find_socket_holder((proc + "/none").c_str(), uid, 4242), 0);
  std::system(("rm -rf " + proc).c_str());
}

TEST(ClientPeer, UnitFromCgroup) {
  struct row {
    const char* cgroup;
    const char* unit;
  } rows[] = {
      {"0::/user.slice/user-1000.slice/user@1000.service/app.slice/app-gnome-code-1234.scope\n",
       "app-gnome-code-1234.scope"},
      {"0::/user.slice/user-1000.slice/user@1000.service/app.slice/duvuzo.service\n",
       "duvuzo.service"},
      {"0::/user.slice/user-1000.slice/session-3.scope/sub/leaf\n", "session-3.scope"},
      {"12:cpu:/x\n0::/system.slice/cron.service\n", "cron.service"},  // hybrid layout
      {"0::/\n", ""},
      {"", ""},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.cgroup);
    EXPECT_EQ(unit_from_cgroup(r.cgroup), r.unit);
  }
}

// A client record on one end of a socket pair; the other end plays the client.
class ClientPair : public ConnPair {
 protected:
  // A model-list request `body`, framed and followed by `after` in one write, is read, answered
  // with the built-in list and ended by one readable report.
  void expect_list_served_at_once(const std::string& body, const std::string& after) {
    const std::string sent = framed(body) + after;
    ASSERT_EQ(write(fds_[1], sent.data(), sent.size()), static_cast<ssize_t>(sent.size()));
    on_client_readable(c_);
    EXPECT_EQ(c_->in_pos, body.size());
    EXPECT_TRUE(closed_by_loop());
    EXPECT_EQ(read_peer(), framed(R"({"models":["zai-glm-4.6"]})"));
  }
  // The events reported for the record's descriptor by a zero-time wait.
  std::uint32_t ready_events() {
    epoll_event ev{};
    return epoll_wait(epoll_fd, &ev, 1, 0) == 1 ? ev.events : 0;
  }
};

TEST_F(ClientPair, FrameHoldsPrefixAndPayloadOnly) {
  ASSERT_TRUE(frame_reply(c_, "{\"a\":1}", 7));
  EXPECT_EQ(c_->reply_len, 11u);
  EXPECT_EQ(c_->reply_sent, 0u);
  EXPECT_EQ(std::string(c_->reply_buf.get(), 11), std::string("\0\0\0\x07{\"a\":1}", 11));
  EXPECT_TRUE(flush_reply(c_));
  EXPECT_EQ(read_peer(), std::string("\0\0\0\x07{\"a\":1}", 11));
}

TEST_F(ClientPair, EmptyPayloadIsAFourByteFrame) {
  ASSERT_TRUE(frame_reply(c_, "", 0));
  EXPECT_TRUE(flush_reply(c_));
  EXPECT_EQ(read_peer(), std::string(4, '\0'));
}

TEST_F(ClientPair, ResponseFramedInPlace) {
  // 4095 bytes fill a 4096-byte buffer (no room for the prefix); 5000 leave room in 8192.
  for (std::size_t len :
       {std::size_t{1}, std::size_t{4092}, std::size_t{4095}, std::size_t{5000}}) {
    SCOPED_TRACE(len);
    std::string body(len, 'r');
    body.front() = '{';
    body.back() = '}';
    response_buffer response;
    ASSERT_EQ(write_callback(body.data(), 1, body.size(), &response), body.size());
    ASSERT_TRUE(frame_response_in_place(c_, response));
    EXPECT_EQ(response.data, nullptr);
    EXPECT_EQ(c_->reply_len, len + 4);
    EXPECT_TRUE(flush_reply(c_));  // small enough for the socket buffer
    EXPECT_EQ(read_peer(), framed(body));
  }
}

TEST_F(ClientPair, NoReplyMeansFinished) { EXPECT_TRUE(flush_reply(c_)); }

TEST_F(ClientPair, PartialWritesResumeAndWatchOutputOnly) {
  std::string payload(4 << 20, 'x');
  ASSERT_TRUE(frame_reply(c_, payload.data(), payload.size()));
  EXPECT_FALSE(flush_reply(c_));  // the pair's buffer takes far less than 4 MiB
  EXPECT_GT(c_->reply_sent, 0u);
  EXPECT_LT(c_->reply_sent, c_->reply_len);
  std::string got;
  while (!flush_reply(c_)) got += read_peer();
  got += read_peer();
  ASSERT_EQ(got.size(), payload.size() + 4);
  EXPECT_EQ(got.substr(4), payload);
}

TEST_F(ClientPair, PendingReplySurvivesHalfClosedClient) {
  std::string payload(1 << 20, 'y');
  ASSERT_TRUE(frame_reply(c_, payload.data(), payload.size()));
  ASSERT_FALSE(flush_reply(c_));
  // The client stops sending: its end of file makes the descriptor readable, but while the
  // reply is pending only output readiness may be reported, so the reader never sees it.
  shutdown(fds_[1], SHUT_WR);
  std::string got = read_peer();
  std::uint32_t ev = ready_events();
  EXPECT_TRUE(ev & EPOLLOUT);
  EXPECT_FALSE(ev & EPOLLIN);
  while (!flush_reply(c_)) got += read_peer();
  got += read_peer();
  EXPECT_EQ(got.size(), payload.size() + 4);
}

TEST_F(ClientPair, WriteToVanishedPeerFinishes) {
  ASSERT_TRUE(frame_reply(c_, "abc", 3));
  close(fds_[1]);
  fds_[1] = socket(AF_UNIX, SOCK_STREAM, 0);  // keep TearDown's close harmless
  signal(SIGPIPE, SIG_IGN);
  EXPECT_TRUE(flush_reply(c_));
}

TEST_F(ClientPair, OversizedLengthClosesWithoutReadingTheBody) {
  const unsigned char prefix[] = {0x00, 0xA0, 0x00, 0x01};
  ASSERT_EQ(write(fds_[1], prefix, 4), 4);
  ASSERT_EQ(write(fds_[1], "{}", 2), 2);
  on_client_readable(c_);
  EXPECT_TRUE(closed_by_loop());
}

TEST_F(ClientPair, PrefixOneByteAtATime) {
  const unsigned char prefix[] = {0, 0, 0, 2};
  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ(write(fds_[1], prefix + i, 1), 1);
    on_client_readable(c_);
    ASSERT_EQ(conn_table[fds_[0]], c_);
    // The door's state is made once the prefix is whole: the body is read from then on.
    EXPECT_EQ(c_->state != nullptr, i == 3);
  }
  ASSERT_NE(c_->state, nullptr);
  EXPECT_EQ(framed_of(c_).body_len, 2u);
  EXPECT_EQ(c_->in_cap, 3u);  // body plus NUL, allocated once
}

TEST_F(ClientPair, PrefixAndBodyInOneWriteAreServedByOneCall) {
  // What follows the frame is not part of the request.
  expect_list_served_at_once(R"({"list_models":true})", framed("{}"));
}

TEST_F(ClientPair, BodyBeyondTheFirstReadIsReadAtOnce) {
  expect_list_served_at_once(
      R"({"list_models":true,"pad":")" + std::string(first_read_size, 'p') + R"("})", "");
}

TEST_F(ClientPair, EndOfFileMidBodyCloses) {
  ASSERT_EQ(write(fds_[1], "\0\0\0\x09hal", 7), 7);
  on_client_readable(c_);
  on_client_readable(c_);
  ASSERT_EQ(conn_table[fds_[0]], c_);
  EXPECT_EQ(c_->in_pos, 3u);
  shutdown(fds_[1], SHUT_WR);
  on_client_readable(c_);
  EXPECT_TRUE(closed_by_loop());
}

TEST_F(ClientPair, ZeroLengthWithMoreBytesClosesAtOnce) {
  // The bytes after an empty request's prefix are the report that ends it.
  ASSERT_EQ(write(fds_[1], "\0\0\0\0more", 8), 8);
  on_client_readable(c_);
  EXPECT_TRUE(closed_by_loop());
}

TEST_F(ClientPair, ZeroLengthWaitsThenClosesOnNextReport) {
  ASSERT_EQ(write(fds_[1], "\0\0\0\0", 4), 4);
  on_client_readable(c_);
  ASSERT_EQ(conn_table[fds_[0]], c_);
  EXPECT_NE(c_->state, nullptr);  // reading the (empty) body
  shutdown(fds_[1], SHUT_WR);
  on_client_readable(c_);
  EXPECT_TRUE(closed_by_loop());
}

TEST_F(ClientPair, RetiredRecordStaysUsableUntilTheLoopClosesIt) {
  // A stage that ends the exchange may go on touching the record: it is closed only by the
  // loop, once, however often it was retired.
  retire_conn(c_);
  retire_conn(c_);
  EXPECT_EQ(conn_table[fds_[0]], c_);
  EXPECT_TRUE(frame_reply(c_, "x", 1));  // still a live record
  EXPECT_EQ(close_retired_conns(), 1);
  EXPECT_EQ(conn_table[fds_[0]], nullptr);
  EXPECT_EQ(close_retired_conns(), 0);
  char byte;
  EXPECT_EQ(read(fds_[1], &byte, 1), 0);  // the daemon's end is closed: end of file
}

}  // namespace

// The calling program is vouched for only with the kernel's pidfd of the connecting process,
// still alive, running the executable it ran at accept.
TEST(PeerVouchedFor, OnlyTheSocketsPidfdOfTheSameLiveProgram) {
  struct {
    const char* what;
    bool from_socket;
    bool alive;
    const char* then;
    const char* now;
    bool vouched;
  } cases[] = {
      {"same program", true, true, "/usr/bin/python3", "/usr/bin/python3", true},
      {"pidfd opened by id (pid may be reused)", false, true, "/usr/bin/sleep", "/usr/bin/sleep",
       false},
      {"exited", true, false, "/usr/bin/python3", "", false},
      {"executed another program", true, true, "/usr/bin/python3", "/usr/bin/sleep", false},
      {"executable unreadable now", true, true, "/usr/bin/python3", "", false},
      {"executable unreadable at accept", true, true, "", "", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    EXPECT_EQ(peer_vouched_for(tc.from_socket, tc.alive, tc.then, tc.now), tc.vouched);
  }
}
