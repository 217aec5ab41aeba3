// Unit tests of the streaming parts of the HTTP door: the event-stream reader, the summary of
// an OpenAI-style stream and the Anthropic translation, each fed in every way a network cuts.
#include "http/stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <new>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "alloc_failure.h"

namespace {

// The ways a network cuts a stream: whole, in random pieces (empty ones included; fixed seeds)
// and one byte at a time.
struct split_way {
  const char* name;
  unsigned seed;  // 0: whole; 1: one byte at a time; other: random pieces
};
// Seeds 7 and 42 feed std::mt19937, so with the same standard library every run cuts at the same
// places and a failure can be replayed.
constexpr split_way split_ways[] = {
    {"whole", 0}, {"random pieces, seed 7", 7}, {"random pieces, seed 42", 42}, {"bytes", 1}};

// Calls feed(piece) for each piece of `input`, cut as `way` says.
template <class F>
void feed_cut(std::string_view input, const split_way& way, F feed) {
  // Seed 0 hands over the whole input in one call, even when it is empty; the loop below would
  // make no call at all for an empty input.
  if (way.seed == 0) {
    feed(input);
    return;
  }
  std::mt19937 rng(way.seed);
  // Pieces are 0 to 23 bytes long. A draw of 0 feeds an empty piece and leaves i where it is, so
  // the loop draws again; the cases then check that an empty feed changes nothing.
  std::uniform_int_distribution<std::size_t> size(0, 23);
  for (std::size_t i = 0; i < input.size();) {
    // The piece is clamped to what is left: with 5 bytes left and a draw of 17, the last piece is
    // 5 bytes. For seed 1 the generator is built but never drawn.
    const std::size_t n = std::min(way.seed == 1 ? 1 : size(rng), input.size() - i);
    feed(input.substr(i, n));
    i += n;
  }
}

using event_list = std::vector<std::pair<std::string, std::string>>;

// One event-stream case: the input, the (type, data) pairs expected in order, and the bytes the
// reader should still hold after the last piece.
struct sse_case {
  const char* name;
  std::string input;
  event_list want;
  std::size_t pending = 0;  // bytes of the unfinished line and event at the end
};

// Reads each case's input cut in every way: the same events and the same bytes held at the end,
// and never more held than the limit.
void expect_events(const std::vector<sse_case>& cases) {
  for (const sse_case& tc : cases) {
    SCOPED_TRACE(tc.name);
    for (const split_way& way : split_ways) {
      SCOPED_TRACE(way.name);
      // Each cut gets a fresh reader, so nothing held from one cut can leak into the next.
      sse_reader reader;
      std::vector<sse_reader::event> events;
      feed_cut(tc.input, way, [&](std::string_view piece) {
        // feed must return true on every piece, even while an oversized event is being dropped.
        // Events from all calls are appended to the same vector.
        EXPECT_TRUE(reader.feed(piece, events));
        // This is checked after each piece, not only at the end, so a reader that buffered an
        // over-long line until its end would fail here.
        EXPECT_LE(reader.pending(), sse_reader::max_event_bytes);
      });
      event_list got;
      // The events are flattened to pairs so that a mismatch prints both lists.
      for (const auto& e : events) got.emplace_back(e.type, e.data);
      EXPECT_EQ(got, tc.want);
      // The held byte count must not depend on where the cuts fell.
      EXPECT_EQ(reader.pending(), tc.pending);
    }
  }
}

// In the mixed case, each line end is followed by a different blank line. LF then CR dispatches 1,
// CRLF then LF dispatches 2, and CR then CRLF dispatches 3.
TEST(SseReader, ReadsTheEventStreamFormatTheSameInAnySplit) {
  // In the unfinished case the reader holds 1 + 7 bytes: the data "2" of the event already begun,
  // plus the seven bytes of "data: 3", which has no line end yet. In the last case, cut after
  // "data: 1\r", the reader must remember that CR so the "\n" that starts the next piece completes
  // the same line end rather than making a blank line; only the final CR dispatches.
  expect_events({
      {"LF", "event: a\ndata: 1\n\ndata: 2\n\n", {{"a", "1"}, {"message", "2"}}},
      {"CRLF", "event: a\r\ndata: 1\r\n\r\ndata: 2\r\n\r\n", {{"a", "1"}, {"message", "2"}}},
      {"CR", "event: a\rdata: 1\r\rdata: 2\r\r", {{"a", "1"}, {"message", "2"}}},
      // LF then CR is two line ends; CR then LF is one.
      {"mixed line ends",
       "data: 1\n\rdata: 2\r\n\ndata: 3\r\r\n",
       {{"message", "1"}, {"message", "2"}, {"message", "3"}}},
      {"comments and other fields are skipped",
       ": keep-alive\nid: 7\nretry: 10\nfoo: bar\ndata: v\n:data: no\n\n",
       {{"message", "v"}}},
      {"data lines are joined with LF; one space after the colon is dropped",
       "data: a\ndata:\ndata:  b\ndata\ndata:c\n\n",
       {{"message", "a\n\n b\n\nc"}}},
      {"field names are exact", "Data: x\ndata : y\nevent\ndata: a: b\n\n", {{"message", "a: b"}}},
      {"an event without data is dropped, its type with it",
       "event: lonely\n\ndata: 1\n\nevent: x\nevent: y\ndata: 2\n\n",
       {{"message", "1"}, {"y", "2"}}},
      {"an empty data line is an event", "data:\n\n", {{"message", ""}}},
      {"blank lines alone dispatch nothing", "\n\r\n\r\n", {}},
      {"bytes are passed as they are",
       std::string("data: \0\xff\xc3\xa9\n\n", 12),
       {{"message", std::string("\0\xff\xc3\xa9", 4)}}},
      {"an unfinished event is held", "data: 1\n\ndata: 2\ndata: 3", {{"message", "1"}}, 1 + 7},
      {"an unfinished CRLF is not a blank line", "data: 1\r\n\r", {{"message", "1"}}},
  });
}

// Each case ends with a "next" event that must still be read, so a drop that lost the reader's
// place in the stream would show.
TEST(SseReader, DropsAnEventTooLargeWholeAndReadsOn) {
  constexpr std::size_t max = sse_reader::max_event_bytes;
  // With "data: " in front, the line of big is max + 6 bytes, past the limit on its own.
  const std::string big(max, 'a');
  // Here the limit is passed by the data joined from two lines plus their LF, not by either line
  // alone.
  const std::string half(max / 2, 'h');
  // In the exact-limit case "data:" has no space, so the line is 5 + (max - 5) = max bytes, and
  // all max - 5 bytes of b are the data.
  expect_events({
      // Its other lines are not taken for a new event, even where the long line ends at once.
      {"one line too long",
       "data: " + big + "\ndata: tail\n\ndata: next\n\n",
       {{"message", "next"}}},
      {"data lines adding up to too much",
       "data: " + half + "\ndata: " + half + "\r\n\r\ndata: next\r\n\r\n",
       {{"message", "next"}}},
      {"a comment line too long", ":" + big + "\rdata: x\r\rdata: next\r\r", {{"message", "next"}}},
      {"a line of exactly the limit is kept",
       "data:" + std::string(max - 5, 'b') + "\n\n",
       {{"message", std::string(max - 5, 'b')}}},
      {"an unfinished line too long is not held", "data: 1\n\ndata: " + big, {{"message", "1"}}},
  });
}

// Compares field by field, so a failure names the field that differs.
void expect_summary(const stream_summary& got, const stream_summary& want) {
  EXPECT_EQ(got.text, want.text);
  EXPECT_EQ(got.has_usage, want.has_usage);
  EXPECT_EQ(got.prompt_tokens, want.prompt_tokens);
  EXPECT_EQ(got.completion_tokens, want.completion_tokens);
  EXPECT_EQ(got.first_text_seen, want.first_text_seen);
  EXPECT_EQ(got.error_seen, want.error_seen);
  EXPECT_EQ(got.done_seen, want.done_seen);
}

// The arguments follow the field order: text, has_usage, the two token counts, then the three seen
// flags.
stream_summary summary_of(const char* text, bool has_usage, std::int64_t prompt,
                          std::int64_t completion, bool first_text, bool error, bool done) {
  stream_summary s;
  s.text = text;
  s.has_usage = has_usage;
  s.prompt_tokens = prompt;
  s.completion_tokens = completion;
  s.first_text_seen = first_text;
  s.error_seen = error;
  s.done_seen = done;
  return s;
}

// A stream as OpenAI sends it: the role first, text deltas, the finish, the usage, [DONE].
const std::string openai_stream =
    R"(data: {"id":"c1","object":"chat.completion.chunk","choices":[{"index":0,"delta":{"role":"assistant","content":""},"finish_reason":null}]}

data: {"id":"c1","object":"chat.completion.chunk","choices":[{"index":0,"delta":{"content":"Hel"},"finish_reason":null}]}

data: {"id":"c1","object":"chat.completion.chunk","choices":[{"index":0,"delta":{"content":"lo"},"finish_reason":null}]}

data: {"id":"c1","object":"chat.completion.chunk","choices":[{"index":0,"delta":{},"finish_reason":"stop"}]}

data: {"id":"c1","object":"chat.completion.chunk","choices":[],"usage":{"prompt_tokens":12,"completion_tokens":3,"total_tokens":15}}

data: [DONE]

)";

TEST(OpenaiStreamReader, SummarisesTheStreamTheSameInAnySplit) {
  // The malformed case shows several rules. Text in a second element of choices is not taken. A
  // null error field is no error. A non-array choices or a null usage leaves usage unset. A
  // non-string or null content adds nothing.
  struct {
    const char* name;
    std::string input;
    stream_summary want;
    std::string first_text_end;  // ends where the event with the first text ends; "": none
  } cases[] = {
      {"a whole answer", openai_stream, summary_of("Hello", true, 12, 3, true, false, true),
       R"("Hel"},"finish_reason":null}]})"
       "\n\n"},
      {"malformed events are ignored",
       "data: {\"choices\":[{\"delta\":{\"content\":\"lost\"}}]\n\n"  // bad JSON
       "data: [1,2]\n\n"
       "event: chunk\n\n"  // no data
       ": keep-alive\n\n"
       "data: {\"choices\":[]}\n\n"
       "data: {\"choices\":\"no\",\"usage\":null}\n\n"
       "data: {\"choices\":[{\"delta\":{\"content\":null}}]}\n\n"
       "data: {\"choices\":[{\"delta\":{\"content\":5}},{\"delta\":{\"content\":\"2nd\"}}]}\n\n"
       "data: {\"choices\":[{\"delta\":{\"content\":\"ok\"}}],\"error\":null}\n\n",
       summary_of("ok", false, 0, 0, true, false, false),
       R"("ok"}}],"error":null})"
       "\n\n"},
      {"an error event",
       "data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\n\n"
       "data: {\"error\":{\"message\":\"overloaded\",\"type\":\"server_error\"}}\n\n",
       summary_of("a", false, 0, 0, true, true, false), "\"a\"}}]}\n\n"},
      {"data over several lines, CRLF",
       "data: {\"choices\":\r\ndata: [{\"delta\":{\"content\":\"a\\nb\"}}],\r\n"
       "data: \"usage\":{\"completion_tokens\":4}}\r\n\r\ndata: [DONE]\r\n\r\n",
       summary_of("a\nb", true, 0, 4, true, false, true), "\"completion_tokens\":4}}\r\n\r"},
      {"no text at all", "data: {\"choices\":[{\"delta\":{\"role\":\"assistant\"}}]}\n\n",
       summary_of("", false, 0, 0, false, false, false), ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // This is the offset just past the marker in the input, or 0 when no text is expected. In the
    // CRLF case the marker stops at the blank line's CR, so the text must be reported as soon as
    // that CR arrives, without waiting for the LF.
    const std::size_t first_text_at =
        tc.first_text_end.empty() ? 0 : tc.input.find(tc.first_text_end) + tc.first_text_end.size();
    for (const split_way& way : split_ways) {
      SCOPED_TRACE(way.name);
      // Each cut gets a fresh reader and fresh counters.
      openai_stream_reader reader;
      std::size_t fed = 0;
      int firsts = 0;
      feed_cut(tc.input, way, [&](std::string_view p) {
        // feed returns true only on the call where the first text appears; the empty content of
        // the role chunk does not count.
        if (reader.feed(p)) {
          ++firsts;
          // The piece that reports the text must hold the marker's last byte. With one byte per
          // piece, that is the byte at first_text_at - 1.
          EXPECT_LT(fed, first_text_at);
          EXPECT_GE(fed + p.size(), first_text_at);
        }
        fed += p.size();
      });
      // There must be exactly one report when text comes and none when it never does.
      EXPECT_EQ(firsts, tc.first_text_end.empty() ? 0 : 1);
      expect_summary(reader.summary(), tc.want);
    }
  }
}

// An Anthropic messages stream as the API sends it, and its pieces for the variations below.
const std::string anthropic_start =
    "event: message_start\n"
    R"(data: {"type":"message_start","message":{"id":"msg_01Ab","type":"message","role":"assistant","content":[],"model":"claude-opus-4-5","stop_reason":null,"stop_sequence":null,"usage":{"input_tokens":25,"output_tokens":1}}})"
    "\n\n"
    "event: content_block_start\n"
    R"(data: {"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})"
    "\n\n"
    "event: ping\n"
    R"(data: {"type": "ping"})"
    "\n\n"
    "event: content_block_delta\n"
    R"(data: {"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Hello"}})"
    "\n\n";
// The text holds escaped quotes, a slash, a non-ASCII letter and an escaped LF. world_chunk
// carries the same escapes, so the text must be decoded and written again byte for byte.
const std::string anthropic_second_delta =
    "event: content_block_delta\n"
    R"(data: {"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":", \"wörld\"/\n"}})"
    "\n\n";
// The output_tokens of 15 in message_delta become completion_tokens; the input_tokens of 25 in
// message_start become prompt_tokens.
const std::string anthropic_end =
    "event: content_block_stop\n"
    R"(data: {"type":"content_block_stop","index":0})"
    "\n\n"
    "event: message_delta\n"
    R"(data: {"type":"message_delta","delta":{"stop_reason":"end_turn","stop_sequence":null},"usage":{"output_tokens":15}})"
    "\n\n"
    "event: message_stop\n"
    R"(data: {"type":"message_stop"})"
    "\n\n";
const std::string anthropic_stream = anthropic_start + anthropic_second_delta + anthropic_end;

// This value is handed to each translator and written as "created". The case without message_start
// also expects it in the id "chatcmpl-1700000000".
constexpr long created = 1700000000;

// The OpenAI chunk event of message `id` with one choice.
std::string chunk(std::string_view delta, std::string_view finish = "null",
                  std::string_view id = "msg_01Ab", std::string_view model = "claude-opus-4-5") {
  // Keys come in a fixed order, and delta and finish are spliced in as raw JSON. Callers therefore
  // quote a finish reason themselves, as "\"stop\""; the default "null" is JSON null.
  return std::string(R"(data: {"id":")") +=
         std::string(id) + R"(","object":"chat.completion.chunk","created":1700000000,"model":")" +
         std::string(model) + R"(","choices":[{"index":0,"delta":)" + std::string(delta) +
         R"(,"finish_reason":)" + std::string(finish) + "}]}\n\n";
}
const std::string role_chunk = chunk(R"({"role":"assistant","content":""})");
const std::string hello_chunk = chunk(R"({"content":"Hello"})");
const std::string world_chunk = chunk(R"({"content":", \"wörld\"/\n"})");
const std::string stop_chunk = chunk("{}", R"("stop")");
// total_tokens is 25 + 15 = 40.
const std::string usage_chunk =
    R"(data: {"id":"msg_01Ab","object":"chat.completion.chunk","created":1700000000,"model":"claude-opus-4-5","choices":[],"usage":{"prompt_tokens":25,"completion_tokens":15,"total_tokens":40}})"
    "\n\n";
const std::string done = "data: [DONE]\n\n";
// The translation of anthropic_stream with usage, and what the translator gathers from it.
const std::string translated_answer =
    role_chunk + hello_chunk + world_chunk + stop_chunk + usage_chunk + done;
// The same summary is expected whether or not the usage chunk is written out.
const stream_summary answer_summary{"Hello, \"wörld\"/\n", true, 25, 15, true, false, true};

struct translated {
  std::string out;
  stream_summary summary;
};

// Feeds the translator `input` cut as `way` says, then ends the stream twice and feeds once
// more: what comes after the end must add nothing.
translated translate(std::string_view input, const split_way& way, bool include_usage,
                     std::string_view model = "default-model") {
  anthropic_stream_translator t(model, created, include_usage);
  translated r;
  feed_cut(input, way, [&](std::string_view p) { t.feed(p, r.out); });
  t.finish(r.out);
  // This is the size after the first finish. The second finish, and a whole fresh stream fed
  // afterwards, must both leave it unchanged.
  const std::size_t ended = r.out.size();
  t.finish(r.out);
  t.feed(anthropic_stream, r.out);
  EXPECT_EQ(r.out.size(), ended) << "output after the end";
  r.summary = t.summary();
  return r;
}

TEST(AnthropicStreamTranslator, WritesOpenAIChunksByteExactlyInAnySplit) {
  // The usage chunk appears only with include_usage, yet the summary is the same either way. In
  // the malformed case, the second message_start changes neither the id, the model nor the prompt
  // tokens, and an empty text delta writes no chunk. After the provider's error nothing more is
  // translated, so completion tokens stay 0. A cut-short or empty stream gets the "ended early"
  // error from finish; the empty one has no role chunk before it.
  struct {
    const char* name;
    std::string input;
    bool include_usage;
    std::string want;
    stream_summary summary;
  } cases[] = {
      {"a whole answer", anthropic_stream, false,
       role_chunk + hello_chunk + world_chunk + stop_chunk + done, answer_summary},
      {"a whole answer with usage", anthropic_stream, true, translated_answer, answer_summary},
      {"malformed and other events are skipped",
       anthropic_start +
           "event: content_block_delta\n"
           "data: {\"type\":\"content_block_delta\",\"delta\":{\"type\":\"text_delta\",\"text\":"
           "\"lost\"}\n\n"                   // bad JSON
           "event: content_block_delta\n\n"  // no data
           "event: surprise\ndata: {\"type\":\"surprise\",\"delta\":{\"type\":\"text_delta\","
           "\"text\":\"no\"}}\n\n"  // unknown type
           "data: not json\n\n"
           "event: content_block_delta\ndata: {\"delta\":{\"type\":\"input_json_delta\","
           "\"partial_json\":\"{}\"}}\n\n"
           "event: content_block_delta\ndata: {\"delta\":{\"type\":\"thinking_delta\","
           "\"thinking\":\"hm\"}}\n\n"
           "event: content_block_delta\ndata: {\"delta\":{\"type\":\"text_delta\",\"text\":7}}\n\n"
           ": a comment\n\n"
           "event: message_start\ndata: {\"message\":{\"id\":\"msg_2\",\"model\":\"other\","
           "\"usage\":{\"input_tokens\":1}}}\n\n"  // a second one
           "event: content_block_delta\n"
           "data: {\"type\":\"content_block_delta\",\"delta\":{\"type\":\"text_delta\",\"text\":"
           "\"\"}}\n\n" +  // no text
           anthropic_second_delta +
           anthropic_end,
       true, translated_answer, answer_summary},
      {"an error in the middle ends the stream",
       anthropic_start +
           "event: error\n"
           R"(data: {"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})"
           "\n\n" +
           anthropic_second_delta + anthropic_end,
       true,
       role_chunk + hello_chunk +
           R"(data: {"error":{"message":"Overloaded","type":"overloaded_error","param":null,"code":null}})"
           "\n\n" +
           done,
       {"Hello", true, 25, 0, true, true, false}},
      {"a stream cut short",
       anthropic_start + anthropic_second_delta.substr(0, 30),
       true,
       role_chunk + hello_chunk +
           R"(data: {"error":{"message":"the provider's stream ended early","type":"api_error","param":null,"code":null}})"
           "\n\n" +
           done,
       {"Hello", true, 25, 0, true, true, false}},
      {"nothing at all",
       "",
       false,
       R"(data: {"error":{"message":"the provider's stream ended early","type":"api_error","param":null,"code":null}})"
       "\n\n" +
           done,
       {"", false, 0, 0, false, true, false}},
      // Without message_start: a stable id, the model asked for, and the role still first.
      // Without event lines the data's "type" names the event.
      {"no message_start, no event lines, CRLF",
       "data: {\"type\":\"content_block_delta\",\"delta\":{\"type\":\"text_delta\",\"text\":"
       "\"x\"}}\r\n\r\n"
       "data: {\"type\":\"message_delta\",\"delta\":{\"stop_reason\":\"max_tokens\"},"
       "\"usage\":{\"output_tokens\":9}}\r\n\r\n"
       "data: {\"type\":\"message_stop\"}\r\n\r\n",
       true,
       chunk(R"({"role":"assistant","content":""})", "null", "chatcmpl-1700000000",
             "default-model") +
           chunk(R"({"content":"x"})", "null", "chatcmpl-1700000000", "default-model") +
           chunk("{}", R"("length")", "chatcmpl-1700000000", "default-model") +
           R"(data: {"id":"chatcmpl-1700000000","object":"chat.completion.chunk","created":1700000000,"model":"default-model","choices":[],"usage":{"prompt_tokens":0,"completion_tokens":9,"total_tokens":9}})"
           "\n\n" +
           done,
       {"x", true, 0, 9, true, false, true}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    for (const split_way& way : split_ways) {
      SCOPED_TRACE(way.name);
      // translate passes the model "default-model", which the last case expects where no
      // message_start names one, along with max_tokens mapped to "length".
      const translated r = translate(tc.input, way, tc.include_usage);
      EXPECT_EQ(r.out, tc.want);
      expect_summary(r.summary, tc.summary);
    }
  }
}

// A transfer that breaks off ends the translation with one error event and [DONE], and adds
// nothing once the stream has ended (message_stop, or an error event of the provider).
// A Messages stream passed through: the text of text deltas only, the input tokens of
// message_start and the output tokens of the last message_delta (totals, not increments).
TEST(MessagesStreamReader, SummarisesTheStreamTheSameInAnySplit) {
  // Builds one event with an event line and a single data line.
  auto event = [](std::string_view type, std::string_view data) {
    return "event: " + std::string(type) + "\ndata: " + std::string(data) + "\n\n";
  };
  // The cache_read_input_tokens of 90 must not be added to the 7 input tokens.
  const std::string start = event(
      "message_start",
      R"({"type":"message_start","message":{"usage":{"input_tokens":7,"cache_read_input_tokens":90,"output_tokens":1}}})");
  const std::string text = event(
      "content_block_delta",
      R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Hi"}})");
  // Thinking and tool-input deltas add no text and do not count as first text.
  const std::string other_deltas =
      event(
          "content_block_delta",
          R"({"type":"content_block_delta","index":0,"delta":{"type":"thinking_delta","thinking":"hm"}})") +
      event(
          "content_block_delta",
          R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"{}"}})");
  // A message_delta with a given output count. The case with delta(4) then delta(9) expects 9, not
  // 13.
  auto delta = [&](int output) {
    return event("message_delta", R"({"type":"message_delta","delta":{"stop_reason":"end_turn"},)"
                                  R"("usage":{"output_tokens":)" +
                                      std::to_string(output) + "}}");
  };
  const std::string stop = event("message_stop", R"({"type":"message_stop"})");
  const struct {
    const char* name;
    std::string input;
    stream_summary want;
  } cases[] = {
      {"the API's own stream", anthropic_stream,
       summary_of("Hello, \"wörld\"/\n", true, 25, 15, true, false, true)},
      {"cache reads are not input; the last message_delta's count is the total",
       start + other_deltas + text + delta(4) + delta(9) + stop,
       summary_of("Hi", true, 7, 9, true, false, true)},
      {"events without an event line are typed by their data; bad JSON is skipped",
       R"(data: {"type":"content_block_delta","delta":{"type":"text_delta","text":"a"}})"
       "\n\ndata: {not json\n\n" +
           text,
       summary_of("aHi", false, 0, 0, true, false, false)},
      {"an error event, and no message_stop",
       start + text + event("error", R"({"type":"error","error":{"message":"overloaded"}})"),
       summary_of("Hi", true, 7, 0, true, true, false)},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    for (const split_way& way : split_ways) {
      SCOPED_TRACE(way.name);
      messages_stream_reader reader;
      int firsts = 0;
      // Counts the calls that report first text; there must be at most one, whatever the cut.
      feed_cut(tc.input, way, [&](std::string_view p) { firsts += reader.feed(p) ? 1 : 0; });
      EXPECT_EQ(firsts, tc.want.first_text_seen ? 1 : 0);
      expect_summary(reader.summary(), tc.want);
    }
  }
  // Built with false, the reader keeps no text but still notes that text came.
  messages_stream_reader quiet(false);
  quiet.feed(anthropic_stream);
  EXPECT_EQ(quiet.summary().text, "");
  EXPECT_TRUE(quiet.summary().first_text_seen);
}

TEST(AnthropicStreamTranslator, ABreakAddsOneClosingPairOnlyBeforeTheEnd) {
  const std::string error_event =
      "event: error\n"
      R"(data: {"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})"
      "\n\n";
  const std::string broke =
      R"(data: {"error":{"message":"connection reset","type":"api_error","param":null,"code":null}})"
      "\n\n" +
      done;
  struct {
    const char* name;
    std::string input;
    std::string want_tail;  // after the chunks of the input
  } cases[] = {
      {"in the middle", anthropic_start + "event: content_blo", broke},
      {"after message_stop", anthropic_stream, done},
      {"after the provider's error event", anthropic_start + error_event,
       R"(data: {"error":{"message":"Overloaded","type":"overloaded_error","param":null,"code":null}})"
       "\n\n" +
           done},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A translator without usage, for model "m".
    anthropic_stream_translator t("m", created, false);
    std::string out;
    // The whole input goes in one piece, then two breaks and a finish follow; only the first break
    // may write anything.
    t.feed(tc.input, out);
    t.break_off("connection reset", out);
    t.break_off("again", out);
    t.finish(out);
    // In the middle of a stream, the tail is the error with the break's message, then [DONE].
    // After message_stop or the provider's error the stream has already ended, so the tail is what
    // that end wrote.
    EXPECT_TRUE(std::string_view(out).ends_with(tc.want_tail)) << out;
    // The first [DONE] found must be the last bytes of out, so there is exactly one.
    EXPECT_EQ(out.find(done), out.size() - done.size()) << "more than one [DONE]: " << out;
  }
}

TEST(AnthropicStreamTranslator, MapsStopReasonsToFinishReasons) {
  struct {
    const char* stop_reason;
    const char* finish_reason;
  } cases[] = {
      {"end_turn", "stop"},       {"stop_sequence", "stop"},
      {"max_tokens", "length"},   {"model_context_window_exceeded", "length"},
      {"tool_use", "tool_calls"}, {"refusal", "content_filter"},
      {"pause_turn", "stop"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.stop_reason);
    // There is no usage in message_delta, and message_stop has empty data: the event line alone
    // names each event.
    const std::string input = anthropic_start +
                              "event: message_delta\ndata: {\"delta\":{\"stop_reason\":\"" +
                              tc.stop_reason + "\"}}\n\nevent: message_stop\ndata: {}\n\n";
    // One cut is enough here, since splitting is covered by the tests above.
    const translated r = translate(input, split_ways[0], false);
    // anthropic_start holds only the "Hello" delta, so the chunks are the role, Hello, the finish
    // and [DONE].
    EXPECT_EQ(r.out, role_chunk + hello_chunk +
                         chunk("{}", std::string("\"") + tc.finish_reason + "\"") + done);
  }
}

TEST(StreamErrorEvents, WriteOpenAIsErrorObjectThenDone) {
  struct {
    const char* name;
    std::string message;
    std::string type;
    std::string want;
  } cases[] = {
      {"plain", "boom", "api_error",
       R"(data: {"error":{"message":"boom","type":"api_error","param":null,"code":null}})"
       "\n\ndata: [DONE]\n\n"},
      {"escaped as JSON, slash and UTF-8 as they are", std::string("a \"q\"/\\\n\t\x01\0 é", 14),
       "server_error",
       R"(data: {"error":{"message":"a \"q\"/\\\n\t\u0001\u0000 é","type":"server_error","param":null,"code":null}})"
       "\n\ndata: [DONE]\n\n"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(stream_error_events(tc.message, tc.type), tc.want);
  }
}

// Memory running out at any allocation, once or from there on: nothing may throw. The
// translator's output is whole events of the full answer, then (unless even they could not be
// made) the error event and [DONE]; the reader marks its summary.
TEST(StreamMemory, RunningOutAnywhereEndsTheStreamCleanly) {
  // full is the translation with usage, matching the translator built with include_usage true
  // below.
  const std::string& full = translated_answer;
  const std::string oom_events =
      R"(data: {"error":{"message":"the daemon ran out of memory","type":"api_error","param":null,"code":null}})"
      "\n\n" +
      done;
  // Fails an allocation as set up, runs `f`, and tells whether one failed; nothing may throw.
  auto with_failure = [](long n, bool persistent, auto f) {
    // These are set before f runs, and countdown goes back to 0 right after it, before any EXPECT
    // runs.
    alloc_failure::countdown = n;
    alloc_failure::persistent = persistent;
    alloc_failure::injected = false;
    bool threw = false;
    // Any exception is caught and reported as a failed expectation, so one bad n does not end the
    // loop.
    try {
      f();
    } catch (...) {
      threw = true;
    }
    alloc_failure::countdown = 0;
    EXPECT_FALSE(threw);
    // Reports whether a failure was injected while f ran.
    return alloc_failure::injected;
  };
  // The first pass fails a single allocation at n; the second fails every allocation from n on.
  for (const bool persistent : {false, true}) {
    // n grows until neither run hits a failure, that is, until n is past every allocation both
    // runs make.
    for (long n = 1;; ++n) {
      SCOPED_TRACE((persistent ? "from allocation " : "allocation ") + std::to_string(n));
      std::string out;
      bool translator_error = false;
      const bool failed_in_translator = with_failure(n, persistent, [&] {
        anthropic_stream_translator t("m", created, true);
        // The input is fed byte by byte, so the translator allocates across many calls and a
        // failure can land mid-event.
        feed_cut(anthropic_stream, split_ways[1], [&](std::string_view p) { t.feed(p, out); });
        t.finish(out);
        translator_error = t.summary().error_seen;
      });
      bool reader_error = false;
      const bool failed_in_reader = with_failure(n, persistent, [&] {
        openai_stream_reader reader;
        feed_cut(openai_stream, split_ways[1], [&](std::string_view p) { reader.feed(p); });
        reader_error = reader.summary().error_seen;
      });
      // The reader's summary must show an error exactly when an allocation failed inside it.
      EXPECT_EQ(reader_error, failed_in_reader);
      // With no failure in the translator, out must be the full answer with no error. The loop
      // ends only once the reader, too, ran without a failure.
      if (!failed_in_translator) {
        EXPECT_EQ(out, full);
        EXPECT_FALSE(translator_error);
        if (!failed_in_reader) break;
        continue;
      }
      EXPECT_TRUE(translator_error);
      std::string_view head = out;
      // The out-of-memory pair is stripped. It may be missing only when failures persist, since
      // writing it needs memory too.
      if (head.ends_with(oom_events)) {
        head.remove_suffix(oom_events.size());
      } else {
        EXPECT_TRUE(persistent) << "no error events after a single failure: " << out;
      }
      // What remains must be a prefix of the full answer that ends on an event boundary: the next
      // byte of full starts a "data:" line.
      EXPECT_TRUE(full.starts_with(head) && (head.empty() || full[head.size()] == 'd'))
          << "not whole events of the answer: " << out;
    }
  }
}

}  // namespace
