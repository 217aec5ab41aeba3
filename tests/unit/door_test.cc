// The doors served against a stand-in transfer engine: a request goes in at one end of a
// socket pair, the test sees the provider request the engine was given, answers it as a
// provider would, and reads what the client got.
#include <gtest/gtest.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "client/client.h"
#include "conn_pair.h"
#include "daemon/daemon.h"
#include "http/http.h"
#include "keys/keys.h"
#include "routing/routing.h"
#include "test_support.h"
#include "transfer/transfer.h"

namespace {

// One transfer the stand-in engine was asked to start, and the answer's head the test gave it.
struct started_transfer {
  transfer* t = nullptr;
  std::string url;
  long status = 0;
  std::string content_type;
};

// The stand-in engine: it records what it is asked to start and answers nothing by itself.
std::vector<started_transfer> started;
int resumed = 0;

bool record_start(transfer* t, const char* url) {
  started.push_back({t, url, 0, {}});
  return true;
}
void record_resume(transfer*) { ++resumed; }
transfer_head head_given(const transfer& t) {
  for (const started_transfer& s : started) {
    if (s.t != &t) continue;
    return {s.status, s.content_type.empty() ? nullptr : s.content_type.c_str(), nullptr};
  }
  return {};
}
const transfer_engine stand_in_engine = {record_start, record_resume, head_given};

std::string header_lines(const transfer& t) {
  std::string out;
  for (const curl_slist* l = t.headers.get(); l != nullptr; l = l->next) {
    out += l->data;
    out += '\n';
  }
  return out;
}

std::string body_sent(const transfer& t) {
  if (!t.body) return {};
  return t.body_length < 0 ? std::string(t.body.get())
                           : std::string(t.body.get(), static_cast<std::size_t>(t.body_length));
}

// `text` parsed and written back plainly, so that JSON compares by value and member order.
std::string plain_json(std::string_view text) {
  return test_support::text_of(test_support::parse(text).get());
}

// The head and the body of an HTTP response.
struct http_answer {
  std::string head;
  std::string body;
};
http_answer split_response(const std::string& response) {
  const std::size_t end = response.find("\r\n\r\n");
  if (end == std::string::npos) return {response, {}};
  return {response.substr(0, end + 2), response.substr(end + 4)};
}

class Door : public ConnPair {
 protected:
  void SetUp() override {
    saved_log_ = log_enabled;
    saved_debug_ = debug_enabled;
    log_enabled = 0;
    debug_enabled = 0;
    ConnPair::SetUp();
    saved_engine_ = use_transfer_engine(&stand_in_engine);
    started.clear();
    resumed = 0;
  }
  void TearDown() override {
    ConnPair::TearDown();
    started.clear();
    use_transfer_engine(saved_engine_);
    if (!key_dir_.empty()) {
      init_key_store(nullptr, nullptr, nullptr);  // the unit binary's own: no store
      for (const std::string& file : key_files_) unlink(file.c_str());
      rmdir(key_dir_.c_str());
      key_files_.clear();
      key_dir_.clear();
    }
    log_enabled = saved_log_;
    debug_enabled = saved_debug_;
  }

  // A new client on a new connection, for the next case of a table.
  void reconnect() {
    TearDown();
    SetUp();
  }

  // A key store holding `key` for the row `provider`, as duvuzo-ask writes it.
  void store_key(const char* provider, const char* key) {
    if (key_dir_.empty()) {
      char dir[] = "/tmp/duvuzo-door-test-XXXXXX";
      ASSERT_NE(mkdtemp(dir), nullptr);
      key_dir_ = dir;
      init_key_store(key_dir_.c_str(), nullptr, nullptr);
    }
    const std::string path = key_dir_ + "/" + provider;
    key_files_.push_back(path);
    FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs(key, f);
    std::fclose(f);
    ASSERT_EQ(chmod(path.c_str(), 0600), 0);
  }

  // The client sends `bytes` and the connection's door reads them, as the loop would.
  void client_sends(std::string_view bytes) {
    ASSERT_EQ(write(fds_[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    c_->door->readable(c_);
  }
  static std::string http_post(std::string_view path, std::string_view body,
                               std::string_view headers = {}) {
    return "POST " + std::string(path) + " HTTP/1.1\r\nHost: localhost\r\n" + std::string(headers) +
           "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + std::string(body);
  }

  // The provider's answer head: what the transfer's sink reads from now on.
  static void answer_head(started_transfer& s, long status, std::string_view type) {
    s.status = status;
    s.content_type = type;
  }
  // Body bytes as libcurl's write function hands them over: to the sink of a streamed
  // transfer, else into the collected answer.
  static void answer_bytes(started_transfer& s, std::string_view bytes) {
    transfer& t = *s.t;
    char* data = const_cast<char*>(bytes.data());
    const std::size_t taken = t.streamed ? t.sink->body(t, data, bytes.size())
                                         : write_callback(data, 1, bytes.size(), &t.response);
    EXPECT_EQ(taken, bytes.size());
  }
  // The transfer ends with `result`, reported as the engine reports it: to nobody when its
  // owner has gone (false), else ended, then done.
  static bool end_transfer_with(started_transfer& s, CURLcode result) {
    transfer& t = *s.t;
    if (t.sink->abandoned(t)) return false;
    transfer_end end;
    static_cast<transfer_head&>(end) = head_given(t);
    end.result = result;
    if (t.sink->ended != nullptr) t.sink->ended(t, end);
    t.sink->done(t, result);
    return true;
  }
  // A whole answer: head, body, a clean end.
  static bool answer(started_transfer& s, long status, std::string_view type,
                     std::string_view body) {
    answer_head(s, status, type);
    answer_bytes(s, body);
    return end_transfer_with(s, CURLE_OK);
  }
  // A transfer that failed before any answer, with libcurl's error text.
  static bool fail(started_transfer& s, CURLcode result, const char* text) {
    std::snprintf(s.t->error_buf, sizeof s.t->error_buf, "%s", text);
    return end_transfer_with(s, result);
  }

  int saved_log_ = 0;
  int saved_debug_ = 0;
  const transfer_engine* saved_engine_ = nullptr;
  std::string key_dir_;  ///< a key store made by store_key; empty: none
  std::vector<std::string> key_files_;
};

// -- the framed door -------------------------------------------------------------------------

TEST_F(Door, FramedChatGoesToTheRowAndItsAnswerComesBack) {
  struct row_case {
    const char* provider;
    const char* key_line;
    const char* body;    // the translated request body
    const char* answer;  // the provider's answer, whose text is "hello"
  } cases[] = {
      // An OpenAI-style row: the messages as they came, the row's default model.
      {"openai", "Authorization: Bearer sk-test\n",
       R"({"messages":[{"role":"system","content":"be brief"},{"role":"user","content":"hi"}],)"
       R"("model":"gpt-5.2","temperature":0.5})",
       R"({"choices":[{"message":{"role":"assistant","content":"hello"}}]})"},
      // Anthropic: its key header and version, max_tokens, no system message.
      {"anthropic", "x-api-key: sk-test\nanthropic-version: 2023-06-01\n",
       R"({"model":"claude-opus-4-5-20251101","max_tokens":4096,)"
       R"("messages":[{"role":"user","content":"hi"}],"temperature":0.5})",
       R"({"content":[{"type":"text","text":"hello"}]})"},
  };
  for (const row_case& tc : cases) {
    SCOPED_TRACE(tc.provider);
    reconnect();
    client_sends(framed(std::string(R"({"provider":")") + tc.provider +
                        R"(","token":"sk-test","messages":[{"role":"system","content":"be )"
                        R"(brief"},{"role":"user","content":"hi"}],"temperature":0.5})"));
    ASSERT_EQ(started.size(), 1u);
    const transfer& t = *started[0].t;
    EXPECT_EQ(started[0].url, find_provider(tc.provider)->chat_url);
    EXPECT_EQ(t.method, transfer_method::post);
    EXPECT_EQ(header_lines(t), tc.key_line);
    EXPECT_EQ(plain_json(body_sent(t)), plain_json(tc.body));
    EXPECT_EQ(read_peer(), "");  // nothing before the answer
    ASSERT_TRUE(answer(started[0], 200, "application/json", tc.answer));
    EXPECT_EQ(read_peer(), framed(R"({"content":"hello"})"));
    EXPECT_TRUE(closed_by_loop());
  }
}

TEST_F(Door, FramedRequestWithoutKeyUsesTheStoredOne) {
  store_key("groq", "gsk-stored\n");
  client_sends(framed(R"({"provider":"groq","list_models":true})"));
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].url, find_provider("groq")->models_url);
  EXPECT_EQ(started[0].t->method, transfer_method::get);
  EXPECT_EQ(header_lines(*started[0].t), "Authorization: Bearer gsk-stored\n");
  ASSERT_TRUE(answer(started[0], 200, "application/json",
                     R"({"object":"list","data":[{"id":"m-1"},{"id":"m-2"}]})"));
  EXPECT_EQ(read_peer(), framed(R"({"models":["m-1","m-2"]})"));
  EXPECT_TRUE(closed_by_loop());
}

TEST_F(Door, FramedFailedTransferGetsTheFailureReply) {
  client_sends(framed(R"({"provider":"mistral","token":"k","messages":[]})"));
  ASSERT_EQ(started.size(), 1u);
  ASSERT_TRUE(fail(started[0], CURLE_COULDNT_CONNECT, "Failed to connect to api.mistral.ai"));
  EXPECT_EQ(read_peer(),
            framed(R"({ "error": "Provider error: Failed to connect to api.mistral.ai" })"));
  EXPECT_TRUE(closed_by_loop());
}

TEST_F(Door, FramedClientGoneBeforeTheEndIsNotAnswered) {
  client_sends(framed(R"({"provider":"openai","token":"k","messages":[]})"));
  ASSERT_EQ(started.size(), 1u);
  retire_conn(c_);  // as the loop does when the client hangs up in the same batch
  EXPECT_FALSE(answer(started[0], 200, "application/json", R"({"choices":[]})"));
  EXPECT_EQ(read_peer(), "");
  EXPECT_TRUE(closed_by_loop());
}

// -- the HTTP door ---------------------------------------------------------------------------

TEST_F(Door, HttpChatGoesToTheRowWithTheBearerKeyAndTheModel) {
  client_sends(
      http_post("/v1/chat/completions",
                R"({"model":"openai/gpt-test","messages":[{"role":"user","content":"hi"}]})",
                "Authorization: Bearer sk-client\r\n"));
  ASSERT_EQ(started.size(), 1u);
  const transfer& t = *started[0].t;
  EXPECT_EQ(started[0].url, find_provider("openai")->chat_url);
  EXPECT_EQ(t.method, transfer_method::post);
  EXPECT_FALSE(t.streamed);
  EXPECT_EQ(header_lines(t), "Authorization: Bearer sk-client\n");
  EXPECT_EQ(plain_json(body_sent(t)),
            plain_json(R"({"model":"gpt-test","messages":[{"role":"user","content":"hi"}]})"));
}

TEST_F(Door, HttpChatAnswerOrFailureIsPassedOn) {
  struct answer_case {
    const char* name;
    long status;       // the provider's; 0: the transfer failed
    const char* body;  // the provider's answer, or libcurl's error text
    CURLcode result;
    const char* head;   // the start of the client's response
    const char* shown;  // what the client's body holds at least
  } cases[] = {
      {"answered", 200, R"({"id":"c-1","choices":[{"message":{"content":"hello"}}]})", CURLE_OK,
       "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n", "hello"},
      // The provider's own refusal goes back with its status and body.
      {"refused", 429, R"({"error":{"message":"slow down"}})", CURLE_OK,
       "HTTP/1.1 429 Too Many Requests\r\nContent-Type: application/json\r\n", "slow down"},
      {"unreachable", 0, "Could not resolve host: api.openai.com", CURLE_COULDNT_RESOLVE_HOST,
       "HTTP/1.1 502 Bad Gateway\r\n", "Could not resolve host: api.openai.com"},
      {"timed out", 0, "Operation timed out after 30000 milliseconds", CURLE_OPERATION_TIMEDOUT,
       "HTTP/1.1 504 Gateway Timeout\r\n", "provider_timeout"},
  };
  for (const answer_case& tc : cases) {
    SCOPED_TRACE(tc.name);
    reconnect();
    client_sends(http_post("/v1/chat/completions", R"({"model":"openai","messages":[]})",
                           "Authorization: Bearer k\r\n"));
    ASSERT_EQ(started.size(), 1u);
    if (tc.result == CURLE_OK) {
      ASSERT_TRUE(answer(started[0], tc.status, "application/json", tc.body));
    } else {
      ASSERT_TRUE(fail(started[0], tc.result, tc.body));
    }
    const http_answer got = split_response(read_peer());
    EXPECT_TRUE(got.head.starts_with(tc.head)) << got.head;
    EXPECT_NE(got.body.find(tc.shown), std::string::npos) << got.body;
    if (tc.result == CURLE_OK) {
      EXPECT_EQ(got.body, tc.body);  // byte for byte
    }
    EXPECT_TRUE(closed_by_loop());
  }
}

TEST_F(Door, HttpStreamedChatRelaysEventsAsTheyCome) {
  client_sends(http_post("/v1/chat/completions", R"({"model":"groq","stream":true,"messages":[]})",
                         "Authorization: Bearer k\r\n"));
  ASSERT_EQ(started.size(), 1u);
  ASSERT_TRUE(started[0].t->streamed);
  answer_head(started[0], 200, "text/event-stream");
  const std::string first = "data: {\"choices\":[{\"delta\":{\"content\":\"hel\"}}]}\n\n";
  const std::string second = "data: {\"choices\":[{\"delta\":{\"content\":\"lo\"}}]}\n\n";
  // The first event whole and the start of the second: only whole events go out.
  answer_bytes(started[0], first + second.substr(0, 10));
  const http_answer head = split_response(read_peer());
  EXPECT_TRUE(head.head.starts_with("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n"))
      << head.head;
  EXPECT_EQ(head.body, first);
  answer_bytes(started[0], second.substr(10));
  answer_bytes(started[0], "data: [DONE]\n\n");
  EXPECT_EQ(read_peer(), second + "data: [DONE]\n\n");
  ASSERT_TRUE(end_transfer_with(started[0], CURLE_OK));
  EXPECT_EQ(read_peer(), "");
  EXPECT_TRUE(closed_by_loop());
}

TEST_F(Door, HttpStreamCutShortEndsWithAnErrorEventAndDone) {
  client_sends(http_post("/v1/chat/completions", R"({"model":"groq","stream":true,"messages":[]})",
                         "Authorization: Bearer k\r\n"));
  ASSERT_EQ(started.size(), 1u);
  answer_head(started[0], 200, "text/event-stream");
  answer_bytes(started[0], "data: {\"choices\":[{\"delta\":{\"content\":\"hel\"}}]}\n\n");
  read_peer();
  std::snprintf(started[0].t->error_buf, CURL_ERROR_SIZE, "Connection reset by peer");
  ASSERT_TRUE(end_transfer_with(started[0], CURLE_RECV_ERROR));
  const std::string tail = read_peer();
  EXPECT_NE(tail.find("Connection reset by peer"), std::string::npos) << tail;
  EXPECT_TRUE(tail.ends_with("data: [DONE]\n\n")) << tail;
  EXPECT_TRUE(closed_by_loop());
}

TEST_F(Door, HttpStreamRefusedByTheProviderGetsItsStatus) {
  client_sends(http_post("/v1/chat/completions", R"({"model":"groq","stream":true,"messages":[]})",
                         "Authorization: Bearer wrong\r\n"));
  ASSERT_EQ(started.size(), 1u);
  const std::string refusal = R"({"error":{"message":"Invalid API Key"}})";
  ASSERT_TRUE(answer(started[0], 401, "application/json", refusal));
  const http_answer got = split_response(read_peer());
  EXPECT_TRUE(got.head.starts_with("HTTP/1.1 401 Unauthorized\r\n")) << got.head;
  EXPECT_EQ(got.body, refusal);
  EXPECT_TRUE(closed_by_loop());
}

TEST_F(Door, HttpStreamPausesForASlowReaderAndResumes) {
  client_sends(http_post("/v1/chat/completions", R"({"model":"groq","stream":true,"messages":[]})",
                         "Authorization: Bearer k\r\n"));
  ASSERT_EQ(started.size(), 1u);
  transfer& t = *started[0].t;
  answer_head(started[0], 200, "text/event-stream");
  const std::string big = "data: {\"choices\":[{\"delta\":{\"content\":\"" +
                          std::string(2 * max_stream_backlog, 'x') + "\"}}]}\n\n";
  answer_bytes(started[0], big);
  // More than the backlog waits for the client: the next bytes are not taken.
  std::string done = "data: [DONE]\n\n";
  EXPECT_EQ(t.sink->body(t, done.data(), done.size()), std::size_t{CURL_WRITEFUNC_PAUSE});
  // The client reads; the loop writes the rest as the socket takes it, then tells the door.
  std::string got;
  while (c_->reply_sent < c_->reply_len) {
    got += read_peer();
    ASSERT_FALSE(flush_reply(c_));
  }
  EXPECT_EQ(resumed, 0);
  c_->door->drained(c_);
  EXPECT_EQ(resumed, 1);
  answer_bytes(started[0], done);  // the same bytes again, as libcurl gives them after a pause
  ASSERT_TRUE(end_transfer_with(started[0], CURLE_OK));
  got += read_peer();
  EXPECT_EQ(split_response(got).body, big + done);
  EXPECT_TRUE(closed_by_loop());
}

TEST_F(Door, HttpModelListingMergesEveryRowInAnyOrder) {
  store_key("openai", "sk-stored");
  client_sends("GET /v1/models HTTP/1.1\r\nHost: localhost\r\n\r\n");
  // The row with a stored key, and the local servers; the others are not asked.
  ASSERT_EQ(started.size(), 3u);
  EXPECT_EQ(started[0].url, find_provider("openai")->models_url);
  EXPECT_EQ(header_lines(*started[0].t), "Authorization: Bearer sk-stored\n");
  EXPECT_EQ(started[1].url, find_provider("ollama")->models_url);
  EXPECT_EQ(started[2].url, find_provider("mlx")->models_url);
  // Finished last first; one local server is not running.
  ASSERT_TRUE(fail(started[2], CURLE_COULDNT_CONNECT, "Failed to connect to localhost"));
  ASSERT_TRUE(answer(started[1], 200, "application/json", R"({"models":[{"name":"llama3"}]})"));
  EXPECT_EQ(read_peer(), "");  // the listing waits for every row
  ASSERT_TRUE(answer(started[0], 200, "application/json", R"({"data":[{"id":"gpt-test"}]})"));
  const http_answer got = split_response(read_peer());
  EXPECT_TRUE(got.head.starts_with("HTTP/1.1 200 OK\r\n")) << got.head;
  json_ptr listing = test_support::parse(got.body);
  std::vector<std::string> ids;
  json_object* data = json_member(listing.get(), "data", json_type_array);
  for (std::size_t i = 0; i < json_object_array_length(data); ++i) {
    json_object* id = json_member(json_object_array_get_idx(data, i), "id", json_type_string);
    ids.emplace_back(id != nullptr ? json_object_get_string(id) : "<none>");
  }
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids,
            (std::vector<std::string>{"ollama/llama3", "openai/gpt-test", "zarnu/zai-glm-4.6"}));
  const std::string errors = test_support::text_of(json_member(listing.get(), "errors"));
  EXPECT_EQ(errors, R"([{"provider":"mlx","message":"Failed to connect to localhost"}])");
  EXPECT_TRUE(closed_by_loop());
}

// -- the Messages routes and a provider's own API ---------------------------------------------

TEST_F(Door, MessagesForTheAnthropicRowArePassedThrough) {
  store_key("anthropic", "sk-ant-stored");
  const std::string body =
      R"({"model":"anthropic/claude-test","max_tokens":10,"messages":[{"role":"user","content":"hi"}]})";
  client_sends(http_post("/v1/messages", body, "x-api-key: placeholder\r\n"));
  ASSERT_EQ(started.size(), 1u);
  const transfer& t = *started[0].t;
  EXPECT_EQ(started[0].url, find_provider("anthropic")->chat_url);
  // The stored key wins over the client's placeholder.
  EXPECT_NE(header_lines(t).find("x-api-key: sk-ant-stored\n"), std::string::npos)
      << header_lines(t);
  EXPECT_EQ(header_lines(t).find("placeholder"), std::string::npos);
  EXPECT_EQ(json_object_get_string(
                json_member(test_support::parse(body_sent(t)).get(), "model", json_type_string)),
            std::string("claude-test"));
  const std::string answer_body =
      R"({"type":"message","content":[{"type":"text","text":"hello"}]})";
  ASSERT_TRUE(answer(started[0], 200, "application/json", answer_body));
  const http_answer got = split_response(read_peer());
  EXPECT_TRUE(got.head.starts_with("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"))
      << got.head;
  EXPECT_EQ(got.body, answer_body);
  EXPECT_TRUE(closed_by_loop());
}

TEST_F(Door, ProviderApiRequestIsPassedThroughBothWays) {
  const std::string body = R"({"model":"gpt-test","input":"hi"})";
  client_sends(http_post("/openai/v1/responses?trace=1", body,
                         "Authorization: Bearer sk-client\r\nOpenAI-Beta: assistants=v2\r\n"
                         "Cookie: session=1\r\nX-Duvuzo-Timeout: 30\r\nConnection: close\r\n"));
  ASSERT_EQ(started.size(), 1u);
  const transfer& t = *started[0].t;
  EXPECT_EQ(started[0].url, "https://api.openai.com/v1/responses?trace=1");
  EXPECT_EQ(t.method, transfer_method::post);
  EXPECT_TRUE(t.headers_complete);
  // End-to-end headers go on; the cookie, the daemon's own and the hop-by-hop ones do not;
  // the key line is the daemon's.
  EXPECT_EQ(header_lines(t),
            "OpenAI-Beta: assistants=v2\nContent-Type: application/json\n"
            "Authorization: Bearer sk-client\n");
  EXPECT_EQ(body_sent(t), body);
  // A refusal, passed back with its status and type.
  const std::string refusal = R"({"error":{"message":"no such model"}})";
  ASSERT_TRUE(answer(started[0], 404, "application/json; charset=utf-8", refusal));
  const http_answer got = split_response(read_peer());
  EXPECT_TRUE(got.head.starts_with(
      "HTTP/1.1 404 Not Found\r\nContent-Type: application/json; charset=utf-8\r\n"))
      << got.head;
  EXPECT_EQ(got.body, refusal);
  EXPECT_TRUE(closed_by_loop());
}

}  // namespace
