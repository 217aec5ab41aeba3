// Unit tests of the headers passed through to a provider's own API and back, and of the key
// header that replaces the client's.
#include "http/forward_headers.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

// Each row feeds one header name and one Connection value to is_forwarded_request_header. The rows
// show that credentials, framing and hop-by-hop names, every x-duvuzo- name and malformed names
// are held back, while version, beta, content and client-identifying headers go on. A name listed
// in Connection is held back only when it appears as a whole comma-separated token, compared
// case-blind with blanks trimmed. So " X-PRIVATE ,close" drops x-private, but "x-private-not" does
// not drop X-Private.
TEST(ForwardHeaders, WhichRequestHeadersGoOn) {
  struct row {
    const char* name;
    const char* connection;
    bool forwarded;
  } rows[] = {
      {"anthropic-version", "", true},
      {"anthropic-beta", "", true},
      {"OpenAI-Beta", "", true},
      {"Idempotency-Key", "", true},
      {"Content-Type", "", true},
      {"Accept", "", true},
      {"User-Agent", "", true},
      {"X-Stainless-Lang", "", true},
      {"x-app", "keep-alive", true},
      {"Host", "", false},
      {"content-length", "", false},
      {"Expect", "", false},
      {"Accept-Encoding", "", false},  // libcurl asks for what it decodes
      {"Cookie", "", false},
      {"Origin", "", false},
      {"Authorization", "", false},
      {"X-Api-Key", "", false},
      {"api-key", "", false},
      {"x-goog-api-key", "", false},
      {"X-Duvuzo-Timeout", "", false},
      {"x-duvuzo-anything", "", false},
      {"Connection", "", false},
      {"Keep-Alive", "", false},
      {"Proxy-Authorization", "", false},
      {"Proxy-Connection", "", false},
      {"TE", "", false},
      {"Trailer", "", false},
      {"Transfer-Encoding", "", false},
      {"Upgrade", "", false},
      {"X-Private", "keep-alive, x-private", false},  // named by Connection
      {"x-private", " X-PRIVATE ,close", false},
      {"X-Private", "x-private-not", true},
      {"X-Private", "", true},
      {"", "", false},
      {"Bad Name", "", false},
      {"Bad:Name", "", false},
      {"Host\r\nX-Evil", "", false},
  };
  for (const row& r : rows) {
    // The trace shows the name and the Connection value together, so a failing row can be told
    // apart from the other rows that share the name X-Private.
    SCOPED_TRACE(std::string(r.name) + " / " + r.connection);
    EXPECT_EQ(is_forwarded_request_header(r.name, r.connection), r.forwarded);
  }
}

// Traced through the list: Host, Authorization and both Connection headers drop out. X-Hop is
// named by the first Connection header and X-Second-Hop by the second, so the names in every
// Connection header count. X-Split holds CR LF and X-Nul holds a NUL, so both are dropped whole
// rather than cut short. What remains keeps its input order.
TEST(ForwardHeaders, LinesForLibcurlKeepOrderAndDropBadValues) {
  const std::vector<std::pair<std::string, std::string>> headers = {
      {"Host", "127.0.0.1:8080"},
      {"Connection", "keep-alive, X-Hop"},
      {"Authorization", "Bearer placeholder"},
      {"anthropic-version", "2023-06-01"},
      {"X-Hop", "dropped: named by Connection"},
      {"anthropic-beta", " a,b \t"},
      {"X-Empty", ""},
      {"X-Blank", "  "},
      {"X-Split", "a\r\nInjected: 1"},
      {"X-Nul", std::string("a\0b", 3)},
      {"Connection", "x-second-hop"},
      {"X-Second-Hop", "1"},
      {"Idempotency-Key", "k-1"},
  };
  // Values are trimmed, so " a,b \t" becomes "a,b". An empty or blank value turns into "Name;",
  // the form libcurl takes for a header sent with no value.
  const std::vector<std::string> expected = {"anthropic-version: 2023-06-01", "anthropic-beta: a,b",
                                             "X-Empty;", "X-Blank;", "Idempotency-Key: k-1"};
  EXPECT_EQ(forwarded_request_headers(headers), expected);
  // An empty input gives an empty list.
  EXPECT_TRUE(forwarded_request_headers({}).empty());
}

// From the rows, names pass either by exact name or as members of a family such as x-ratelimit- or
// anthropic-ratelimit-, and the bare prefix "x-ratelimit-" names nothing. Framing headers,
// cookies, organization identifiers and Server stay behind.
TEST(ForwardHeaders, WhichResponseHeadersComeBack) {
  struct row {
    const char* name;
    bool passed;
  } rows[] = {
      {"Content-Type", true},
      {"x-request-id", true},
      {"request-id", true},
      {"Retry-After", true},
      {"retry-after-ms", true},
      {"x-ratelimit-remaining-tokens", true},
      {"anthropic-ratelimit-unified-status", true},
      {"x-should-retry", true},
      {"openai-processing-ms", true},
      {"OpenAI-Version", true},
      {"Content-Length", false},
      {"Content-Encoding", false},
      {"Transfer-Encoding", false},
      {"Connection", false},
      {"Set-Cookie", false},
      {"openai-organization", false},
      {"anthropic-organization-id", false},
      {"Server", false},
      {"x-ratelimit-", false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(is_passed_through_response_header(r.name), r.passed);
  }
  // append_passed_through_header appends "Name: value\r\n" and returns true only for a passed name
  // whose value holds no line break. The two refused calls, one for a bad value and one for a
  // refused name, add nothing, so out ends with exactly the two accepted lines in call order.
  std::string out;
  EXPECT_TRUE(append_passed_through_header(out, "Content-Type", "text/event-stream"));
  EXPECT_FALSE(append_passed_through_header(out, "Content-Type", "a\r\nSet-Cookie: x"));
  EXPECT_FALSE(append_passed_through_header(out, "Set-Cookie", "x"));
  EXPECT_TRUE(append_passed_through_header(out, "x-should-retry", "false"));
  EXPECT_EQ(out, "Content-Type: text/event-stream\r\nx-should-retry: false\r\n");
}

// is_event_stream_type compares only the media type: leading blanks are skipped, case is ignored,
// and anything from ';' on is a parameter, so "Text/Event-Stream ;charset=utf-8" matches. The type
// must end there, at a blank or a ';', which is why "text/event-streams" and "text/event" do not
// match.
TEST(ForwardHeaders, EventStreamsByTheirMediaType) {
  struct row {
    const char* content_type;
    bool stream;
  } rows[] = {
      {"text/event-stream", true},
      {"text/event-stream; charset=utf-8", true},
      {"Text/Event-Stream ;charset=utf-8", true},
      {" text/event-stream", true},
      {"application/json", false},
      {"text/event-streams", false},
      {"text/event", false},
      {"", false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.content_type);
    EXPECT_EQ(is_event_stream_type(r.content_type), r.stream);
  }
}

// Reading the rows: a stored key that is not blank wins, and goes out as x-api-key on the
// anthropic row and as a Bearer line on any other. Without one, the anthropic row keeps the
// client's header form, taking x-api-key before Bearer; other rows take Bearer first and send a
// client x-api-key as Bearer. Keys are trimmed, including a stored key's line end. A client key
// holding CR, LF or a control byte gives no line and sets refused, but only when that key would
// have been used.
TEST(ForwardHeaders, StoredKeyWinsElseTheClientsGoesOn) {
  struct row {
    const char* what;
    bool anthropic;
    const char* stored;
    const char* api_key;
    const char* bearer;
    const char* line;  // null: none
    // A null line alone does not tell the cases apart, since "no key at all" also gives one;
    // refused is set only when a key could not go into a header.
    bool refused;
  } rows[] = {
      {"stored key replaces a Bearer placeholder", false, "sk-real", "", "unused",
       "Authorization: Bearer sk-real", false},
      {"stored key replaces an x-api-key placeholder", false, "sk-real", "x", "",
       "Authorization: Bearer sk-real", false},
      {"anthropic: stored key as x-api-key", true, "sk-ant", "", "placeholder", "x-api-key: sk-ant",
       false},
      {"anthropic: stored key, client x-api-key dropped", true, "sk-ant", "placeholder", "",
       "x-api-key: sk-ant", false},
      {"anthropic: the client's x-api-key", true, "", "sk-c", "", "x-api-key: sk-c", false},
      {"anthropic: the client's OAuth Bearer", true, "", "", "oat-1", "Authorization: Bearer oat-1",
       false},
      {"anthropic: both sent, x-api-key first", true, "", "sk-c", "oat-1", "x-api-key: sk-c",
       false},
      {"other rows: the client's Bearer", false, "", "", "sk-c", "Authorization: Bearer sk-c",
       false},
      {"other rows: the client's x-api-key as Bearer", false, "", "sk-c", "",
       "Authorization: Bearer sk-c", false},
      {"other rows: both sent, Bearer first", false, "", "sk-x", "sk-b",
       "Authorization: Bearer sk-b", false},
      {"blanks around keys", true, "", " sk-c\t", "", "x-api-key: sk-c", false},
      {"stored key with its line end", false, "sk-real\n", "", "", "Authorization: Bearer sk-real",
       false},
      {"no key at all", false, "", "", "", nullptr, false},
      {"anthropic, no key at all", true, "", "", "", nullptr, false},
      {"blank keys are none", true, "  ", " ", "", nullptr, false},
      {"a client key that would split the header", false, "", "", "a\r\nX-Evil: 1", nullptr, true},
      {"a control byte in the client's x-api-key", true, "", "a\001b", "", nullptr, true},
      {"a stored key wins over a bad client key", false, "sk-real", "a\nb", "",
       "Authorization: Bearer sk-real", false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    // Arguments follow the row's columns: the anthropic flag, the stored key, the client's
    // x-api-key value, then its Bearer value.
    const passthrough_key k = passthrough_key_header(r.anthropic, r.stored, r.api_key, r.bearer);
    if (r.line == nullptr) {
      // gtest builds the message only when the check fails, that is when the line is not null, so
      // printing it shows the line that should have been withheld.
      EXPECT_EQ(k.line.get(), nullptr) << k.line.get();
    } else {
      // ASSERT ends the test here, before EXPECT_STREQ could read through a null line.
      ASSERT_NE(k.line.get(), nullptr);
      EXPECT_STREQ(k.line.get(), r.line);
    }
    EXPECT_EQ(k.refused, r.refused);
  }
}

// Moving the line out of the result leaves k.line null, so only moved refers to the text
// afterwards. Assigning a default-constructed key_header_line leaves the target null as well.
TEST(ForwardHeaders, KeyLineMovesItsOwnership) {
  passthrough_key k = passthrough_key_header(false, "sk-real", "", "");
  key_header_line moved = std::move(k.line);
  EXPECT_EQ(k.line.get(), nullptr);
  ASSERT_NE(moved.get(), nullptr);
  EXPECT_STREQ(moved.get(), "Authorization: Bearer sk-real");
  moved = key_header_line();
  EXPECT_EQ(moved.get(), nullptr);
}

}  // namespace
