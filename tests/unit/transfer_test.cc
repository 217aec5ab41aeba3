// Unit tests of the transfer module's pure parts: timer arithmetic, event-bit mapping,
// header lists, response buffer growth and CA discovery.
#include "transfer/transfer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "client/client.h"
#include "client/framed_request.h"
#include "daemon/daemon.h"
#include "routing/routing.h"

namespace {

TEST(TransferTimer, SettingForLibcurlTimeouts) {
  const timespec asked{100, 700000000};  // when libcurl asked
  struct row {
    long ms;
    time_t sec;
    long nsec;
  } rows[] = {
      {1500, 102, 200000000},  // the nanoseconds carry into the seconds
      {999, 101, 699000000},
      {1, 100, 701000000},
      {0, 100, 700000000},  // due when asked: already past once applied
      {-1, 0, 0},           // disarm
      {60000, 160, 700000000},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.ms);
    itimerspec its = timer_setting(r.ms, asked);
    EXPECT_EQ(its.it_value.tv_sec, r.sec);
    EXPECT_EQ(its.it_value.tv_nsec, r.nsec);
    EXPECT_EQ(its.it_interval.tv_sec, 0);  // always one-shot
    EXPECT_EQ(its.it_interval.tv_nsec, 0);
  }
  // An expiry of zero would disarm: due now at the clock's origin is armed as 1 ns.
  itimerspec origin = timer_setting(0, timespec{0, 0});
  EXPECT_EQ(origin.it_value.tv_nsec, 1);
}

TEST(TransferTimer, DueNowMakesTheDescriptorReadableAtOnce) {
  int fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK);
  ASSERT_GE(fd, 0);
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  itimerspec its = timer_setting(0, now);
  ASSERT_EQ(timerfd_settime(fd, TFD_TIMER_ABSTIME, &its, nullptr), 0);
  usleep(1000);
  std::uint64_t count = 0;
  EXPECT_EQ(read(fd, &count, sizeof count), static_cast<ssize_t>(sizeof count));
  its = timer_setting(-1, now);
  ASSERT_EQ(timerfd_settime(fd, TFD_TIMER_ABSTIME, &its, nullptr), 0);
  itimerspec left{};
  timerfd_gettime(fd, &left);
  EXPECT_EQ(left.it_value.tv_sec, 0);
  EXPECT_EQ(left.it_value.tv_nsec, 0);
  close(fd);
}

TEST(TransferTimer, CallbackTakesEffectWhenTheLoopWaits) {
  const int saved = timer_fd;
  timer_fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK);
  ASSERT_GE(timer_fd, 0);
  std::uint64_t count = 0;
  auto readable = [&] {
    usleep(1000);
    return read(timer_fd, &count, sizeof count) == static_cast<ssize_t>(sizeof count);
  };
  // Due now, then nothing: only the last wish is applied.
  timer_callback(nullptr, 0, nullptr);
  timer_callback(nullptr, -1, nullptr);
  apply_pending_timer();
  EXPECT_FALSE(readable());
  // Due now: readable as soon as it is applied.
  timer_callback(nullptr, 0, nullptr);
  EXPECT_FALSE(readable());
  apply_pending_timer();
  EXPECT_TRUE(readable());
  // A time-out counts from when libcurl asked, not from when the loop applies it.
  timer_callback(nullptr, 30, nullptr);
  usleep(40000);
  apply_pending_timer();
  EXPECT_TRUE(read(timer_fd, &count, sizeof count) == static_cast<ssize_t>(sizeof count));
  // Armed far ahead, then disarmed before it fires.
  timer_callback(nullptr, 60000, nullptr);
  apply_pending_timer();
  itimerspec now{};
  timerfd_gettime(timer_fd, &now);
  EXPECT_GT(now.it_value.tv_sec, 50);
  timer_callback(nullptr, -1, nullptr);
  apply_pending_timer();
  timerfd_gettime(timer_fd, &now);
  EXPECT_EQ(now.it_value.tv_sec, 0);
  EXPECT_EQ(now.it_value.tv_nsec, 0);
  close(timer_fd);
  timer_fd = saved;
}

TEST(TransferAdmission, HostKeyIsSchemeAndAuthority) {
  struct row {
    const char* url;
    const char* key;
  } rows[] = {
      {"https://api.openai.com/v1/chat/completions", "https://api.openai.com"},
      {"http://localhost:11434/api/tags", "http://localhost:11434"},  // the port counts
      {"http://localhost:8080/v1/models", "http://localhost:8080"},
      {"https://h.example?x=1", "https://h.example"},
      {"https://h.example", "https://h.example"},
      {"no-scheme/path", "no-scheme/path"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.url);
    EXPECT_EQ(host_key(r.url), r.key);
  }
}

TEST(TransferAdmission, ConnectionsAndLimits) {
  struct row {
    host_load load;
    int total;  // connections of every host, this one included
    int needed;
    bool admit;
  } rows[] = {
      {{0, false}, 0, 0, true},
      {{4, false}, 4, 4, true},     // the fifth transfer gets the fifth connection
      {{5, false}, 5, 5, false},    // a sixth would wait in libcurl's pending list
      {{5, true}, 1, 1, true},      // HTTP/2: five transfers share one connection
      {{100, true}, 1, 1, true},    // the 101st opens a second connection
      {{499, true}, 5, 5, true},    // the 500th still fits the fifth connection
      {{500, true}, 5, 5, false},   // the 501st would need a sixth
      {{2, false}, 50, 2, false},   // every connection of the daemon is in use
      {{2, true}, 50, 1, true},     // another stream on a connection already counted
      {{100, true}, 50, 1, false},  // a new connection would exceed the total
  };
  for (const row& r : rows) {
    SCOPED_TRACE(testing::Message()
                 << r.load.running << (r.load.multiplexed ? " h2 " : " h1 ") << r.total);
    EXPECT_EQ(connections_needed(r.load), r.needed);
    EXPECT_EQ(may_admit(r.load, r.total), r.admit);
  }
}

TEST(TransferEvents, InterestToEpoll) {
  EXPECT_EQ(epoll_events_for(CURL_POLL_IN), std::uint32_t{EPOLLIN});
  EXPECT_EQ(epoll_events_for(CURL_POLL_OUT), std::uint32_t{EPOLLOUT});
  EXPECT_EQ(epoll_events_for(CURL_POLL_INOUT), std::uint32_t{EPOLLIN | EPOLLOUT});
  EXPECT_EQ(epoll_events_for(CURL_POLL_NONE), 0u);
}

TEST(TransferEvents, EpollToLibcurl) {
  struct row {
    std::uint32_t epoll;
    int curl;
  } rows[] = {
      {EPOLLIN, CURL_CSELECT_IN},
      {EPOLLOUT, CURL_CSELECT_OUT},
      {EPOLLIN | EPOLLOUT, CURL_CSELECT_IN | CURL_CSELECT_OUT},
      {EPOLLIN | EPOLLHUP, CURL_CSELECT_IN | CURL_CSELECT_ERR},
      {EPOLLHUP, CURL_CSELECT_ERR},  // hang-up alone is an error only
      {EPOLLERR, CURL_CSELECT_ERR},
      {EPOLLERR | EPOLLOUT, CURL_CSELECT_ERR | CURL_CSELECT_OUT},
      {0, 0},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.epoll);
    EXPECT_EQ(curl_select_bits(r.epoll), r.curl);
  }
}

std::vector<std::string> lines_of(const curl_slist* l) {
  std::vector<std::string> out;
  for (; l != nullptr; l = l->next) out.emplace_back(l->data);
  return out;
}

TEST(TransferHeaders, AuthenticationStyles) {
  const provider_entry* openai = find_provider("openai");
  const provider_entry* anthropic = find_provider("anthropic");
  ASSERT_NE(openai, nullptr);
  ASSERT_NE(anthropic, nullptr);
  EXPECT_EQ(lines_of(build_auth_headers(openai, "k1").get()),
            std::vector<std::string>{"Authorization: Bearer k1"});
  EXPECT_EQ(lines_of(build_auth_headers(anthropic, "k2").get()),
            (std::vector<std::string>{"x-api-key: k2", "anthropic-version: 2023-06-01"}));
  EXPECT_EQ(build_auth_headers(openai, ""), nullptr);
  EXPECT_EQ(build_auth_headers(anthropic, ""), nullptr);
  EXPECT_EQ(build_auth_headers(nullptr, "k"), nullptr);
}

TEST(TransferHeaders, LongKeysAreCutAt1023Characters) {
  const provider_entry* openai = find_provider("openai");
  const provider_entry* anthropic = find_provider("anthropic");
  struct row {
    const provider_entry* p;
    std::size_t key_len;
    std::size_t line_len;
  } rows[] = {
      {openai, 1000, 1022},     // "Authorization: Bearer " is 22 characters
      {openai, 1001, 1023},     // exactly the limit
      {openai, 5000, 1023},     // cut
      {anthropic, 1012, 1023},  // "x-api-key: " is 11 characters
      {anthropic, 4000, 1023},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.key_len);
    std::string key(r.key_len, 'k');
    slist_ptr l = build_auth_headers(r.p, key.c_str());
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(std::string(l->data).size(), r.line_len);
  }
}

// A handle whose request held a key is not kept for another transfer: every row's key line
// must be recognised, whatever the case of its name.
TEST(TransferHeaders, KeyLinesAreRecognisedForEveryRow) {
  for (std::size_t i = 0; i < provider_count; ++i) {
    SCOPED_TRACE(provider_table[i].name);
    slist_ptr l = build_auth_headers(&provider_table[i], "sk-k");
    if (!l) continue;  // a row that takes no key
    EXPECT_TRUE(headers_carry_key(l.get()));
  }
  struct row {
    std::vector<const char*> lines;
    bool key;
  } rows[] = {
      {{"Content-Type: application/json", "AUTHORIZATION: Bearer k"}, true},
      {{"X-Api-Key: k"}, true},
      {{"anthropic-version: 2023-06-01", "Content-Type: application/json"}, false},
      {{"x-api-keys-used: 2", "authorizations: none"}, false},
      {{}, false},
  };
  for (const row& r : rows) {
    slist_ptr l;
    for (const char* line : r.lines) {
      curl_slist* grown = curl_slist_append(l.get(), line);
      ASSERT_NE(grown, nullptr);
      l.release();
      l.reset(grown);
    }
    EXPECT_EQ(headers_carry_key(l.get()), r.key) << (r.lines.empty() ? "" : r.lines[0]);
  }
}

TEST(TransferResponse, CapacityDoublesFrom4096) {
  struct row {
    std::size_t capacity, needed, expected;
  } rows[] = {
      {0, 1, 4096},       {0, 4096, 4096},    {0, 4097, 8192},      {0, 5001, 8192},
      {4096, 4096, 4096}, {4096, 4097, 8192}, {8192, 40000, 65536}, {0, 0, 0},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(testing::Message() << r.needed << " bytes needed, capacity " << r.capacity);
    EXPECT_EQ(grown_capacity(r.capacity, r.needed), r.expected);
  }
}

TEST(TransferResponse, WriteCallbackKeepsTextTerminated) {
  response_buffer r;
  std::string chunk(4095, 'a');
  EXPECT_EQ(write_callback(chunk.data(), 1, chunk.size(), &r), chunk.size());
  EXPECT_EQ(r.capacity, 4096u);  // 4095 bytes and the NUL fill it exactly
  EXPECT_EQ(r.length, 4095u);
  char one = 'b';
  EXPECT_EQ(write_callback(&one, 1, 1, &r), 1u);
  EXPECT_EQ(r.capacity, 8192u);
  EXPECT_EQ(r.length, 4096u);
  EXPECT_EQ(r.data.get()[4095], 'b');
  EXPECT_EQ(r.data.get()[4096], '\0');
  EXPECT_EQ(strlen(r.data.get()), 4096u);
}

TEST(TransferResponse, WriteCallbackStopsAtTheLimit) {
  struct row {
    const char* what;
    std::size_t limit;
    std::vector<std::size_t> chunks;  // each taken whole
    std::size_t refused;              // the next chunk, refused
    std::size_t capacity;             // at most this much reserved
  } rows[] = {
      {"the limit reached exactly, then one byte more", 10000, {8192, 1808}, 1, 10001},
      {"a power of two is not doubled past", 8192, {4096, 4096}, 1, 8193},
      {"a chunk that would cross it", 20000, {16384}, 16384, 20001},
      {"a first chunk beyond it", 100, {}, 16384, 0},
      {"full: a chunk of any size", 4096, {4096}, 16384, 4097},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    response_buffer b;
    b.limit = r.limit;
    std::size_t total = 0;
    for (std::size_t n : r.chunks) {
      std::string chunk(n, 'x');
      ASSERT_EQ(write_callback(chunk.data(), 1, n, &b), n);
      total += n;
    }
    std::string next(r.refused, 'y');
    EXPECT_EQ(write_callback(next.data(), 1, next.size(), &b), 0u);
    EXPECT_EQ(b.exceeded, r.limit);
    EXPECT_EQ(b.length, total);  // what came before stays whole
    EXPECT_LE(b.capacity, r.capacity);
    if (total > 0) {
      EXPECT_EQ(std::string(b.data.get()), std::string(total, 'x'));
    }
  }
  EXPECT_EQ(answer_limit(false, false), max_answer_bytes);
  EXPECT_EQ(answer_limit(true, false), max_model_list_bytes);
  EXPECT_EQ(answer_limit(false, true), max_command_answer_bytes);
}

// A fake file system for CA discovery.
struct fake_system {
  std::map<std::string, std::string> env;
  std::set<std::string> usable_files;
  std::set<std::string> searchable_dirs;
  ca_probe probe() {
    return ca_probe{
        [this](const char* n) -> const char* {
          auto it = env.find(n);
          return it == env.end() ? nullptr : it->second.c_str();
        },
        [this](const char* p) { return usable_files.count(p) > 0; },
        [this](const char* d) { return searchable_dirs.count(d) > 0; },
    };
  }
};

TEST(TransferCa, DiscoveryOrder) {
  struct row {
    const char* what;
    fake_system sys;
    ca_choice::kind kind;
    std::string path;
    std::string source;  // "" for none
    bool fallback;
  } rows[] = {
      {"SSL_CERT_FILE first",
       {{{"SSL_CERT_FILE", "/a"}, {"CURL_CA_BUNDLE", "/b"}}, {"/a", "/b"}, {}},
       ca_choice::kind::file,
       "/a",
       "SSL_CERT_FILE",
       false},
      {"unusable SSL_CERT_FILE skipped for CURL_CA_BUNDLE",
       {{{"SSL_CERT_FILE", "/dir"}, {"CURL_CA_BUNDLE", "/b"}}, {"/b"}, {}},
       ca_choice::kind::file,
       "/b",
       "CURL_CA_BUNDLE",
       false},
      {"REQUESTS_CA_BUNDLE third",
       {{{"REQUESTS_CA_BUNDLE", "/c"}}, {"/c", "/etc/ssl/certs/ca-certificates.crt"}, {}},
       ca_choice::kind::file,
       "/c",
       "REQUESTS_CA_BUNDLE",
       false},
      {"first usable file of the list",
       {{}, {"/etc/ssl/cert.pem", "/usr/local/share/certs/ca-root-nss.crt"}, {}},
       ca_choice::kind::file,
       "/etc/ssl/cert.pem",
       "",
       false},
      {"directory fallback",
       {{}, {}, {"/etc/ssl/certs", "/etc/pki/tls/certs"}},
       ca_choice::kind::directory,
       "/etc/ssl/certs",
       "",
       true},
      {"second directory when the first is not searchable",
       {{}, {}, {"/etc/pki/tls/certs"}},
       ca_choice::kind::directory,
       "/etc/pki/tls/certs",
       "",
       true},
      {"nothing at all", {{}, {}, {}}, ca_choice::kind::none, "", "", true},
  };
  for (row& r : rows) {
    SCOPED_TRACE(r.what);
    ca_choice c = discover_ca(r.sys.probe());
    EXPECT_EQ(c.k, r.kind);
    EXPECT_EQ(c.path ? std::string(c.path) : "", r.path);
    EXPECT_EQ(c.source ? std::string(c.source) : "", r.source);
    EXPECT_EQ(c.fallback_used, r.fallback);
  }
}

TEST(TransferCa, FileUsable) {
  char dir_template[] = "/tmp/duvuzo-ca-XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  std::string dir = dir_template;
  std::string full = dir + "/full.pem", empty = dir + "/empty.pem", link = dir + "/link.pem",
              unreadable = dir + "/unreadable.pem";
  std::ofstream(full) << "cert";
  std::ofstream(empty).flush();
  std::ofstream(unreadable) << "cert";
  chmod(unreadable.c_str(), 0);
  ASSERT_EQ(symlink(full.c_str(), link.c_str()), 0);
  EXPECT_TRUE(ca_file_usable(full.c_str()));
  EXPECT_TRUE(ca_file_usable(link.c_str()));  // links are followed
  EXPECT_FALSE(ca_file_usable(empty.c_str()));
  EXPECT_FALSE(ca_file_usable(dir.c_str()));
  EXPECT_FALSE(ca_file_usable((dir + "/missing.pem").c_str()));
  if (geteuid() != 0) {  // root reads anything
    EXPECT_FALSE(ca_file_usable(unreadable.c_str()));
    // A file found usable before and made unreadable since is checked again.
    chmod(full.c_str(), 0);
    EXPECT_FALSE(ca_file_usable(full.c_str()));
  }
  for (const std::string& f : {full, empty, link, unreadable}) unlink(f.c_str());
  rmdir(dir.c_str());
}

}  // namespace

namespace {

// The engine with its real multi handle, and a client record on a socket pair whose other
// end plays the client. epoll_fd is a descriptor that is not an epoll instance, so that every
// registration fails the way a full or broken epoll set would.
class TransferEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_epoll_ = epoll_fd;
    saved_timer_ = timer_fd;
    epoll_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    timer_fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK);
    ASSERT_EQ(init_transfer_engine(), engine_init::ok);
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds_), 0);
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&addr), len), 0);
    ASSERT_EQ(listen(listener_, 8), 0);
    ASSERT_EQ(getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    url_ = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/v1/chat/completions";
    c_ = new client_conn{};
    c_->fd = fds_[0];
    auto* request = new framed_request(framed_transfer_sink, c_);
    c_->state.reset(request);
    request->provider = find_provider("mlx");
    ASSERT_TRUE(prepare_provider_request(request->xfer, *request->provider, nullptr,
                                         copy_text("{}"), request_kind::chat, 0));
    conn_table[fds_[0]] = c_;
  }
  void TearDown() override {
    close_retired_conns();
    if (conn_table[fds_[0]] != nullptr) close_conn(conn_table[fds_[0]]);
    release_transfer_engine();
    close(listener_);
    close(fds_[1]);
    close(epoll_fd);
    close(timer_fd);
    epoll_fd = saved_epoll_;
    timer_fd = saved_timer_;
  }
  std::string read_peer() {
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(fds_[1], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    return out;
  }
  int saved_epoll_ = -1, saved_timer_ = -1, listener_ = -1;
  int fds_[2] = {-1, -1};
  std::string url_;
  client_conn* c_ = nullptr;
};

TEST_F(TransferEngine, SocketThatCannotBeWatchedEndsItsTransferWithTheFailureReply) {
  ASSERT_TRUE(start_transfer(&framed_of(c_).xfer, url_.c_str()));
  // No event will ever come for the socket: the transfer must not be left waiting for one.
  ASSERT_TRUE(c_->retired);
  EXPECT_EQ(framed_of(c_).xfer.easy, nullptr);
  const std::string reply = read_peer();
  ASSERT_GT(reply.size(), 4u);
  EXPECT_EQ(reply.substr(4),
            R"({ "error": "Provider error: Cannot watch the connection to the provider: )"
            R"(Invalid argument" })");
}

}  // namespace
