// Unit tests of the HTTP door's pure parts: recognising the door, reading a request in any
// split, planning it, the Anthropic translations and the responses.
#include "http/http.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "alloc_failure.h"
#include "http/family.h"
#include "routing/routing.h"
#include "test_support.h"

namespace {

using test_support::parse;
using test_support::text_of;

// is_http_start reads exactly four bytes and accepts only the listed uppercase method starts. The
// space after GET and PUT is required, so "GET/" and "PUT/" fail. Lowercase starts and the CONN
// and TRAC starts fail here but pass may_be_http_start below. A framed request begins with the NUL
// bytes of its big-endian length, and no method has those.
TEST(HttpDoor, FirstFourBytesChooseTheDoor) {
  struct {
    const char* bytes;
    bool http;
  } cases[] = {
      {"GET ", true},
      {"POST", true},
      {"HEAD", true},
      {"PUT ", true},
      {"DELE", true},
      {"OPTI", true},
      {"PATC", true},
      {"get ", false},
      {"GET/", false},
      {"PUT/", false},
      {"CONN", false},
      {"TRAC", false},
      {"POS\0", false},
      // A framed request: a big-endian length of 26.
      {"\0\0\0\x1a", false},
  };
  for (const auto& tc : cases) {
    // The string is built with length 4, so NUL bytes inside a case print in the trace instead of
    // ending it.
    SCOPED_TRACE(testing::PrintToString(std::string(tc.bytes, 4)));
    EXPECT_EQ(is_http_start(reinterpret_cast<const unsigned char*>(tc.bytes)), tc.http);
  }
}

// Beyond the fixed names, which match case-blind and whole, any name ending in -key or -token
// counts when something comes before the suffix. So X-Auth-Token and x-session-TOKEN are
// credentials, while a bare "-key" is not. The suffix must end the name, so "x-keys" fails, and
// "Set-Cookie2" fails because it is not the whole fixed name.
TEST(HttpDoor, CredentialHeadersAreKnownByName) {
  struct {
    const char* name;
    bool secret;
  } cases[] = {
      {"Authorization", true},
      {"authorization", true},
      {"Proxy-Authorization", true},
      {"Cookie", true},
      {"x-api-key", true},
      {"X-API-KEY", true},
      {"api-key", true},
      {"x-goog-api-key", true},
      {"X-Auth-Token", true},
      {"x-session-TOKEN", true},
      // Not credentials: the names only resemble them.
      {"-key", false},
      {"-token", false},
      {"Keyboard", false},
      {"x-keys", false},
      {"Tokens", false},
      {"Set-Cookie2", false},
      {"Content-Type", false},
      {"X-Duvuzo-Timeout", false},
      {"", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(is_credential_header(tc.name), tc.secret);
  }
}

// As the rows show, may_be_http_start is the wider guess: a letter first, then bytes that could
// continue a method or start the target. Lowercase and unknown methods such as BREW or M-SE pass.
// A digit or blank first fails, as does a NUL, CR, LF or a byte above 0x7F anywhere in the four.
TEST(HttpDoor, OtherRequestLinesAreRecognised) {
  struct {
    const char* bytes;
    bool may_be_http;
  } starts[] = {
      {"get ", true},
      {"TRAC", true},
      {"PRI ", true},
      {"BREW", true},
      {"M-SE", true},
      {"a b ", true},
      {"1GET", false},
      {" GET", false},
      {"\0\0\0\x1a", false},
      {"Bz\0\0", false},  // a framed length: NUL is no token character
      {"GE\r\n", false},
      {"G\x80"
       "ET",
       false},
  };
  for (const auto& tc : starts) {
    SCOPED_TRACE(testing::PrintToString(std::string(tc.bytes, 4)));
    EXPECT_EQ(may_be_http_start(reinterpret_cast<const unsigned char*>(tc.bytes)), tc.may_be_http);
  }
  using rs = request_start;
  struct {
    std::string bytes;
    request_start want;
  } lines[] = {
      {"TRACE / HTTP/1.1\r\n", rs::http},
      {"TRACE", rs::need_more},
      {"TRACE ", rs::http},  // a method the reader knows: it decides the rest
      {"M-SEARCH * HTTP/1.1\r\n", rs::http},
      {"get /v1/models HTTP/1.1\r\n", rs::unknown_method},
      {"get /v1/models HTTP/1.0\n", rs::unknown_method},
      {"BREW /pot HTTP/1.1\r\nHost: x\r\n", rs::unknown_method},
      {"get /v1/models HTTP/1.1", rs::need_more},
      {"get /v1/models HTTP/1.1\r", rs::need_more},
      {"get /v1/models HTT", rs::need_more},
      {"get /v1/mo", rs::need_more},
      {"get /v1/models HTTP/2\r\n", rs::not_http},
      {"get /v1/models HTTP/1.x\r\n", rs::not_http},
      {"get /v1/models HTTP/1.1 \r\n", rs::not_http},
      {"get  /v1/models HTTP/1.1\r\n", rs::not_http},
      {"get /v1/\x01 HTTP/1.1\r\n", rs::not_http},
      {"get\t/ HTTP/1.1\r\n", rs::not_http},
      {"ge(t / HTTP/1.1\r\n", rs::not_http},
      {std::string(40, 'A') + " / HTTP/1.1\r\n", rs::not_http},  // longer than any method
      {"get /" + std::string(70000, 'a'), rs::not_http},         // no end of line in sight
      {"PRI * HTTP/2.0\r\n", rs::http2_preface},
      {"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", rs::http2_preface},
      {"PRI * HT", rs::need_more},
      {"PRI * HTTP/1.1\r\n", rs::unknown_method},
  };
  for (const auto& tc : lines) {
    // Only the first 60 bytes go into the trace, so the 70000-byte rows stay readable.
    SCOPED_TRACE(testing::PrintToString(tc.bytes.substr(0, 60)));
    EXPECT_EQ(classify_request_start(tc.bytes), tc.want);
  }
}

// On a listener that offers only the HTTP door, a known method does not decide: the whole
// first line must have the form, and the HTTP/2 preface is not served.
TEST(HttpDoor, HttpOnlyListenerNeedsAWholeRequestLine) {
  using rs = request_start;
  // Compared with classify_request_start, "GET " alone is only need_more here, and a line with no
  // version is not_http. The HTTP/2 preface is also not_http. Starts that cannot be HTTP, such as
  // a framed request or TLS bytes, are refused outright instead of being left waiting.
  struct {
    std::string bytes;
    request_start want;
  } lines[] = {
      {"GET /v1/models HTTP/1.1\r\n", rs::http},
      {"POST /openai/v1/responses HTTP/1.0\n", rs::http},
      {"GET ", rs::need_more},
      {"GET /v1/models HTTP/1.1", rs::need_more},
      {"GET /v1/models\r\n", rs::not_http},  // HTTP/0.9
      {"GET /v1/models HTTP/2\r\n", rs::not_http},
      {"GET  / HTTP/1.1\r\n", rs::not_http},
      {"brew /pot HTTP/1.1\r\n", rs::unknown_method},
      {"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", rs::not_http},
      {"PRI * HT", rs::need_more},
      {std::string("\0\0\0\x10{\"provider\"", 15), rs::not_http},  // a framed request
      {"\x16\x03\x01\x02\x00", rs::not_http},                      // a TLS client hello
  };
  for (const auto& tc : lines) {
    SCOPED_TRACE(testing::PrintToString(tc.bytes.substr(0, 60)));
    EXPECT_EQ(classify_http_only_start(tc.bytes), tc.want);
  }
}

// percent_decode turns each %XX, with hex digits in either case, into one byte and leaves '+' as
// it is; %00 yields a real NUL in out. A '%' without two hex digits after it fails the whole text,
// including a lone trailing '%'.
TEST(HttpDoor, PercentDecoding) {
  struct {
    std::string text;
    bool ok;
    std::string decoded;
  } cases[] = {
      {"/v1/models", true, "/v1/models"},
      {"zar%6Eu", true, "zarnu"},
      {"a%2Fb%2fc", true, "a/b/c"},
      {"a+b", true, "a+b"},
      {"%00x", true, std::string("\0x", 2)},
      {"%41%", false, ""},
      {"%4", false, ""},
      {"%zz", false, ""},
      {"%g1", false, ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.text);
    // out starts empty for each case and is compared only when decoding succeeds, so what a failed
    // decode leaves in it is not pinned down.
    std::string out;
    EXPECT_EQ(percent_decode(tc.text, out), tc.ok);
    if (tc.ok) {
      EXPECT_EQ(out, tc.decoded);
    }
  }
}

// append_passed_header passes Retry-After, retry-after-ms, request ids and the rate-limit
// families, compared case-blind. Neighbouring names such as retry-after-s and x-request-ids are
// refused. Unlike append_passed_through_header, it refuses content-type. A refused name, or a
// value holding CR or LF, leaves out as it was.
TEST(HttpResponse, ProviderHeadersThatArePassedOn) {
  struct {
    const char* name;
    const char* value;
    bool passed;
  } cases[] = {
      {"Retry-After", "7", true},
      {"retry-after-ms", "6500", true},
      {"x-ratelimit-remaining-requests", "0", true},
      {"X-RateLimit-Reset-Tokens", "1m", true},
      {"anthropic-ratelimit-tokens-remaining", "10", true},
      {"x-request-id", "req_1", true},
      {"Request-Id", "req_2", true},
      {"x-ratelimit-", "0", false},  // a prefix alone names nothing
      {"retry-after-s", "1", false},
      {"x-request-ids", "1", false},
      {"set-cookie", "a=b", false},
      {"content-type", "text/plain", false},
      {"x-request-id", "a\r\nSet-Cookie: x", false},  // would split the header block
      {"retry-after", "1\n", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // out starts with a line already in it, which shows that a call only appends and that a
    // refusal leaves the earlier text untouched.
    std::string out = "A: 1\r\n";
    EXPECT_EQ(append_passed_header(out, tc.name, tc.value), tc.passed);
    EXPECT_EQ(
        out, tc.passed ? "A: 1\r\n" + std::string(tc.name) + ": " + tc.value + "\r\n" : "A: 1\r\n");
  }
}

// Everything a reader tells once fed, for comparing splits.
struct reading {
  // taken sums what feed reported as consumed; after a complete request or an error this is less
  // than what was offered.
  std::size_t taken = 0;
  bool complete = false;
  int status = 0;
  bool wants_continue = false;
  std::string method{}, path{}, query{}, bearer{}, timeout{}, body{};
  std::vector<std::pair<std::string, std::string>> headers{};

  // The defaulted comparison lets EXPECT_EQ compare whole readings, and the operator<< below
  // prints both sides when two splits read differently.
  bool operator==(const reading&) const = default;
};

std::ostream& operator<<(std::ostream& os, const reading& r) {
  os << "taken " << r.taken << (r.complete ? " complete" : " incomplete") << " status " << r.status
     << (r.wants_continue ? " continue" : "") << " [" << r.method << " " << r.path << " ? "
     << r.query << "] bearer '" << r.bearer << "' timeout '" << r.timeout << "' body "
     << testing::PrintToString(r.body) << " headers";
  for (const auto& [name, value] : r.headers) os << " '" << name << "'='" << value << "'";
  return os;
}

// After an error only the status and how much was taken count: what the parser had handed
// over of the broken part depends on where the pieces ended.
reading summary(const http_request_reader& r, std::size_t taken) {
  reading out;
  out.taken = taken;
  out.complete = r.complete();
  out.status = r.error().status;
  out.wants_continue = r.wants_continue();
  // Returning here keeps partial method, path and body values out of an error's reading, so two
  // splits that fail at the same byte compare equal.
  if (out.status) return out;
  out.method = r.method();
  out.path = r.path();
  out.query = r.query();
  out.bearer = r.bearer();
  out.timeout = r.timeout_header();
  out.body = r.body();
  out.headers = r.headers();
  return out;
}

// Feeds `text` in pieces of the given sizes (the last size repeats), as a connection would:
// what a feed does not take is not offered again.
reading read_in_pieces(std::string_view text, const std::vector<std::size_t>& sizes) {
  http_request_reader r;
  std::size_t taken = 0;
  // Pieces come from sizes in turn, with the last size repeating, and each is clamped to what is
  // left: with sizes {3, 5}, a 12-byte text goes in as 3, 5 and 4. at moves by the whole piece
  // whatever feed took.
  for (std::size_t at = 0, i = 0; at < text.size(); ++i) {
    const std::size_t n = std::min(sizes[std::min(i, sizes.size() - 1)], text.size() - at);
    taken += r.feed(text.data() + at, n);
    at += n;
  }
  return summary(r, taken);
}

reading read_whole(std::string_view text) { return read_in_pieces(text, {text.size()}); }

// The same text in random pieces, a few different ways.
std::vector<std::vector<std::size_t>> random_splits(std::size_t length) {
  std::vector<std::vector<std::size_t>> out;
  // Seeds 1 to 4 give reproducible splits, and each seed widens the range of piece sizes to 1
  // through 7 * seed, so seed 4 allows pieces of up to 28 bytes.
  for (unsigned seed = 1; seed <= 4; ++seed) {
    std::mt19937 gen(seed);
    std::uniform_int_distribution<std::size_t> size(1, seed * 7);
    std::vector<std::size_t> sizes;
    // Pieces are added until they cover the length, so the last may run past the end;
    // read_in_pieces clamps it.
    for (std::size_t total = 0; total < length; total += sizes.back()) sizes.push_back(size(gen));
    out.push_back(sizes);
  }
  return out;
}

// Each request is read whole, then one byte at a time, then in four random splits, and all
// readings must agree, so no field may depend on where a piece ended.
TEST(HttpReader, RequestsReadTheSameInAnySplit) {
  // The body {"model":"x"} is 13 bytes, matching its Content-Length, so the reader ends exactly at
  // the end of the text.
  const std::string chat =
      "POST /v1/chat/completions HTTP/1.1\r\nHost: localhost\r\n"
      "Authorization: Bearer sk-1\r\nX-Duvuzo-Timeout: 2.5\r\n"
      "Content-Type: application/json\r\nContent-Length: 13\r\n\r\n{\"model\":\"x\"}";
  // From the rows: headers() keeps values as sent, trailing blanks included, while bearer and
  // timeout are trimmed. Only the first Authorization and the first timeout header count, so a
  // leading Basic leaves bearer empty. Chunk trailers join the headers. In the query row, taken is
  // 47, the length of the first request: 4 for "GET ", 30 for the target, 9 for " HTTP/1.1" and 4
  // for the two line ends.
  struct {
    const char* what;
    std::string request;
    reading want;  // taken 0: the whole request
  } cases[] = {
      {"a chat request with a key and a time-out",
       chat,
       {.complete = true,
        .method = "POST",
        .path = "/v1/chat/completions",
        .bearer = "sk-1",
        .timeout = "2.5",
        .body = R"({"model":"x"})",
        .headers = {{"Host", "localhost"},
                    {"Authorization", "Bearer sk-1"},
                    {"X-Duvuzo-Timeout", "2.5"},
                    {"Content-Type", "application/json"},
                    {"Content-Length", "13"}}}},
      {"a model list with a query; the bytes after the request are not taken",
       "GET /v1/models?provider=openai&x=1 HTTP/1.1\r\n\r\nGET / HTTP/1.1\r\n\r\n",
       {.taken = 47,
        .complete = true,
        .method = "GET",
        .path = "/v1/models",
        .query = "provider=openai&x=1"}},
      {"header names in any case; the Bearer scheme in any case; blanks around the value",
       "GET / HTTP/1.1\r\naUtHoRiZaTiOn:   bEaReR   k-2  \r\nx-duvuzo-timeout: 7 \r\n\r\n",
       {.complete = true,
        .method = "GET",
        .path = "/",
        .bearer = "k-2",
        .timeout = "7",
        .headers = {{"aUtHoRiZaTiOn", "bEaReR   k-2  "}, {"x-duvuzo-timeout", "7 "}}}},
      {"the first Authorization counts, even when it is not Bearer",
       "GET / HTTP/1.1\r\nAuthorization: Basic eDp5\r\nAuthorization: Bearer k\r\n"
       "X-Duvuzo-Timeout: 1\r\nX-Duvuzo-Timeout: 2\r\n\r\n",
       {.complete = true,
        .method = "GET",
        .path = "/",
        .timeout = "1",
        .headers = {{"Authorization", "Basic eDp5"},
                    {"Authorization", "Bearer k"},
                    {"X-Duvuzo-Timeout", "1"},
                    {"X-Duvuzo-Timeout", "2"}}}},
      {"Bearer without a value",
       "GET / HTTP/1.1\r\nAuthorization: Bearer\r\n\r\n",
       {.complete = true, .method = "GET", .path = "/", .headers = {{"Authorization", "Bearer"}}}},
      {"a scheme that only begins like Bearer",
       "GET / HTTP/1.1\r\nAuthorization: Bearerk\r\n\r\n",
       {.complete = true, .method = "GET", .path = "/", .headers = {{"Authorization", "Bearerk"}}}},
      {"an empty header value stays its own header",
       "GET / HTTP/1.1\r\nX-Empty:\r\nAuthorization: Bearer k\r\n\r\n",
       {.complete = true,
        .method = "GET",
        .path = "/",
        .bearer = "k",
        .headers = {{"X-Empty", ""}, {"Authorization", "Bearer k"}}}},
      {"a chunked body, chunk extensions and a trailer",
       "POST /v1/chat/completions HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
       "5;x=y\r\nhello\r\n6\r\n world\r\n0\r\nX-Trailer: t\r\n\r\n",
       {.complete = true,
        .method = "POST",
        .path = "/v1/chat/completions",
        .body = "hello world",
        .headers = {{"Transfer-Encoding", "chunked"}, {"X-Trailer", "t"}}}},
      {"the absolute form and a fragment: path and query only; the path is decoded",
       "GET http://localhost/v1/a%2Fb?provider=x#frag HTTP/1.1\r\n\r\n",
       {.complete = true, .method = "GET", .path = "/v1/a/b", .query = "provider=x"}},
      {"a body with NUL bytes is read whole",
       std::string("PUT /x HTTP/1.1\r\nContent-Length: 3\r\n\r\na\0b", 41),
       {.complete = true,
        .method = "PUT",
        .path = "/x",
        .body = std::string("a\0b", 3),
        .headers = {{"Content-Length", "3"}}}},
      {"Expect: 100-continue with the body still to come",
       "POST /v1/chat/completions HTTP/1.1\r\nExpect: 100-Continue\r\nContent-Length: 2\r\n\r\n",
       {.wants_continue = true,
        .method = "POST",
        .path = "/v1/chat/completions",
        .headers = {{"Expect", "100-Continue"}, {"Content-Length", "2"}}}},
      {"an HTTP/1.0 client does not wait for 100 Continue",
       "POST /x HTTP/1.0\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n",
       {.method = "POST",
        .path = "/x",
        .headers = {{"Expect", "100-continue"}, {"Content-Length", "2"}}}},
      {"an incomplete request line", "GET /v1/mod", {}},
      {"not HTTP", "HELLO / HTTP/1.1\r\n\r\n", {.taken = 2, .status = 400}},
      {"a header line without a colon",
       "GET / HTTP/1.1\r\nBroken header\r\n\r\n",
       {.taken = 29, .status = 400}},
      {"a control byte in a header value",
       "GET / HTTP/1.1\r\nAuthorization: Bearer a\x01z\r\n\r\n",
       {.taken = 39, .status = 400}},
      {"a bad Content-Length",
       "POST / HTTP/1.1\r\nContent-Length: 1x\r\n\r\n",
       {.taken = 34, .status = 400}},
      {"Content-Length with chunked",
       "POST / HTTP/1.1\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n",
       {.taken = 65, .status = 400}},
      {"a bad chunk size",
       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
       {.taken = 47, .status = 400}},
  };
  // Cases are taken by non-const reference because a zero taken is filled in before comparing.
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    // A zero taken stands for the whole request, so complete rows need not count their bytes.
    if (tc.want.taken == 0) tc.want.taken = tc.request.size();
    const reading whole = read_whole(tc.request);
    EXPECT_EQ(whole, tc.want);
    // Feeding one byte at a time puts a boundary inside every token, line end and chunk size.
    EXPECT_EQ(read_in_pieces(tc.request, {1}), whole) << "one byte at a time";
    for (const auto& sizes : random_splits(tc.request.size())) {
      EXPECT_EQ(read_in_pieces(tc.request, sizes), whole) << "random pieces, first " << sizes[0];
    }
  }
}

// After a complete request, and after the reader refuses the BREW line, feed takes nothing more,
// not even a single byte, so the bytes that follow stay with the caller.
TEST(HttpReader, NothingIsTakenAfterTheRequestOrAnError) {
  for (const std::string_view first : {"GET / HTTP/1.1\r\n\r\n", "BREW / HTTP/1.1\r\n"}) {
    SCOPED_TRACE(first);
    http_request_reader r;
    r.feed(first.data(), first.size());
    // The reader answers BREW with status 400 instead of completing a request; either outcome must
    // stop further reading.
    EXPECT_TRUE(r.complete() || r.error().status == 400);
    const std::string more = "GET / HTTP/1.1\r\n\r\n";
    EXPECT_EQ(r.feed(more.data(), more.size()), 0u);
    EXPECT_EQ(r.feed(more.data(), 1), 0u);
  }
}

// wants_continue stays true until continue_sent is called, so 100 Continue is offered once; the
// body that follows still completes the request.
TEST(HttpReader, ContinueIsOfferedOnce) {
  const std::string head = "POST /x HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n";
  http_request_reader r;
  r.feed(head.data(), head.size());
  EXPECT_TRUE(r.wants_continue());
  r.continue_sent();
  EXPECT_FALSE(r.wants_continue());
  r.feed("{}", 2);
  EXPECT_TRUE(r.complete());
  EXPECT_EQ(r.body(), "{}");
}

// keep_alive needs a complete request, HTTP/1.1 and no Connection: close, with close compared
// case-blind. HTTP/1.0 never keeps the connection, even when it asks for keep-alive. A body still
// short of its Content-Length does not keep it either.
TEST(HttpReader, KeepAliveOnlyForAWholeHttp11RequestThatDoesNotClose) {
  struct {
    const char* request;
    bool keep;
  } cases[] = {
      {"GET /v1/models HTTP/1.1\r\nHost: a\r\n\r\n", true},
      {"POST /v1/x HTTP/1.1\r\nContent-Length: 2\r\nConnection: keep-alive\r\n\r\n{}", true},
      {"GET /v1/models HTTP/1.1\r\nConnection: close\r\n\r\n", false},
      {"GET /v1/models HTTP/1.1\r\nConnection: Close\r\n\r\n", false},
      {"GET /v1/models HTTP/1.0\r\n\r\n", false},
      {"GET /v1/models HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", false},
      {"POST /v1/x HTTP/1.1\r\nContent-Length: 5\r\n\r\n{}", false},  // not all there
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.request);
    http_request_reader r;
    r.feed(tc.request, std::strlen(tc.request));
    EXPECT_EQ(r.keep_alive(), tc.keep);
  }
}

// A request whose header block (request line to the blank line) is exactly `size` bytes.
std::string request_with_header_bytes(std::size_t size) {
  // The fixed parts are 32 and 4 bytes, so size must be at least 36 or the pad length wraps
  // around. For a size of 100, the pad is 64 'p' bytes.
  const std::string start = "GET /v1/models HTTP/1.1\r\nX-Pad: ";
  const std::string end = "\r\n\r\n";
  return start + std::string(size - start.size() - end.size(), 'p') + end;
}

// many_headers grows by 6-byte lines until it passes max_http_header_bytes, then gets its blank
// line, so no single line is long and only the sum breaks the limit. Every case is read whole, one
// byte at a time, in 4096-byte pieces, and as 65535 then 1 bytes, so the limit must hold to the
// byte whatever the boundaries.
TEST(HttpReader, HeaderBlockLimitHoldsToTheByteInAnySplit) {
  std::string many_headers = "GET / HTTP/1.1\r\n";
  while (many_headers.size() <= max_http_header_bytes) many_headers += "A: b\r\n";
  struct {
    const char* what;
    std::string request;
    int status;
  } cases[] = {
      {"exactly 64 KiB", request_with_header_bytes(max_http_header_bytes), 0},
      {"one byte more", request_with_header_bytes(max_http_header_bytes + 1), 431},
      // Below the parser's own limit of 80 KB, but still ours.
      {"70 000 bytes", request_with_header_bytes(70000), 431},
      {"a long request target", "GET /" + std::string(70000, 'a') + " HTTP/1.1\r\n\r\n", 431},
      {"many short headers", many_headers + "\r\n", 431},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    for (const std::vector<std::size_t>& sizes :
         {std::vector<std::size_t>{tc.request.size()}, {1}, {4096}, {65535, 1}}) {
      const reading got = read_in_pieces(tc.request, sizes);
      EXPECT_EQ(got.status, tc.status) << "first piece " << sizes[0];
      // complete is expected exactly when no status was set, so a refused request never also
      // reports being complete.
      EXPECT_EQ(got.complete, tc.status == 0);
      // Refused once the allowance is used up: nothing past it is read.
      if (tc.status) {
        EXPECT_EQ(got.taken, max_http_header_bytes);
      }
    }
  }
}

TEST(HttpReader, BodyLimitWithContentLengthAndChunked) {
  // with_length declares one length and sends a separate number of bytes, so a refusal made from
  // the header alone can be seen with no body sent.
  auto with_length = [](std::size_t declared, std::size_t sent) {
    return "POST /v1/chat/completions HTTP/1.1\r\nContent-Length: " + std::to_string(declared) +
           "\r\n\r\n" + std::string(sent, 'b');
  };
  // chunked writes each chunk as a hex size line, the chunk bytes and a CRLF, then the zero chunk
  // and the final blank line.
  auto chunked = [](std::vector<std::size_t> chunks) {
    std::string r = "POST /v1/chat/completions HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (std::size_t n : chunks) {
      char size[32];
      // %zx prints a size_t in lowercase hex, the form chunk sizes take; for 10 it writes "a\r\n".
      std::snprintf(size, sizeof size, "%zx\r\n", n);
      r += size + std::string(n, 'c') + "\r\n";
    }
    return r + "0\r\n\r\n";
  };
  const std::size_t max = max_http_body_bytes;
  // In the chunked rows, a chunk that takes the total past max is refused while the max - 10 bytes
  // of earlier chunks stay in the body. A single chunk twice the limit leaves nothing read.
  struct {
    const char* what;
    std::string request;
    int status;
    std::size_t body;  // bytes of body read
  } cases[] = {
      {"Content-Length at the limit", with_length(max, max), 0, max},
      // Refused from the header, before any body byte.
      {"Content-Length one over, no body sent", with_length(max + 1, 0), 413, 0},
      {"Content-Length far over", with_length(std::size_t{1} << 40, 10), 413, 0},
      {"chunked at the limit", chunked({max - 10, 10}), 0, max},
      {"a chunk that takes the body one over", chunked({max - 10, 11}), 413, max - 10},
      {"one chunk far over", chunked({max * 2}), 413, 0},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    for (const std::vector<std::size_t>& sizes :
         {std::vector<std::size_t>{tc.request.size()}, {100, 1000, 7}, {4096}}) {
      http_request_reader r;
      for (std::size_t at = 0, i = 0; at < tc.request.size(); ++i) {
        const std::size_t n =
            std::min(sizes[std::min(i, sizes.size() - 1)], tc.request.size() - at);
        r.feed(tc.request.data() + at, n);
        at += n;
      }
      EXPECT_EQ(r.error().status, tc.status) << "first piece " << sizes[0];
      EXPECT_EQ(r.complete(), tc.status == 0);
      EXPECT_EQ(r.body().size(), tc.body);
    }
  }
}

// A reader fed the whole text at once.
struct fed_reader {
  http_request_reader reader;
  // feed's return value is ignored: these tests only look at the reader's state afterwards.
  explicit fed_reader(std::string_view text) { reader.feed(text.data(), text.size()); }
};

// A complete request: method, target, extra header lines and a body (Content-Length added).
std::string request_text(std::string_view method, std::string_view target, std::string_view headers,
                         std::string_view body) {
  // request_text always adds a Content-Length, 0 for an empty body, so every request it builds is
  // complete. Each header line passed in must already end with CRLF.
  std::string r = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\n";
  r += headers;
  r += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  return r + std::string(body);
}

// The planned request, or its error, in comparable form.
struct planned {
  // A status of 0 means the request was planned; otherwise only status and code are filled in.
  int status = 0;
  std::string code;  // error code, or the action's name
  std::string provider;
  std::string model;
  std::string body;
  bool stream = false, include_usage = false;
  std::string key;
  long timeout_ms = 0;

  bool operator==(const planned&) const = default;
};

std::ostream& operator<<(std::ostream& os, const planned& p) {
  return os << p.status << " " << p.code << " provider '" << p.provider << "' model '" << p.model
            << "' body " << p.body << (p.stream ? " stream" : "")
            << (p.include_usage ? " usage" : "") << " key '" << p.key << "' timeout "
            << p.timeout_ms;
}

// plan_of flattens an http_plan. On an error it also requires a non-empty message and type, and
// returns only status and code, so error rows compare on those two alone.
planned plan_of(std::string_view request) {
  fed_reader r(request);
  const http_plan p = plan_http_request(r.reader);
  planned out;
  out.status = p.error.status;
  if (p.error.status) {
    out.code = p.error.code;
    EXPECT_FALSE(p.error.message.empty());
    EXPECT_FALSE(p.error.type.empty());
    return out;
  }
  // Names are looked up by the numeric value of p.action, so this list must follow the order of
  // http_action's values.
  const char* actions[] = {"chat",    "models_one", "models_all",   "model_get",
                           "options", "messages",   "count_tokens", "api"};
  out.code = actions[static_cast<int>(p.action)];
  // A plan without a provider, such as the full model list, shows as an empty name.
  out.provider = p.provider ? p.provider->name : "";
  out.model = p.model;
  out.body = p.body;
  out.stream = p.stream;
  out.include_usage = p.include_usage;
  out.key = p.key;
  out.timeout_ms = p.timeout_ms;
  return out;
}

// The provider query takes its first value, compared case-sensitively, and an empty value matches
// no row. The path is percent-decoded before matching, so chat%2Fcompletions reaches chat, while a
// broken escape gives 400 with no code. A model path needs a row and something after it. A row's
// own API lives under /ROW/v1, with the row name case-sensitive and only some endpoints served.
// Dot segments, escaped or not, are refused with 400.
TEST(HttpPlan, MethodsAndPathsPickTheAction) {
  const char* chat_body = R"({"model":"openai","messages":[]})";
  struct {
    const char* method;
    const char* target;
    const char* body;
    int status;
    const char* code;  // the error's code, or the action
    const char* provider;
  } cases[] = {
      {"POST", "/v1/chat/completions", chat_body, 0, "chat", "openai"},
      {"GET", "/v1/models", "", 0, "models_all", ""},
      {"GET", "/v1/models?provider=groq", "", 0, "models_one", "groq"},
      {"GET", "/v1/models?limit=5&provider=zarnu&provider=x", "", 0, "models_one", "zarnu"},
      {"GET", "/v1/models?providers=groq", "", 0, "models_all", ""},
      {"GET", "/v1/models?provider=Groq", "", 404, "provider_not_found", ""},
      {"GET", "/v1/models?provider=", "", 404, "provider_not_found", ""},
      {"GET", "/v1/chat/completions", "", 405, "method_not_allowed", ""},
      {"PUT", "/v1/chat/completions", chat_body, 405, "method_not_allowed", ""},
      {"POST", "/v1/models", "", 405, "method_not_allowed", ""},
      {"HEAD", "/v1/models", "", 405, "method_not_allowed", ""},
      {"DELETE", "/v1/models", "", 405, "method_not_allowed", ""},
      {"POST", "/v1/chat/completions/", chat_body, 404, "unknown_url", ""},
      {"POST", "/V1/chat/completions", chat_body, 404, "unknown_url", ""},
      {"POST", "/v1/chat%2Fcompletions", chat_body, 0, "chat", "openai"},  // decoded
      {"POST", "/v1/chat/completion%73", chat_body, 0, "chat", "openai"},
      {"POST", "/v1/chat%2", chat_body, 400, "", ""},
      {"GET", "/v1/models?provider=gr%6Fq", "", 0, "models_one", "groq"},
      {"GET", "/v1/models?provider=gro%", "", 400, "", ""},
      {"GET", "/v1/models/", "", 404, "unknown_url", ""},
      {"GET", "/v1/models/groq/m-1", "", 0, "model_get", "groq"},
      {"GET", "/v1/models/groq%2Fm-1", "", 0, "model_get", "groq"},
      {"GET", "/v1/models/openrouter/a/b:free", "", 0, "model_get", "openrouter"},
      {"GET", "/v1/models/groq", "", 404, "model_not_found", ""},
      {"GET", "/v1/models/groq/", "", 0, "model_get", "groq"},  // not in any list: 404 later
      {"GET", "/v1/models/nobody/m", "", 404, "model_not_found", ""},
      {"DELETE", "/v1/models/groq/m-1", "", 405, "method_not_allowed", ""},
      {"GET", "/", "", 404, "unknown_url", ""},
      {"OPTIONS", "*", "", 0, "options", ""},
      {"OPTIONS", "/v1/models", "", 405, "method_not_allowed", ""},
      // A provider's own API: the first segment names a row (decoded), the second is v1.
      {"POST", "/openai/v1/responses", "{}", 0, "api", "openai"},
      {"GET", "/op%65nai/%761/models", "", 0, "api", "openai"},
      {"POST", "/anthropic/v1/messages?beta=true", "{}", 0, "api", "anthropic"},
      {"POST", "/openai/v1/files", "{}", 404, "unknown_url", ""},
      {"POST", "/zarnu/v1/chat/completions", chat_body, 404, "unknown_url", ""},
      {"GET", "/openai/v1/responses", "", 405, "method_not_allowed", ""},
      {"POST", "/openai/v1/../v1/files", "{}", 400, "", ""},
      {"POST", "/openai/v1/responses/%2E", "{}", 400, "", ""},
      {"POST", "/openai/v2/responses", "{}", 404, "unknown_url", ""},  // not under /ROW/v1
      {"POST", "/OpenAI/v1/responses", "{}", 404, "unknown_url", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(testing::Message() << tc.method << " " << tc.target);
    // Every case goes through request_text, so each request is complete and only the method,
    // target and body vary.
    const planned got = plan_of(request_text(tc.method, tc.target, "", tc.body));
    EXPECT_EQ(got.status, tc.status);
    EXPECT_EQ(got.code, tc.code);
    EXPECT_EQ(got.provider, tc.provider);
  }
}

// The model is split at its first '/', and a provider alone, or followed by '/', takes the row's
// default model. For rows that are passed through, only the model value changes, in place, keeping
// member order and leaving '/' unescaped; the anthropic row gets a translated body. stream counts
// only as the boolean true, and include_usage is set only for a stream whose
// stream_options.include_usage is true.
TEST(HttpPlan, ChatBodiesBecomeProviderRequests) {
  const std::string messages = R"("messages":[{"role":"user","content":"a/b"}])";
  auto chat = [](std::string body, bool stream = false, bool usage = false) {
    planned p;
    p.code = "chat";
    p.body = std::move(body);
    p.stream = stream;
    p.include_usage = usage;
    return p;
  };
  auto error = [](int status, const char* code) {
    planned p;
    p.status = status;
    p.code = code;
    return p;
  };
  struct {
    const char* what;
    std::string body;
    planned want;  // provider and model come from the two members below
    const char* provider;
    const char* model;
  } cases[] = {
      {"an OpenAI-compatible row: only the model is rewritten, in place; '/' unescaped",
       R"({"temperature":0.5,"model":"openai/gpt-4o",)" + messages + R"(,"x":{"y":null}})",
       chat(R"({"temperature":0.5,"model":"gpt-4o",)" + messages + R"(,"x":{"y":null}})"), "openai",
       "gpt-4o"},
      {"the model is split at the first '/'",
       R"({"model":"openrouter/deepseek/deepseek-r1-0528:free","messages":[]})",
       chat(R"({"model":"deepseek/deepseek-r1-0528:free","messages":[]})"), "openrouter",
       "deepseek/deepseek-r1-0528:free"},
      {"a provider alone: the row's default model", R"({"model":"groq","messages":[]})",
       chat(R"({"model":"moonshotai/kimi-k2-instruct","messages":[]})"), "groq",
       "moonshotai/kimi-k2-instruct"},
      {"a provider and '/': the default model too", R"({"model":"mistral/","messages":[]})",
       chat(R"({"model":"mistral-large-latest","messages":[]})"), "mistral",
       "mistral-large-latest"},
      {"the own service gets the client's body with its model",
       R"({"model":"zarnu","messages":[],"token":"t"})",
       chat(R"({"model":"zai-glm-4.6","messages":[],"token":"t"})"), "zarnu", "zai-glm-4.6"},
      {"ollama: OpenAI-compatible chat", R"({"messages":[],"model":"ollama/llama3.2:1b"})",
       chat(R"({"messages":[],"model":"llama3.2:1b"})"), "ollama", "llama3.2:1b"},
      {"anthropic: the translated body",
       R"({"model":"anthropic/claude-x","messages":[{"role":"system","content":"s"},)"
       R"({"role":"user","content":"u"}],"stream":true})",
       chat(R"({"model":"claude-x","max_tokens":4096,"system":"s",)"
            R"("messages":[{"role":"user","content":"u"}],"stream":true})",
            true),
       "anthropic", "claude-x"},
      {"stream and stream_options pass through for OpenAI rows",
       R"({"model":"x/grok","messages":[],"stream":true,"stream_options":{"include_usage":true}})",
       chat(R"({"model":"grok","messages":[],"stream":true,)"
            R"("stream_options":{"include_usage":true}})",
            true, true),
       "x", "grok"},
      {"stream as a string is not a stream",
       R"({"model":"x/grok","messages":[],"stream":"true","stream_options":{"include_usage":1}})",
       chat(
           R"({"model":"grok","messages":[],"stream":"true","stream_options":{"include_usage":1}})"),
       "x", "grok"},
      {"an unknown provider", R"({"model":"nope/m","messages":[]})", error(404, "model_not_found"),
       "", ""},
      {"provider names are case-sensitive", R"({"model":"OpenAI/gpt","messages":[]})",
       error(404, "model_not_found"), "", ""},
      {"a model that starts with '/'", R"({"model":"/gpt","messages":[]})",
       error(404, "model_not_found"), "", ""},
      {"no model", R"({"messages":[]})", error(400, ""), "", ""},
      {"an empty model", R"({"model":"","messages":[]})", error(400, ""), "", ""},
      {"a null model", R"({"model":null,"messages":[]})", error(400, ""), "", ""},
      {"a model that is not a string", R"({"model":["openai"],"messages":[]})", error(400, ""), "",
       ""},
      {"no messages", R"({"model":"openai"})", error(400, ""), "", ""},
      {"null messages", R"({"model":"openai","messages":null})", error(400, ""), "", ""},
      {"messages as a string", R"({"model":"openai","messages":"hi"})", error(400, ""), "", ""},
      {"malformed JSON", R"({"model":"openai",)", error(400, ""), "", ""},
      {"an empty body", "", error(400, ""), "", ""},
      {"the literal null", "null", error(400, ""), "", ""},
      {"an array", R"([{"model":"openai","messages":[]}])", error(400, ""), "", ""},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    // The provider and model columns are copied into want here, so each row names them once,
    // beside its body.
    tc.want.provider = tc.provider;
    tc.want.model = tc.model;
    EXPECT_EQ(plan_of(request_text("POST", "/v1/chat/completions", "", tc.body)), tc.want);
  }
}

TEST(HttpPlan, KeysAndTimeOutsFromHeaders) {
  struct {
    const char* headers;
    int status;
    const char* key;
    long timeout_ms;
  } cases[] = {
      {"", 0, "", 0},
      {"Authorization: Bearer sk-1\r\n", 0, "sk-1", 0},
      {"Authorization: Basic eDp5\r\n", 0, "", 0},
      {"Authorization: Bearer sk\tx\r\n", 400, "", 0},  // a tab inside the key
      {"X-Duvuzo-Timeout: 30\r\n", 0, "", 30000},
      {"X-Duvuzo-Timeout: 2.5\r\n", 0, "", 2500},
      {"X-Duvuzo-Timeout: .5\r\n", 0, "", 500},
      {"X-Duvuzo-Timeout: 5.\r\n", 0, "", 5000},
      {"X-Duvuzo-Timeout: 0.0001\r\n", 0, "", 1},  // rounded up, never to "none"
      {"X-Duvuzo-Timeout: 0.0010000\r\n", 0, "", 1},
      {"X-Duvuzo-Timeout: 86400\r\n", 0, "", 86400000},
      {"X-Duvuzo-Timeout: 86400.0001\r\n", 400, "", 0},
      {"X-Duvuzo-Timeout: 99999999999999999999999\r\n", 400, "", 0},
      {"X-Duvuzo-Timeout: 0\r\n", 400, "", 0},
      {"X-Duvuzo-Timeout: 0.0\r\n", 400, "", 0},
      {"X-Duvuzo-Timeout: -1\r\n", 400, "", 0},
      {"X-Duvuzo-Timeout: 1e3\r\n", 400, "", 0},
      {"X-Duvuzo-Timeout: .\r\n", 400, "", 0},
      {"X-Duvuzo-Timeout: 1.2.3\r\n", 400, "", 0},
      {"X-Duvuzo-Timeout: 5s\r\n", 400, "", 0},
      {"X-Duvuzo-Timeout:\r\n", 400, "", 0},  // empty is not a positive number either
      {"X-Duvuzo-Timeout:  \r\n", 400, "", 0},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.headers);
    // Each header set is checked on a chat route and on the model list, so key and timeout parsing
    // must agree between them.
    for (const bool chat : {true, false}) {
      fed_reader r(chat ? request_text("POST", "/v1/chat/completions", tc.headers,
                                       R"({"model":"openai","messages":[]})")
                        : request_text("GET", "/v1/models", tc.headers, ""));
      const http_plan p = plan_http_request(r.reader);
      EXPECT_EQ(p.error.status, tc.status) << (chat ? "chat" : "models");
      EXPECT_EQ(p.key, tc.key);
      // timeout_ms stays 0 both when no timeout header came and when the header was refused.
      EXPECT_EQ(p.timeout_ms, tc.timeout_ms);
      // A refused key is never echoed.
      EXPECT_EQ(p.error.message.find("sk"), std::string::npos) << p.error.message;
    }
  }
}

// The Messages routes: the anthropic row gets the client's body with only "model" rewritten,
// and Anthropic's headers; the other rows a chat-completions request; the own service none.
TEST(HttpPlan, MessagesRoutesPassOrTranslateTheBody) {
  const std::string say = R"("messages":[{"role":"user","content":"hi"}])";
  // default_version is what the anthropic row forwards when the client sends no version of its
  // own. The second row shows a client version replacing it, forwarded under a lowercase name and
  // in its place among the beta headers.
  const std::vector<std::string> default_version = {"anthropic-version: 2023-06-01"};
  // The defaulted members let error rows stop after their status, leaving provider, body, stream
  // and forwarded empty.
  struct {
    const char* what;
    const char* target;
    std::string headers;
    std::string body;
    int status;                               // 0: planned
    const char* provider = "";                // when planned
    std::string sent = {};                    // when planned
    bool stream = false;                      // when planned
    std::vector<std::string> forwarded = {};  // when planned
  } cases[] = {
      {"anthropic: only the model is rewritten, in place; the default version is added",
       "/v1/messages?beta=true", "",
       R"({"max_tokens":9,"model":"anthropic/claude-x",)" + say + R"(,"thinking":{"a":1}})", 0,
       "anthropic", R"({"max_tokens":9,"model":"claude-x",)" + say + R"(,"thinking":{"a":1}})",
       false, default_version},
      {"anthropic: the client's version and every beta header are passed on, in order",
       "/v1/messages",
       "anthropic-beta: b1,b2\r\nAnthropic-Version: 2024-01-01\r\nanthropic-beta: b3\r\n",
       R"({"model":"anthropic","stream":true,)" + say + "}",
       0,
       "anthropic",
       R"({"model":"claude-opus-4-5-20251101","stream":true,)" + say + "}",
       true,
       {"anthropic-beta: b1,b2", "anthropic-version: 2024-01-01", "anthropic-beta: b3"}},
      {"an OpenAI-compatible row: translated, usage asked for in a stream; no Anthropic header",
       "/v1/messages",
       "anthropic-beta: b1\r\n",
       R"({"model":"groq/kimi","system":"s","stream":true,)" + say + "}",
       0,
       "groq",
       R"({"model":"kimi","messages":[{"role":"system","content":"s"},)"
       R"({"role":"user","content":"hi"}],"max_tokens":4096,"stream":true,)"
       R"("stream_options":{"include_usage":true}})",
       true,
       {}},
      {"ollama: translated too",
       "/v1/messages",
       "",
       R"({"model":"ollama/qwen",)" + say + "}",
       0,
       "ollama",
       R"({"model":"qwen","messages":[{"role":"user","content":"hi"}],"max_tokens":4096})",
       false,
       {}},
      {"counting tokens on the anthropic row: passed on, never a stream",
       "/v1/messages/count_tokens", "", R"({"model":"anthropic/c","stream":true,)" + say + "}", 0,
       "anthropic", R"({"model":"c","stream":true,)" + say + "}", false, default_version},
      {"counting tokens on another row", "/v1/messages/count_tokens", "",
       R"({"model":"openai/gpt",)" + say + "}", 404},
      {"the own service has no Messages API", "/v1/messages", "",
       R"({"model":"zarnu",)" + say + "}", 404},
      {"an unknown provider", "/v1/messages", "", R"({"model":"nobody/m",)" + say + "}", 404},
      {"no model", "/v1/messages", "", "{" + say + "}", 400},
      {"bad JSON", "/v1/messages", "", R"({"model":"anthropic",)", 400},
      {"a request the translation refuses", "/v1/messages", "",
       R"({"model":"openai","messages":[{"role":"user","content":[{"type":"image",)"
       R"("source":{"type":"file"}}]}]})",
       400},
      {"no messages, for a translation", "/v1/messages", "", R"({"model":"openai"})", 400},
      {"a key with a control character", "/v1/messages", "x-api-key: sk\tx\r\n",
       R"({"model":"anthropic",)" + say + "}", 400},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    fed_reader r(request_text("POST", tc.target, tc.headers, tc.body));
    const http_plan p = plan_http_request(r.reader);
    // ASSERT ends the test when a case is planned or refused against expectation, before
    // p.provider could be read as null.
    ASSERT_EQ(p.error.status, tc.status) << p.error.message;
    if (tc.status != 0) {
      // A refused request carries no body to send, and its message must not contain the key.
      EXPECT_TRUE(p.body.empty());
      EXPECT_EQ(p.error.message.find("sk"), std::string::npos) << p.error.message;
      continue;
    }
    EXPECT_EQ(p.provider->name, std::string_view(tc.provider));
    EXPECT_EQ(p.body, tc.sent);
    EXPECT_EQ(p.stream, tc.stream);
    // Usage is expected only for streams on translated rows, since the anthropic row's body goes
    // on as the client wrote it; the count_tokens row shows that even a streaming body is not
    // planned as a stream there.
    EXPECT_EQ(p.include_usage, tc.stream && std::string_view(tc.provider) != "anthropic");
    EXPECT_EQ(p.forwarded, tc.forwarded);
  }
}

// The Messages routes take the key of Anthropic's header first, then a Bearer value; which
// one came decides the header a key goes out in to the anthropic row.
TEST(HttpPlan, MessagesKeysComeFromXApiKeyOrBearer) {
  // From the rows: a non-empty x-api-key wins over a Bearer value whichever comes first, and its
  // value is trimmed. An empty x-api-key counts as absent. key_as_bearer is set only when the key
  // came from Bearer.
  struct {
    const char* headers;
    const char* key;
    bool bearer;
  } cases[] = {
      {"", "", false},
      {"x-api-key: sk-a \r\n", "sk-a", false},
      {"Authorization: Bearer tok\r\n", "tok", true},
      {"Authorization: Bearer tok\r\nX-Api-Key: sk-a\r\n", "sk-a", false},
      {"x-api-key:\r\nAuthorization: Bearer tok\r\n", "tok", true},
      {"Authorization: Basic eDp5\r\n", "", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.headers);
    fed_reader r(
        request_text("POST", "/v1/messages", tc.headers, R"({"model":"anthropic","messages":[]})"));
    const http_plan p = plan_http_request(r.reader);
    ASSERT_EQ(p.error.status, 0) << p.error.message;
    EXPECT_EQ(p.key, tc.key);
    EXPECT_EQ(p.key_as_bearer, tc.bearer);
  }
}

TEST(HttpPlan, ProviderApiRoutesTakeTheRawPath) {
  // An escaped '/' stays inside its segment and goes on escaped; the query as it came.
  fed_reader get(request_text("GET", "/together/v1/models/meta-llama%2FLlama-3?a=%20&b", "", ""));
  // raw_path keeps the target's escapes while path decodes them. The upstream URL below is built
  // from the raw path after the row name, plus the query as sent, so the escaped '/' and "%20" go
  // on unchanged.
  EXPECT_EQ(get.reader.raw_path(), "/together/v1/models/meta-llama%2FLlama-3");
  EXPECT_EQ(get.reader.path(), "/together/v1/models/meta-llama/Llama-3");
  const http_plan p = plan_http_request(get.reader);
  ASSERT_EQ(p.error.status, 0) << p.error.message;
  EXPECT_EQ(p.api.upstream_url, "https://api.together.xyz/v1/models/meta-llama%2FLlama-3?a=%20&b");
  // A 405 carries the route's methods for the Allow header.
  fed_reader del(request_text("DELETE", "/anthropic/v1/messages", "", ""));
  const http_plan refused = plan_http_request(del.reader);
  EXPECT_EQ(refused.error.status, 405);
  EXPECT_STREQ(refused.error.allow, "POST");
  // http_head_error, which reads only the request head, gives the same Allow text as the full
  // plan.
  EXPECT_EQ(http_head_error(del.reader).allow, refused.error.allow);
}

TEST(HttpPlan, ReaderErrorsAndIncompleteRequestsAreNotPlanned) {
  // A Content-Length beyond the body limit surfaces as the reader's 413. A body two bytes into a
  // declared five is not complete, and planning it gives 400 instead of a plan.
  fed_reader too_big("POST /v1/chat/completions HTTP/1.1\r\nContent-Length: 99999999999\r\n\r\n");
  EXPECT_EQ(plan_http_request(too_big.reader).error.status, 413);
  fed_reader half("POST /v1/chat/completions HTTP/1.1\r\nContent-Length: 5\r\n\r\n{}");
  EXPECT_EQ(plan_http_request(half.reader).error.status, 400);
}

TEST(HttpFamily, EveryTranslatedFamilyHasEveryEntry) {
  // The door calls each member of a translation without a check: one left out would be a null
  // call at the first chat of its family.
  for (std::size_t i = 0; i < provider_count; ++i) {
    const provider_entry& row = provider_table[i];
    SCOPED_TRACE(row.name);
    const chat_translation* translation = chat_translation_of(row.family);
    // A null translation means the family's body is passed through, so there is nothing to check.
    if (translation == nullptr) continue;  // passed through
    EXPECT_NE(translation->request_body, nullptr);
    EXPECT_NE(translation->answer, nullptr);
    EXPECT_NE(translation->unreadable_answer, nullptr);
    EXPECT_NE(translation->error_answer, nullptr);
    EXPECT_NE(translation->stream, nullptr);
  }
  // This last check keeps the loop from passing merely by finding no translated family at all.
  EXPECT_NE(chat_translation_of(provider_family::anthropic), nullptr);
}

// anthropic_request_body sets "model" to the name given. It then writes max_tokens (default 4096),
// system and messages. After those come stream only when true, numeric temperature and top_p, and
// stop turned into stop_sequences that keep only strings. System and developer texts join with a
// blank line, and only text parts survive. Messages without a string role or usable content drop
// out. max_tokens must be a number to win over max_completion_tokens.
TEST(HttpAnthropic, RequestsTranslateToTheMessagesApi) {
  struct {
    const char* what;
    const char* openai;
    const char* want;
  } cases[] = {
      {"system texts joined, other members dropped, defaults",
       R"({"model":"a/m","messages":[{"role":"system","content":"one"},)"
       R"({"role":"user","content":"hi","name":"n"},)"
       R"({"role":"developer","content":[{"type":"text","text":"two"},{"type":"image_url"}]},)"
       R"({"role":"assistant","content":"yo"}],"n":2,"stream":false})",
       R"({"model":"m","max_tokens":4096,"system":"one\n\ntwo","messages":)"
       R"([{"role":"user","content":"hi"},{"role":"assistant","content":"yo"}]})"},
      {"text parts kept, other parts dropped; no system: no member",
       R"({"messages":[{"role":"user","content":[{"type":"text","text":"a"},)"
       R"({"type":"input_audio","input_audio":{"data":"u"}},{"type":"text","text":"b","x":1},)"
       R"({"type":"text","text":5}]}]})",
       R"({"model":"m","max_tokens":4096,"messages":[{"role":"user","content":)"
       R"([{"type":"text","text":"a"},{"type":"text","text":"b"}]}]})"},
      {"messages without a role or with other content are left out",
       R"({"messages":[{"content":"x"},{"role":5,"content":"x"},)"
       R"({"role":"assistant","content":null,"tool_calls":[]},"text",)"
       R"({"role":"user","content":"ok"}]})",
       R"({"model":"m","max_tokens":4096,"messages":[{"role":"user","content":"ok"}]})"},
      {"max_tokens wins over max_completion_tokens",
       R"({"max_completion_tokens":10,"max_tokens":20,"messages":[]})",
       R"({"model":"m","max_tokens":20,"messages":[]})"},
      {"max_completion_tokens when max_tokens is absent or not a number",
       R"({"max_completion_tokens":10,"max_tokens":"20","messages":[]})",
       R"({"model":"m","max_tokens":10,"messages":[]})"},
      {"sampling members and a stop string",
       R"({"messages":[],"temperature":0.2,"top_p":1,"stop":"END","stream":true,)"
       R"("presence_penalty":1})",
       R"({"model":"m","max_tokens":4096,"messages":[],"stream":true,"temperature":0.2,)"
       R"("top_p":1,"stop_sequences":["END"]})"},
      {"a stop list keeps its strings; sampling members that are not numbers are dropped",
       R"({"messages":[],"temperature":"hot","top_p":null,"stop":["a",1,"b"]})",
       R"({"model":"m","max_tokens":4096,"messages":[],"stop_sequences":["a","b"]})"},
      {"empty system texts add nothing",
       R"({"messages":[{"role":"system","content":""},{"role":"system","content":"s"},)"
       R"({"role":"system","content":7}]})",
       R"({"model":"m","max_tokens":4096,"system":"s","messages":[]})"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    json_ptr openai = parse(tc.openai);
    // The request's text is taken before translation, so any change made to it through the shared
    // object would show afterwards.
    const std::string before = text_of(openai.get());
    std::string error;
    json_ptr body = anthropic_request_body(openai.get(), "m", error);
    EXPECT_EQ(text_of(body.get()), tc.want);
    // error stays empty for every row, since each of these requests is one the translation
    // accepts.
    EXPECT_EQ(error, "");
    // The client's request is shared, never changed.
    EXPECT_EQ(text_of(openai.get()), before);
  }
}

// Stop reasons map as follows: end_turn and stop_sequence to stop, max_tokens to length, tool_use
// to tool_calls, and null to null. Text parts are joined and other parts skipped, and created
// comes from the second argument. Missing usage counts as zero, and the total is input plus
// output, 12 + 5 = 17 here. Error answers, text that is not JSON, and content that is not a list
// give no completion.
TEST(HttpAnthropic, AnswersBecomeChatCompletions) {
  auto answer = [](const char* content, const char* stop_reason, const char* usage) {
    return std::string(R"({"id":"msg_1","type":"message","role":"assistant","model":"claude-x",)") +
           R"("content":)" + content + R"(,"stop_reason":)" + stop_reason + usage + "}";
  };
  auto completion = [](const char* text, const char* finish, int in, int out) {
    return std::string(R"({"id":"msg_1","object":"chat.completion","created":1700000000,)") +
           R"("model":"claude-x","choices":[{"index":0,"message":{"role":"assistant","content":")" +
           text + R"("},"finish_reason":)" + finish + R"(}],"usage":{"prompt_tokens":)" +
           std::to_string(in) + R"(,"completion_tokens":)" + std::to_string(out) +
           R"(,"total_tokens":)" + std::to_string(in + out) + "}}";
  };
  const char* usage = R"(,"usage":{"input_tokens":12,"output_tokens":5})";
  const char* text = R"([{"type":"text","text":"Hi"}])";
  struct {
    const char* what;
    std::string body;
    std::string want;  // <null>: not an answer
  } cases[] = {
      {"end_turn", answer(text, R"("end_turn")", usage), completion("Hi", R"("stop")", 12, 5)},
      {"stop_sequence", answer(text, R"("stop_sequence")", usage),
       completion("Hi", R"("stop")", 12, 5)},
      {"max_tokens", answer(text, R"("max_tokens")", usage),
       completion("Hi", R"("length")", 12, 5)},
      {"tool_use", answer(text, R"("tool_use")", usage),
       completion("Hi", R"("tool_calls")", 12, 5)},
      {"no stop reason", answer(text, "null", usage), completion("Hi", "null", 12, 5)},
      {"text parts joined, other parts skipped; no usage counts zero",
       answer(R"([{"type":"text","text":"a/"},{"type":"tool_use","id":"t"},)"
              R"({"type":"text","text":"b\n"}])",
              R"("end_turn")", ""),
       completion("a/b\\n", R"("stop")", 0, 0)},
      {"no content parts", answer("[]", R"("end_turn")", usage),
       completion("", R"("stop")", 12, 5)},
      {"an error answer",
       R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})", "<null>"},
      {"not JSON", "<html>502</html>", "<null>"},
      {"content that is not a list", answer(R"("Hi")", R"("end_turn")", usage), "<null>"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    json_ptr got = openai_completion_from_anthropic(tc.body, 1700000000);
    EXPECT_EQ(text_of(got.get()), tc.want);
  }
  // Counts at the top of the range: the total stops there instead of overflowing.
  json_ptr big = openai_completion_from_anthropic(
      answer(text, "null", R"(,"usage":{"input_tokens":9223372036854775807,"output_tokens":2})"),
      0);
  EXPECT_EQ(json_object_get_int64(json_member(json_member(big.get(), "usage"), "total_tokens")),
            INT64_MAX);
}

// openai_error_from_provider takes the message from error.message, or from error itself when that
// is a string, and the type from error.type, defaulting to api_error. With no string message, the
// body's whole text becomes the message. An empty body gives a sentence naming the status. param
// and code come out null in each of these rows.
TEST(HttpAnthropic, ProviderErrorsBecomeOpenAIErrors) {
  struct {
    const char* what;
    std::string body;
    int status;
    const char* want;
  } cases[] = {
      {"Anthropic's error shape",
       R"({"type":"error","error":{"type":"rate_limit_error","message":"Slow down"}})", 429,
       R"({"error":{"message":"Slow down","type":"rate_limit_error","param":null,"code":null}})"},
      {"an error without a type", R"({"error":{"message":"bad key"}})", 401,
       R"({"error":{"message":"bad key","type":"api_error","param":null,"code":null}})"},
      {"an error that is a string", R"({"error":"nope"})", 400,
       R"({"error":{"message":"nope","type":"api_error","param":null,"code":null}})"},
      {"no message: the body's text", R"({"error":{"type":"x","message":5}})", 500,
       R"({"error":{"message":"{\"error\":{\"type\":\"x\",\"message\":5}}","type":"x",)"
       R"("param":null,"code":null}})"},
      {"not JSON: the body's text", "Bad Gateway", 502,
       R"({"error":{"message":"Bad Gateway","type":"api_error","param":null,"code":null}})"},
      {"an empty body: the status", "", 503,
       R"({"error":{"message":"the provider answered with HTTP status 503","type":"api_error",)"
       R"("param":null,"code":null}})"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    json_ptr got = openai_error_from_provider(tc.body, tc.status);
    EXPECT_EQ(text_of(got.get()), tc.want);
  }
}

// add_models_to_list creates the list on its first call, then appends "provider/id" entries with
// created 0 and owned_by set to the provider. Only strings become entries, so 7 and null are
// skipped. An object without a models array adds nothing, yet the call still succeeds. A null
// source still creates an empty list.
TEST(HttpResponse, ModelListsGatherEveryProvider) {
  json_ptr list;
  json_ptr openai = parse(R"(["gpt-5.2","o/3",7,null])");
  // The result is an object holding a "models" array, a second shape the list accepts besides a
  // bare array.
  json_ptr own = hardcoded_model_list();  // {"models": [...]}
  json_ptr other = parse(R"({"other":1})");
  ASSERT_TRUE(add_models_to_list(list, "openai", openai.get()));
  ASSERT_TRUE(add_models_to_list(list, "zarnu", own.get()));
  ASSERT_TRUE(add_models_to_list(list, "ollama", other.get()));
  EXPECT_EQ(text_of(list.get()),
            R"({"object":"list","data":[)"
            R"({"id":"openai/gpt-5.2","object":"model","created":0,"owned_by":"openai"},)"
            R"({"id":"openai/o/3","object":"model","created":0,"owned_by":"openai"},)"
            R"({"id":"zarnu/zai-glm-4.6","object":"model","created":0,"owned_by":"zarnu"}]})");
  json_ptr empty;
  ASSERT_TRUE(add_models_to_list(empty, "groq", nullptr));
  EXPECT_EQ(text_of(empty.get()), R"({"object":"list","data":[]})");
}

TEST(HttpResponse, ErrorBodiesAndResponses) {
  // An empty code becomes null, quotes in the message are escaped, and '/' is left as it is.
  EXPECT_EQ(error_body({404, "no \"x\"/y", "invalid_request_error", "model_not_found"}),
            R"({"error":{"message":"no \"x\"/y","type":"invalid_request_error","param":null,)"
            R"("code":"model_not_found"}})");
  EXPECT_EQ(error_body({400, "bad", "invalid_request_error", ""}),
            R"({"error":{"message":"bad","type":"invalid_request_error","param":null,)"
            R"("code":null}})");

  // http_response always sends Content-Length and Connection: close and puts the extra lines after
  // them. It leaves out Content-Type when the type is empty. A status with no known reason, such
  // as 529, is called Unknown.
  struct {
    int status;
    const char* type;
    const char* body;
    const char* extra;
    const char* want;
  } cases[] = {
      {200, "application/json", "{}", "",
       "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n"
       "Connection: close\r\n\r\n{}"},
      {431, "application/json", "", "X-A: 1\r\nX-B: 2\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: application/json\r\n"
       "Content-Length: 0\r\nConnection: close\r\nX-A: 1\r\nX-B: 2\r\n\r\n"},
      {529, "", "busy", "",
       "HTTP/1.1 529 Unknown\r\nContent-Length: 4\r\nConnection: close\r\n\r\nbusy"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.status);
    EXPECT_EQ(http_response(tc.status, tc.type, tc.body, tc.extra), tc.want);
  }
  // A kept connection's answer says so, and for how long it waits for the next request.
  std::string kept = http_response(200, "a/b", "Connection: close\r\n");
  EXPECT_TRUE(keep_alive_head(kept, 30));
  EXPECT_EQ(kept,
            "HTTP/1.1 200 OK\r\nContent-Type: a/b\r\nContent-Length: 19\r\n"
            "Connection: keep-alive\r\nKeep-Alive: timeout=30\r\n\r\nConnection: close\r\n");
  // A head without Connection: close, such a line only after the blank line, or no head at all
  // makes keep_alive_head return false and leave the text byte for byte as it was.
  for (std::string other : {std::string("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"),
                            std::string("HTTP/1.1 200 OK\r\n\r\nbody\r\nConnection: close\r\n"),
                            std::string("no head at all")}) {
    const std::string before = other;
    EXPECT_FALSE(keep_alive_head(other, 30));
    EXPECT_EQ(other, before);
  }
  struct {
    int status;
    const char* reason;
  } reasons[] = {{200, "OK"},
                 {400, "Bad Request"},
                 {404, "Not Found"},
                 {405, "Method Not Allowed"},
                 {413, "Payload Too Large"},
                 {429, "Too Many Requests"},
                 {500, "Internal Server Error"},
                 {502, "Bad Gateway"},
                 {504, "Gateway Timeout"},
                 {0, "Unknown"},
                 {-1, "Unknown"}};
  // Zero and negative statuses fall back to Unknown like any other unlisted code.
  for (const auto& r : reasons) EXPECT_STREQ(http_reason(r.status), r.reason) << r.status;
}

// Each allocation made through operator new fails in turn while a request is read and
// planned: no exception leaves the door, and the outcome is the full one or "out of memory".
TEST(HttpMemory, FailedAllocationsBecomeErrors) {
  const std::string requests[] = {
      request_text("POST", "/v1/chat/completions",
                   "Authorization: Bearer sk-1\r\nX-Duvuzo-Timeout: 3\r\n",
                   R"({"model":"anthropic/c","messages":[{"role":"system","content":"s"},)"
                   R"({"role":"user","content":[{"type":"text","text":"u"}]}]})"),
      request_text("POST", "/v1/chat/completions", "", R"({"model":"openai","messages":[]})"),
      request_text("GET", "/v1/models?provider=nope", "", ""),
      "POST /v1/chat/completions HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
      "2\r\n{}\r\n0\r\n\r\n",
  };
  for (const std::string& text : requests) {
    SCOPED_TRACE(text);
    fed_reader whole(text);
    // want is the outcome with no failure injected, the reference each failed run is held to.
    const http_plan want = plan_http_request(whole.reader);
    bool failed_somewhere = false;
    // n picks which allocation fails. A run that ends with countdown not at zero never reached its
    // nth allocation, so every position has been tried and the loop stops.
    for (long n = 1;; ++n) {
      http_plan got;
      bool threw = false;
      alloc_failure::persistent = false;
      alloc_failure::countdown = n;
      try {
        http_request_reader r;
        // Feeding one byte at a time means the failure positions also cover allocations made while
        // bytes arrive one by one, not only those made while planning.
        for (char ch : text) r.feed(&ch, 1);
        got = plan_http_request(r);
      } catch (...) {
        threw = true;
      }
      const bool injected = alloc_failure::countdown == 0;
      // The countdown is cleared before any check, so gtest's own allocations in the assertions
      // cannot fail.
      alloc_failure::countdown = 0;
      ASSERT_FALSE(threw) << "allocation " << n;
      if (!injected) break;  // every allocation has failed once
      failed_somewhere = true;
      // A failed allocation may end in a 500 saying "out of memory". Any other outcome must match
      // the undisturbed plan exactly, so a failure may not quietly change the body.
      if (got.error.status == 500) {
        EXPECT_EQ(got.error.message, "out of memory") << n;
      } else {
        EXPECT_EQ(got.error.status, want.error.status) << n;
        EXPECT_EQ(got.body, want.body) << n;
      }
    }
    // At least one failure must have been injected, or the loop proved nothing.
    EXPECT_TRUE(failed_somewhere);
  }
  // The texts the door writes give way to nothing instead of throwing.
  const http_error e{400, std::string(100, 'm'), "t", "c"};
  const std::string b(100, 'b');
  const std::string full_error = error_body(e), full_response = http_response(200, "a/b", b);
  // Only the first nine allocation positions are tried here, and the full texts built beforehand
  // are the only non-empty results allowed.
  for (long n = 1; n < 10; ++n) {
    std::string body, response;
    alloc_failure::persistent = false;
    alloc_failure::countdown = n;
    try {
      body = error_body(e);
      response = http_response(200, "a/b", b);
    } catch (...) {
      ADD_FAILURE() << "allocation " << n << " threw";
    }
    alloc_failure::countdown = 0;
    EXPECT_TRUE(body.empty() || body == full_error) << n;
    EXPECT_TRUE(response.empty() || response == full_response) << n;
  }
}

}  // namespace

namespace {

// match_route returns the route for a method and path, or null. With null it writes into allowed
// the methods of the matched path, or an empty string when no path matched. /v1/models/ shows the
// empty case: it sits below a known route but names nothing.
TEST(MatchRoute, FindsTheRouteOrTheMethodsItsPathAllows) {
  struct row {
    const char* method;
    const char* path;
    bool found;
    http_action action;   // when found
    const char* allowed;  // when not found
  };
  const row rows[] = {
      {"POST", "/v1/chat/completions", true, http_action::chat, ""},
      {"GET", "/v1/chat/completions", false, {}, "POST"},
      {"GET", "/v1/models", true, http_action::models_all, ""},
      {"GET", "/v1/models/openai/gpt-4o", true, http_action::model_get, ""},
      {"POST", "/v1/models/openai/gpt-4o", false, {}, "GET"},
      {"DELETE", "/v1/models", false, {}, "GET"},
      {"GET", "/v1/models/", false, {}, ""},  // below it, but nothing named
      {"GET", "/v1/modelsx", false, {}, ""},
      {"POST", "/v1/chat/completions/", false, {}, ""},
      {"GET", "/", false, {}, ""},
      {"POST", "/v1/messages", true, http_action::messages, ""},
      {"POST", "/v1/messages/count_tokens", true, http_action::count_tokens, ""},
      {"GET", "/v1/messages", false, {}, "POST"},
      {"POST", "/v1/messages/batches", false, {}, ""},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(std::string(r.method) + " " + r.path);
    // allowed starts as "stale", so a match_route that left it unchanged would fail the rows that
    // expect an empty string.
    std::string allowed = "stale";
    const http_route* route = match_route(r.method, r.path, allowed);
    // ASSERT ends the test before route->action could be read through a null route.
    ASSERT_EQ(route != nullptr, r.found);
    if (route != nullptr) {
      EXPECT_EQ(route->action, r.action);
    } else {
      EXPECT_EQ(allowed, r.allowed);
    }
  }
}

}  // namespace

namespace {

// answers_in_messages_shape matches the two Messages paths whole; a trailing '/', any other path
// and the empty string are not in that shape.
TEST(MatchRoute, ErrorsOfTheMessagesPathsAreInAnthropicsShape) {
  EXPECT_TRUE(answers_in_messages_shape("/v1/messages"));
  EXPECT_TRUE(answers_in_messages_shape("/v1/messages/count_tokens"));
  EXPECT_FALSE(answers_in_messages_shape("/v1/messages/"));
  EXPECT_FALSE(answers_in_messages_shape("/v1/chat/completions"));
  EXPECT_FALSE(answers_in_messages_shape(""));
}

}  // namespace
