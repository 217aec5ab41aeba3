// Tests of the audit module: request ids, prompt joining, usage extraction, timestamps, latency
// and the record line written to standard error.
#include "audit/audit.h"

#include <gtest/gtest.h>
#include <sys/time.h>

#include <cctype>
#include <cstring>
#include <string>

#include "client/client.h"
#include "daemon/daemon.h"
#include "routing/routing.h"

namespace {

// Wraps json_tokener_parse's result in a json_ptr. For "null", json-c represents the JSON null
// value as a null pointer, so that row hands join_prompt a nullptr.
json_ptr parse(const char* text) { return json_ptr(json_tokener_parse(text)); }

// The plain style writes no spaces, so expected usage objects compare as compact text such as
// {"token_in":3,"token_out":9}.
std::string plain(json_object* v) {
  return json_object_to_json_string_ext(v, JSON_C_TO_STRING_PLAIN);
}

// Checks the exact text for each row of 16 bytes, then the UUID shape on its own: 36 characters,
// dashes at 8, 13, 18 and 23, '4' at 14, one of 8/9/a/b at 19, and lowercase hex elsewhere.
TEST(FormatRequestId, SetsVersionAndVariantAndUsesTheUuidLayout) {
  struct row {
    const char* what;
    unsigned char bytes[16];
    const char* expected;
  };
  // In the fourth row, byte 6 (0x9a) keeps its low nibble under the version digit and becomes
  // "4a". Byte 8 (0x5e) keeps its low six bits (0x1e) and gets the variant bits, giving 0x9e.
  const row rows[] = {
      {"all zero bytes", {0}, "00000000-0000-4000-8000-000000000000"},
      {"all 0xff bytes",
       {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
        0xff},
       "ffffffff-ffff-4fff-bfff-ffffffffffff"},
      {"counting bytes keep their order",
       {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e,
        0x0f},
       "00010203-0405-4607-8809-0a0b0c0d0e0f"},
      {"version and variant nibbles overwritten, low bits kept",
       {0xde, 0xad, 0xbe, 0xef, 0x12, 0x34, 0x9a, 0xbc, 0x5e, 0xf0, 0xa1, 0xb2, 0xc3, 0xd4, 0xe5,
        0xf6},
       "deadbeef-1234-4abc-9ef0-a1b2c3d4e5f6"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    c_buf id = format_request_id(r.bytes);
    ASSERT_NE(id, nullptr);
    const std::string text = id.get();
    EXPECT_EQ(text, r.expected);
    // ASSERT here keeps the fixed-position checks below from indexing past a string of the wrong
    // length.
    ASSERT_EQ(text.size(), 36u);
    EXPECT_EQ(text[14], '4');
    // The variant character must be one of "89ab".
    EXPECT_NE(std::string("89ab").find(text[19]), std::string::npos);
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (i == 8 || i == 13 || i == 18 || i == 23) {
        EXPECT_EQ(text[i], '-') << i;
      } else {
        // Rejects uppercase hex as well as non-hex. The casts to unsigned char are needed because
        // ctype functions are undefined for negative char values.
        EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(text[i])) &&
                    !std::isupper(static_cast<unsigned char>(text[i])))
            << i;
      }
    }
  }
}

// join_prompt reports present only for a JSON array. Within an array, '\n' follows each string
// content except one in the last element; any other content adds nothing, not even a separator. So
// [a, 5, b] joins to "a\nb", while [a, {role}] joins to "a\n".
TEST(JoinPrompt, JoinsStringContentsWithSeparatorsExceptAfterTheLastElement) {
  struct row {
    const char* messages;  // JSON text of the "messages" value
    // When false, the text must be absent rather than empty.
    bool present;
    const char* expected;
  };
  const row rows[] = {
      // Two string contents: one separator between them, none at the end.
      {R"([{"content":"a"},{"content":"b"}])", true, "a\nb"},
      // A number content adds nothing, not even a separator.
      {R"([{"content":"a"},{"content":5},{"content":"b"}])", true, "a\nb"},
      // Last element without string content: the earlier contents keep their separators.
      {R"([{"content":"a"},{"content":[{"type":"text","text":"x"}]}])", true, "a\n"},
      {R"([{"content":"a"},{"content":"b"},{"role":"user"}])", true, "a\nb\n"},
      // A string content in the last element gets no separator.
      {R"([{"content":"only"}])", true, "only"},
      {R"([{"content":""},{"content":""}])", true, "\n"},
      // Non-object elements, null and object contents contribute nothing.
      {R"(["a",7,null,{"content":null},{"content":{"t":"x"}},{"content":"z"}])", true, "z"},
      {R"([{"content":"x"},"y"])", true, "x\n"},
      // Contents are taken unchanged, line breaks and slashes included.
      {R"([{"content":"l1\nl2"},{"content":"a/b"}])", true, "l1\nl2\na/b"},
      {"[]", true, ""},
      {R"("hi")", false, nullptr},
      {R"({"content":"a"})", false, nullptr},
      {"null", false, nullptr},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.messages);
    json_ptr messages = parse(r.messages);
    // Called with its default second argument, so array contents add nothing here.
    joined_prompt p = join_prompt(messages.get());
    EXPECT_EQ(p.present, r.present);
    if (r.present) {
      // ASSERT first, so a null text fails cleanly instead of being handed to STREQ.
      ASSERT_TRUE(p.text);
      EXPECT_STREQ(p.text.get(), r.expected);
    } else {
      EXPECT_FALSE(p.text);
    }
  }
}

// A NUL inside a content does not end it; on the HTTP door, text parts are part of the prompt.
TEST(JoinPrompt, KeepsNulBytesAndTakesTextPartsOnTheHttpDoor) {
  using namespace std::string_literals;
  // The second argument to join_prompt turns on typed text parts: the "text" strings of an array
  // content are joined like messages.
  struct row {
    const char* messages;
    bool text_parts;
    // A std::string built from "s" literals, so a NUL inside the expected text is kept rather than
    // ending it.
    std::string expected;
  };
  // The first message holds text "a", an image part and text "b"; the second holds "c". With text
  // parts this gives "a\nb\nc". Without them the array adds nothing and only "c" remains.
  const char* parts =
      R"([{"content":[{"type":"text","text":"a"},{"type":"image_url","image_url":{}},)"
      R"({"type":"text","text":"b"}]},{"content":"c"}])";
  const row rows[] = {
      {R"([{"content":"visible\u0000HIDDEN"},{"content":"b"}])", false, "visible\0HIDDEN\nb"s},
      {R"([{"content":"x\u0000"}])", true, "x\0"s},
      // The parts of one message are joined like messages.
      {parts, true, "a\nb\nc"},
      {parts, false, "c"},
      {R"([{"content":[{"type":"text","text":"p\u0000q"}]}])", true, "p\0q"s},
      // Parts that are not text parts give nothing; a message with none gives nothing.
      {R"([{"content":[{"text":"untyped"},{"type":"text","text":5},{"type":"text","text":"ok"}]}])",
       true, "ok"},
      {R"([{"content":"a"},{"content":[{"type":"image_url"}]}])", true, "a\n"},
      {R"([{"content":[]},{"content":"z"}])", true, "z"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.messages);
    json_ptr messages = parse(r.messages);
    joined_prompt p = join_prompt(messages.get(), r.text_parts);
    ASSERT_TRUE(p.present);
    // view() compares by length, so bytes after an embedded NUL are compared too.
    EXPECT_EQ(p.text.view(), r.expected);
    // The joined text is also terminated one byte past its length, for callers that read it as a C
    // string.
    EXPECT_EQ(p.text.get()[p.text.len], '\0');
  }
}

// The counter names come from the family: openai and own read usage.prompt_tokens and
// usage.completion_tokens, anthropic reads usage.input_tokens and usage.output_tokens, and ollama
// reads top-level prompt_eval_count and eval_count. Both counters must be present and non-null, or
// there is no usage. Values are copied with their JSON type and parsed text, so 12.50 stays 12.50.
TEST(UsageFromResponse, TakesBothCountersByProviderFamilyOrNothing) {
  using enum provider_family;
  struct row {
    const char* what;
    provider_family family;
    const char* body;
    const char* expected;  // plain JSON of the usage object, or null for none
  };
  const row rows[] = {
      {"openai-compatible", openai,
       R"({"choices":[],"usage":{"prompt_tokens":3,"completion_tokens":9,"total_tokens":12}})",
       R"({"token_in":3,"token_out":9})"},
      {"own service uses the OpenAI names", own,
       R"({"usage":{"prompt_tokens":1,"completion_tokens":2}})", R"({"token_in":1,"token_out":2})"},
      {"own service ignores Anthropic names", own,
       R"({"usage":{"input_tokens":1,"output_tokens":2}})", nullptr},
      {"anthropic", anthropic, R"({"usage":{"input_tokens":10,"output_tokens":25}})",
       R"({"token_in":10,"token_out":25})"},
      {"anthropic ignores OpenAI names", anthropic,
       R"({"usage":{"prompt_tokens":10,"completion_tokens":25}})", nullptr},
      {"anthropic with one counter", anthropic, R"({"usage":{"input_tokens":10}})", nullptr},
      {"ollama top-level counters", ollama, R"({"prompt_eval_count":12,"eval_count":30})",
       R"({"token_in":12,"token_out":30})"},
      {"ollama with only an OpenAI usage member", ollama,
       R"({"usage":{"prompt_tokens":12,"completion_tokens":30}})", nullptr},
      {"OpenAI-compatible ignores ollama counters", openai,
       R"({"prompt_eval_count":12,"eval_count":30})", nullptr},
      {"missing output counter", openai, R"({"usage":{"prompt_tokens":3}})", nullptr},
      {"null counter", openai, R"({"usage":{"prompt_tokens":3,"completion_tokens":null}})",
       nullptr},
      {"null usage", openai, R"({"usage":null})", nullptr},
      {"usage not an object", openai, R"({"usage":[3,9]})", nullptr},
      {"document not an object", ollama, "[1,2]", nullptr},
      {"body not JSON", openai, "<html>Bad Gateway</html>", nullptr},
      {"empty body", openai, "", nullptr},
      {"counters keep their JSON type", openai,
       R"({"usage":{"prompt_tokens":"12","completion_tokens":false}})",
       R"({"token_in":"12","token_out":false})"},
      {"counters keep their parsed text", openai,
       R"({"usage":{"prompt_tokens":12.50,"completion_tokens":{"n":1}}})",
       R"({"token_in":12.50,"token_out":{"n":1}})"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    // A null json_ptr is the "no usage" result.
    json_ptr usage = usage_from_response(r.family, r.body);
    if (r.expected == nullptr) {
      EXPECT_EQ(usage, nullptr);
    } else {
      ASSERT_NE(usage, nullptr);
      EXPECT_EQ(plain(usage.get()), r.expected);
    }
  }
  // A null body gives no usage, just as an empty one does.
  EXPECT_EQ(usage_from_response(openai, nullptr), nullptr);
}

// Milliseconds are microseconds divided by 1000 with the rest dropped: 71234 gives ".071", 999999
// gives ".999" and 500 gives ".000". The last second of year 9999 still fits.
TEST(FormatTimestamp, WritesUtcWithTruncatedMilliseconds) {
  struct row {
    timeval tv;
    const char* expected;
  };
  const row rows[] = {
      {{1740816942, 71234}, "2025-03-01T08:15:42.071Z"},
      {{1740816942, 999999}, "2025-03-01T08:15:42.999Z"},
      {{0, 0}, "1970-01-01T00:00:00.000Z"},
      {{951782400, 500}, "2000-02-29T00:00:00.000Z"},
      {{253402300799, 1000}, "9999-12-31T23:59:59.001Z"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.expected);
    // Sized to hold the 24-character layout and its terminator.
    char out[32];
    // Filled with 'x' first, so any byte the function fails to write shows up in the comparison
    // instead of a zero that happened to be there.
    std::memset(out, 'x', sizeof out);
    ASSERT_TRUE(format_timestamp(r.tv, out));
    EXPECT_STREQ(out, r.expected);
  }
}

// 253402300800 is one second past the last row of the test above, which writes
// 9999-12-31T23:59:59, so the four-digit year cannot hold it.
TEST(FormatTimestamp, FailsForTimesOutsideTheFixedLayout) {
  char out[32];
  EXPECT_FALSE(format_timestamp({253402300800, 0}, out));   // year 10000
  EXPECT_FALSE(format_timestamp({INT64_MAX / 2, 0}, out));  // year beyond struct tm
}

// The result is (now.sec - start.sec) * 1000 plus (now.usec - start.usec) / 1000. C++ division
// truncates toward zero, and the microsecond part truncates on its own. So
// {100,900000}→{101,100000} gives 1000 + (-800) = 200, and {101,0}→{100,999500} gives -1000 + 999
// = -1.
TEST(LatencyMs, TruncatesTowardZero) {
  struct row {
    const char* what;
    timeval start;
    timeval now;
    std::int64_t expected;
  };
  const row rows[] = {
      {"same instant", {100, 5}, {100, 5}, 0},
      {"whole milliseconds", {100, 0}, {101, 250000}, 1250},
      {"sub-millisecond rest dropped", {100, 0}, {100, 1999}, 1},
      // The microsecond difference is divided, not each reading: 1001 us is 1 ms.
      {"difference crossing a millisecond edge", {100, 1999}, {100, 3000}, 1},
      {"negative microsecond difference", {100, 900000}, {101, 100000}, 200},
      {"negative difference truncates toward zero", {100, 999}, {101, 0}, 1000},
      // Seconds and microseconds are scaled separately: -1000 + 999.
      {"clock stepped back by half a millisecond", {101, 0}, {100, 999500}, -1},
      // -1.5 ms truncates to -1, not -2.
      {"negative total truncates toward zero", {100, 1500}, {100, 0}, -1},
      {"clock stepped back by seconds", {102, 0}, {100, 500}, -2000},
      {"large spans do not overflow 32 bits", {0, 0}, {5000000, 0}, 5000000000},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    // The expected values are int64_t; 5,000,000 seconds is 5,000,000,000 ms, which does not fit
    // in 32 bits.
    EXPECT_EQ(latency_ms(r.start, r.now), r.expected);
  }
}

// A table row built just for these tests. Its "default-model" is what capture_audit_fields records
// when the request's model is not a string.
const provider_entry test_row = {"openai", "https://chat.example/v1", "https://models.example/v1",
                                 "default-model", provider_family::openai};

// capture_audit_fields fills the id, the start time, the model and the prompt. A string model,
// even an empty one, is taken as given; any other model falls back to the row's default. The
// prompt is absent unless "messages" is an array.
TEST(CaptureAuditFields, RecordsIdStartModelAndPrompt) {
  struct row {
    const char* request;
    const char* model;   // expected `model`
    const char* prompt;  // expected `prompt`, null for absent
  };
  const row rows[] = {
      {R"({"model":"gpt/x","messages":[{"content":"a"},{"content":"b"}],"token":"k"})", "gpt/x",
       "a\nb"},
      // An empty model is recorded as given, not replaced by the default.
      {R"({"model":"","messages":[]})", "", ""},
      {R"({"model":7,"messages":"hi"})", "default-model", nullptr},
      {R"({"model":null})", "default-model", nullptr},
      {R"({"messages":null})", "default-model", nullptr},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.request);
    audit_record c;
    json_ptr request = parse(r.request);
    // The clock is read before and after the capture, so started_at must fall between the two
    // readings; both latency checks below must be non-negative.
    timeval before{};
    gettimeofday(&before, nullptr);
    capture_audit_fields(c, &test_row, request.get(), false);
    timeval after{};
    gettimeofday(&after, nullptr);

    ASSERT_NE(c.request_id, nullptr);
    const std::string id = c.request_id.get();
    // Only the shape is checked, because the id differs on each call (see the next test).
    ASSERT_EQ(id.size(), 36u);
    EXPECT_EQ(id[14], '4');
    EXPECT_GE(latency_ms(before, c.started_at), 0);
    EXPECT_GE(latency_ms(c.started_at, after), 0);
    // Always present here, because test_row supplies a default when the request has no string
    // model.
    ASSERT_TRUE(c.model);
    EXPECT_EQ(c.model.view(), r.model);
    if (r.prompt == nullptr) {
      EXPECT_FALSE(c.prompt);
    } else {
      ASSERT_TRUE(c.prompt);
      EXPECT_EQ(c.prompt.view(), r.prompt);
    }
  }
}

// Two captures from the same empty request must get different ids. With no row and no model in the
// request, nothing is left to default from.
TEST(CaptureAuditFields, MakesADifferentIdForEachRequest) {
  audit_record a, b;
  json_ptr request = parse("{}");
  capture_audit_fields(a, nullptr, request.get(), false);
  capture_audit_fields(b, nullptr, request.get(), false);
  ASSERT_NE(a.request_id, nullptr);
  ASSERT_NE(b.request_id, nullptr);
  EXPECT_STRNE(a.request_id.get(), b.request_id.get());
  EXPECT_FALSE(a.model);  // no model and no provider row to default from
}

TEST(ExtractUsage, ReadsTheResponseBufferByTheProvidersFamily) {
  // The families come from the real table via find_provider, so the test also pins which family
  // those rows carry.
  const provider_family anthropic = find_provider("anthropic")->family;
  EXPECT_EQ(usage_from_response(anthropic, nullptr), nullptr);  // no body received

  const char body[] = R"({"content":[],"usage":{"input_tokens":4,"output_tokens":6}})";
  json_ptr usage = usage_from_response(anthropic, body);
  ASSERT_NE(usage, nullptr);
  EXPECT_EQ(plain(usage.get()), R"({"token_in":4,"token_out":6})");

  // The same Anthropic-shaped body gives no usage under the openai row's family, because those
  // counter names are never read there.
  EXPECT_EQ(usage_from_response(find_provider("openai")->family, body), nullptr);
}

// The record line is written without json-c; it must be byte for byte what json-c's spaced
// style makes of the same members.
TEST(FormatAuditLine, IsWhatJsonCWritesForTheSameMembers) {
  // Every ASCII byte, NUL included, and sequences of two, three and four bytes.
  std::string every_byte;
  // All 128 ASCII bytes, NUL and control characters included, so every escape json-c makes is
  // covered.
  for (int b = 0; b < 128; ++b) every_byte += static_cast<char>(b);
  every_byte +=
      "\xc2\x80 \xdf\xbf \xe0\xa0\x80 \xed\x9f\xbf \xef\xbf\xbf \xf0\x90\x80\x80 \xf4\x8f\xbf\xbf";
  // The '/' inside a nested usage string and the already escaped "\/" in peer check slash escaping
  // inside copied objects as well.
  json_ptr usage(json_tokener_parse(R"({"token_in":12.50,"token_out":{"n":"a/b"}})"));
  json_ptr peer(json_tokener_parse(R"({"pid":7,"exe":"\/usr\/bin\/x","parents":[{"pid":1}]})"));
  struct row {
    const char* what;
    audit_fields f;
  };
  // Sets every member, stream fields included. A latency beyond 32 bits and a first byte at 0 ms
  // test the number widths and the zero case.
  audit_fields full;
  full.timestamp = "2026-12-16T10:00:00.000Z";
  full.request_id = "00010203-0405-4607-8809-0a0b0c0d0e0f";
  full.user = "me";
  full.provider = "openai";
  full.model = "gpt/x";
  full.prompt = {every_byte.data(), every_byte.size()};
  full.response = "\"quoted\" \\ back\tslash\r\n\b\f \x7f \xc3\xa9 \xf0\x9f\x98\x80";
  full.status = 200;
  full.latency_ms = 1234567890123;
  full.usage = usage.get();
  full.door = "http";
  full.route = "responses/resp_1/cancel";
  full.stream = true;
  full.first_byte_ms = 0;
  full.cancelled = true;
  full.peer = peer.get();
  // All texts keep a null data pointer, so only status_code and latency_ms appear.
  audit_fields sparse;  // texts absent, negative numbers, a status beyond 32 bits
  sparse.status = 4294967296L + 502;
  sparse.latency_ms = -3;
  // A copy of full where first_byte_ms -1, cancelled false and a null usage each drop a member.
  // The empty but non-null prompt is still written as "".
  audit_fields streamed = full;  // a stream whose first text never came, not cancelled
  streamed.first_byte_ms = -1;
  streamed.cancelled = false;
  streamed.usage = nullptr;
  streamed.prompt = "";
  const row rows[] = {{"every member", full}, {"sparse", sparse}, {"stream", streamed}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    const audit_fields& f = r.f;
    // Builds the expected record with json-c, adding members in the order format_audit_line must
    // write them. json-c keeps insertion order when it serialises.
    json_ptr rec(json_object_new_object());
    auto add_text = [&](const char* name, audit_text v) {
      // A null data pointer means the member is absent; an empty text with non-null data is still
      // added.
      if (v.data == nullptr) return;
      json_object_object_add(rec.get(), name,
                             json_object_new_string_len(v.data, static_cast<int>(v.len)));
    };
    auto add = [&](const char* name, json_object* v) {
      json_object_object_add(rec.get(), name, v);
    };
    add_text("timestamp", f.timestamp);
    add_text("request_id", f.request_id);
    add_text("user", f.user);
    add_text("provider", f.provider);
    add_text("model", f.model);
    add_text("prompt", f.prompt);
    add_text("response", f.response);
    add("status_code", json_object_new_int(static_cast<std::int32_t>(f.status)));
    add("latency_ms", json_object_new_int64(f.latency_ms));
    // json_object_get takes an extra reference, because adding to rec takes one over while usage
    // and peer stay owned by their json_ptrs.
    if (f.usage != nullptr) add("usage", json_object_get(f.usage));
    add_text("door", f.door);
    add_text("route", f.route);
    // stream, first_byte_ms and cancelled are only considered when stream is set.
    if (f.stream) {
      add("stream", json_object_new_boolean(1));
      if (f.first_byte_ms >= 0) add("first_byte_ms", json_object_new_int64(f.first_byte_ms));
      if (f.cancelled) add("cancelled", json_object_new_boolean(1));
    }
    if (f.peer != nullptr) add("peer", json_object_get(f.peer));
    // The spaced style writes "{ \"k\": v, ... }"; the record line adds its own newline.
    const std::string expected =
        std::string(json_object_to_json_string_ext(rec.get(), JSON_C_TO_STRING_SPACED)) + "\n";
    json_text line;
    ASSERT_TRUE(format_audit_line(f, line));
    EXPECT_EQ(std::string(line.data.get(), line.len), expected);
    // A second record in the same text replaces the first.
    ASSERT_TRUE(format_audit_line(f, line));
    EXPECT_EQ(std::string(line.data.get(), line.len), expected);
  }
}

// A strict reader refuses a line that is not UTF-8: each byte that begins no well-formed
// sequence is written as U+FFFD, in every member, the calling program's included.
TEST(FormatAuditLine, WritesBytesOfInvalidSequencesAsReplacementCharacters) {
  const std::string r = "\xef\xbf\xbd";  // U+FFFD
  struct row {
    const char* what;
    std::string text;
    std::string shown;
  };
  // Each byte that cannot start or continue a well-formed sequence becomes its own U+FFFD.
  // "\xe2\x82x" gives two replacements and then "x". An overlong, surrogate or out-of-range
  // sequence replaces every one of its bytes, and a valid sequence after a bad byte is kept.
  const row rows[] = {
      {"valid", "caf\xc3\xa9 \xf0\x9f\x98\x80", "caf\xc3\xa9 \xf0\x9f\x98\x80"},
      {"a lone 0xff",
       "a\xff"
       "b",
       "a" + r + "b"},
      {"a stray continuation byte", "\x80", r},
      {"cut short at the end", "a\xc3", "a" + r},
      {"cut short before ASCII", "\xe2\x82x", r + r + "x"},
      {"overlong", "\xc0\xaf", r + r},
      {"overlong three bytes", "\xe0\x80\xaf", r + r + r},
      {"surrogate", "\xed\xa0\x80", r + r + r},
      {"above U+10FFFF", "\xf4\x90\x80\x80", r + r + r + r},
      {"bad byte then a valid sequence", "\xfe\xc3\xa9", r + "\xc3\xa9"},
  };
  for (const row& c : rows) {
    SCOPED_TRACE(c.what);
    json_ptr peer(json_object_new_object());
    // The same text goes into a nested peer member, so objects copied into the line are replaced
    // too.
    json_object_object_add(peer.get(), "comm",
                           json_object_new_string_len(c.text.data(), int(c.text.size())));
    audit_fields f;
    f.prompt = {c.text.data(), c.text.size()};
    f.model = c.text.c_str();
    f.peer = peer.get();
    json_text line;
    ASSERT_TRUE(format_audit_line(f, line));
    // A default audit_fields writes only status_code 0 and latency_ms 0 besides the texts set
    // here; model comes before prompt, and peer comes last.
    EXPECT_EQ(std::string(line.data.get(), line.len),
              "{ \"model\": \"" + c.shown + "\", \"prompt\": \"" + c.shown +
                  "\", \"status_code\": 0, \"latency_ms\": 0, \"peer\": { \"comm\": \"" + c.shown +
                  "\" } }\n");
  }
}

/// Runs emit_audit_record in log mode and returns what it wrote on standard error.
class EmitAuditRecord : public testing::Test {
 protected:
  // log_enabled is a global. It is saved and switched on here, and TearDown puts it back so other
  // tests see their original value.
  void SetUp() override {
    saved_log_ = log_enabled;
    log_enabled = 1;
  }
  void TearDown() override { log_enabled = saved_log_; }

  // Captures standard error around one emit_audit_record call. With a null connection, a local
  // empty record is passed so the call still gets a reference. The status is set on the record
  // before emitting.
  static std::string emit(client_conn* c, const char* response, long status) {
    testing::internal::CaptureStderr();
    audit_record none;
    audit_record& a = c != nullptr ? c->audit : none;
    a.status = status;
    emit_audit_record(c, a, response);
    return testing::internal::GetCapturedStderr();
  }

  /// Checks the variable parts of `line` and returns it with the timestamp replaced by "T" and
  /// the latency by "L". Fails the test when their shape is wrong.
  static std::string normalise(const std::string& line, std::int64_t* latency) {
    const std::string head = "{ \"timestamp\": \"";
    EXPECT_EQ(line.compare(0, head.size(), head), 0) << line;
    // The timestamp is always 24 characters, the same layout format_timestamp writes.
    const std::string stamp = line.substr(head.size(), 24);
    EXPECT_EQ(line.substr(head.size() + 24, 1), "\"") << line;
    for (std::size_t i = 0; i < stamp.size(); ++i) {
      // Indexes the pattern literal: each '0' position accepts any digit, and every other position
      // must match exactly.
      const char want = "0000-00-00T00:00:00.000Z"[i];
      if (want == '0') {
        EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(stamp[i]))) << stamp;
      } else {
        EXPECT_EQ(stamp[i], want) << stamp;
      }
    }
    // Replaces the timestamp with "T", so lines from different runs compare equal.
    std::string out = line.substr(0, head.size()) + "T" + line.substr(head.size() + 24);
    const std::string key = "\"latency_ms\": ";
    const std::size_t at = out.find(key);
    EXPECT_NE(at, std::string::npos) << line;
    // Returns early so stoll is never given text that is not a number; the EXPECT above has
    // already failed.
    if (at == std::string::npos) return out;
    std::size_t end = at + key.size();
    // Allows a leading minus, since latency_ms can be negative when the clock steps back.
    if (end < out.size() && out[end] == '-') ++end;
    while (end < out.size() && std::isdigit(static_cast<unsigned char>(out[end]))) ++end;
    *latency = std::stoll(out.substr(at + key.size(), end - at - key.size()));
    return out.substr(0, at + key.size()) + "L" + out.substr(end);
  }

 private:
  int saved_log_ = 0;
};

// started_at is set two seconds back, so the latency read from the line must be at least 2000 ms.
// The expected text shows '/' written as "\/", quotes, backslashes and line feeds escaped, and
// bytes above 127 passed through unchanged.
TEST_F(EmitAuditRecord, WritesEveryMemberInOrderOnOneLine) {
  client_conn c;
  c.audit.request_id = copy_text("00010203-0405-4607-8809-0a0b0c0d0e0f");
  c.user_name = copy_text("ana");
  c.audit.provider = "openrouter";
  c.audit.model = copy_bytes("meta/llama-3");
  c.audit.prompt = copy_bytes("line one\nsay \"hi\"");
  c.audit.usage = parse(R"({"token_in":12,"token_out":30})");
  gettimeofday(&c.audit.started_at, nullptr);
  c.audit.started_at.tv_sec -= 2;  // two seconds ago

  std::int64_t latency = -1;
  const std::string line =
      normalise(emit(&c, "Provider Error: slow down, café a\\b", 429), &latency);
  // Slashes, quotes, backslashes and line feeds escaped; bytes above 127 passed through.
  EXPECT_EQ(line, R"({ "timestamp": "T", "request_id": "00010203-0405-4607-8809-0a0b0c0d0e0f", )"
                  R"("user": "ana", "provider": "openrouter", "model": "meta\/llama-3", )"
                  R"("prompt": "line one\nsay \"hi\"", )"
                  R"("response": "Provider Error: slow down, café a\\b", "status_code": 429, )"
                  R"("latency_ms": L, "usage": { "token_in": 12, "token_out": 30 } })"
                  "\n");
  EXPECT_GE(latency, 2000);
  EXPECT_LT(latency, 60000);
  // After the record is written, the connection's usage pointer is null.
  EXPECT_EQ(c.audit.usage, nullptr);  // the record took it
}

// A null model or response, or a missing user name, leaves its member out. An empty one is written
// as "". The user member comes from c.user_name and not from the audit record.
TEST_F(EmitAuditRecord, LeavesOutAbsentMembers) {
  struct row {
    const char* what;
    bool user;
    const char* model;  // null: absent
    bool prompt;        // an empty prompt, as from "messages": []
    const char* response;
    long status;
    const char* expected;
  };
  const row rows[] = {
      {"nothing captured", false, nullptr, false, nullptr, 0,
       R"({ "timestamp": "T", "provider": "zarnu", "status_code": 0, "latency_ms": L })"},
      {"no user", false, "m", false, "Provider error: Could not resolve host: x.invalid", 0,
       R"({ "timestamp": "T", "provider": "zarnu", "model": "m", )"
       R"("response": "Provider error: Could not resolve host: x.invalid", "status_code": 0, )"
       R"("latency_ms": L })"},
      {"user, empty model, prompt and response", true, "", true, "", 500,
       R"({ "timestamp": "T", "user": "bo", "provider": "zarnu", "model": "", "prompt": "", )"
       R"("response": "", )"
       R"("status_code": 500, "latency_ms": L })"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    client_conn c;
    c.audit.provider = "zarnu";
    if (r.user) c.user_name = copy_text("bo");
    if (r.model != nullptr) c.audit.model = copy_bytes(r.model);
    if (r.prompt) c.audit.prompt = copy_bytes("");
    gettimeofday(&c.audit.started_at, nullptr);
    std::int64_t latency = -1;
    const std::string line = normalise(emit(&c, r.response, r.status), &latency);
    EXPECT_EQ(line, std::string(r.expected) + "\n");
    EXPECT_GE(latency, 0);
    EXPECT_LT(latency, 60000);
  }
}

// Writes nothing for a null connection even in log mode. With logging off it writes nothing, and
// the usage stays with the connection.
TEST_F(EmitAuditRecord, WritesNothingOutsideLogModeOrWithoutAConnection) {
  client_conn c;
  c.audit.usage = parse(R"({"token_in":1,"token_out":2})");
  EXPECT_EQ(emit(nullptr, "x", 200), "");
  // Switched off only for the second call; TearDown restores the saved value.
  log_enabled = 0;
  EXPECT_EQ(emit(&c, "x", 200), "");
  EXPECT_NE(c.audit.usage, nullptr);  // not taken when no record is written
}

}  // namespace
