// Unit tests of the audit's reading of pass-through answers and requests: the token counts and
// plain text of each API's whole answers and event streams, in any split of the bytes, and
// the prompt text of each API's requests.
#include "audit/answer_usage.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "alloc_failure.h"
#include "test_support.h"

namespace {

using test_support::feed_cut;
using test_support::parse;
using test_support::split_seeds;
using test_support::text_of;

// "event: TYPE\ndata: DATA\n\n", or only the data line for an empty type.
std::string event(std::string_view type, std::string_view data) {
  // Without a type, only the data line is written, so each stream shape can also be tested without
  // "event:" lines; the empty line ends the event. For example, event("", "[DONE]") gives "data:
  // [DONE]\n\n".
  std::string e;
  if (!type.empty()) e.append("event: ").append(type).append("\n");
  return e.append("data: ").append(data).append("\n\n");
}

// Each case gives one complete answer body of one API kind, and the expected prompt tokens, answer
// tokens and plain text. A count of -1 means the reader found no usable count.
TEST(AnswerUsage, ReadsEachWholeAnswerShape) {
  struct {
    const char* name;
    api_kind kind;
    const char* body;
    // For Messages, token_in() adds the cache reads and writes to input_tokens: 14 + 100 + 20
    // gives the 134 of the first Messages case.
    std::int64_t in, out;  // token_in() and output_tokens
    const char* text;
  } cases[] = {
      {"chat", api_kind::chat,
       R"({"choices":[{"message":{"content":"Hi"}}],"usage":{"prompt_tokens":12,"completion_tokens":3}})",
       12, 3, "Hi"},
      {"chat text parts", api_kind::chat,
       R"({"choices":[{"message":{"content":[{"type":"text","text":"a"},{"type":"image_url"},)"
       R"({"type":"text","text":"b"}]}}]})",
       -1, -1, "ab"},
      {"chat usage null", api_kind::chat,
       R"({"choices":[{"message":{"content":"x"}}],"usage":null})", -1, -1, "x"},
      {"chat counts of other types are not counts", api_kind::chat,
       R"({"usage":{"prompt_tokens":"12","completion_tokens":3.0}})", -1, -1, ""},
      {"chat negative count", api_kind::chat,
       R"({"usage":{"prompt_tokens":-1,"completion_tokens":2}})", -1, 2, ""},
      {"chat content null (tool calls only)", api_kind::chat,
       R"({"choices":[{"message":{"content":null,"tool_calls":[]}}],)"
       R"("usage":{"prompt_tokens":1,"completion_tokens":2}})",
       1, 2, ""},
      {"completions", api_kind::completions,
       R"({"choices":[{"text":"Once"}],"usage":{"prompt_tokens":4,"completion_tokens":1}})", 4, 1,
       "Once"},
      {"embeddings: no answer tokens, no text", api_kind::embeddings,
       R"({"data":[{"embedding":[0.1,0.2]}],"usage":{"prompt_tokens":8,"total_tokens":8}})", 8, 0,
       ""},
      {"embeddings without usage", api_kind::embeddings, R"({"data":[]})", -1, -1, ""},
      {"messages: the prompt counts the cache reads and writes", api_kind::messages,
       R"({"content":[{"type":"text","text":"Par"},{"type":"tool_use","id":"t","input":{}},)"
       R"({"type":"thinking","thinking":"hm"},{"type":"text","text":"is"}],)"
       R"("usage":{"input_tokens":14,"cache_read_input_tokens":100,)"
       R"("cache_creation_input_tokens":20,"output_tokens":2}})",
       134, 2, "Paris"},
      {"messages without cache counts", api_kind::messages,
       R"({"content":[],"usage":{"input_tokens":14,"output_tokens":2}})", 14, 2, ""},
      {"messages: only cache counts", api_kind::messages,
       R"({"usage":{"cache_read_input_tokens":7,"output_tokens":1}})", 7, 1, ""},
      {"responses output_text", api_kind::responses,
       R"({"output_text":"done","usage":{"input_tokens":5,"output_tokens":9}})", 5, 9, "done"},
      {"responses output messages", api_kind::responses,
       R"({"output":[{"type":"reasoning","summary":[{"type":"summary_text","text":"r"}]},)"
       R"({"type":"message","content":[{"type":"output_text","text":"a"},)"
       R"({"type":"refusal","refusal":"no"},{"type":"output_text","text":"b"}]},)"
       R"({"type":"function_call","arguments":"{}"}],"usage":{"input_tokens":5,"output_tokens":9}})",
       5, 9, "ab"},
      {"responses with chat's usage names", api_kind::responses,
       R"({"usage":{"prompt_tokens":5,"completion_tokens":9}})", -1, -1, ""},
      {"chat with Messages' usage names", api_kind::chat,
       R"({"usage":{"input_tokens":5,"output_tokens":9}})", -1, -1, ""},
      {"an OpenAI error", api_kind::chat, R"({"error":{"message":"bad key","type":"auth"}})", -1,
       -1, "bad key"},
      {"an Anthropic error", api_kind::messages,
       R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})", -1, -1,
       "Overloaded"},
      {"count_tokens is not an answer", api_kind::count_tokens, R"({"input_tokens":5})", -1, -1,
       ""},
      {"not JSON", api_kind::chat, "<html>502 Bad Gateway</html>", -1, -1, ""},
      {"not an object", api_kind::chat, "[1,2]", -1, -1, ""},
      {"cut short", api_kind::chat, R"({"usage":{"prompt_tokens":1,"completion_tokens":2})", -1, -1,
       ""},
      {"empty", api_kind::responses, "", -1, -1, ""},
  };
  // Every case is also run through account_usage, so the test checks the JSON that the audit gets,
  // not only the account's fields.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const answer_account a = read_whole_answer(tc.kind, tc.body);
    EXPECT_EQ(a.token_in(), tc.in);
    EXPECT_EQ(a.output_tokens, tc.out);
    EXPECT_EQ(a.text.text, tc.text);
    // No case's text reaches the default text limit, so none may be marked cut.
    EXPECT_FALSE(a.text.cut);
    json_ptr usage = account_usage(a);
    // account_usage gives null as soon as either count is missing. "chat negative count" has out 2
    // but in -1, so it expects null.
    if (tc.in < 0 || tc.out < 0) {
      EXPECT_EQ(usage, nullptr);
    } else {
      // With both counts, the text is exactly {"token_in":N,"token_out":M}; the first case gives
      // {"token_in":12,"token_out":3}.
      EXPECT_EQ(text_of(usage.get()), "{\"token_in\":" + std::to_string(tc.in) +
                                          ",\"token_out\":" + std::to_string(tc.out) + "}");
    }
  }
}

// Each stream is fed in pieces cut at the places that every split seed chooses. The account must
// come out the same, whatever the cuts.
TEST(AnswerUsage, ReadsEachStreamShapeInAnySplit) {
  // This start gives token_in 13 + 4 = 17 and output 1. Cases that use it and have no later count
  // expect 17 and 1.
  const std::string message_start =
      event("message_start",
            R"({"type":"message_start","message":{"id":"m","content":[],)"
            R"("usage":{"input_tokens":13,"cache_read_input_tokens":4,"output_tokens":1}}})");
  // The type argument is only the event line; the data always says content_block_delta. This lets
  // a case check whether the event line or the data decides.
  auto text_delta = [](std::string_view type, std::string_view text) {
    return event(type, R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta",)"
                       R"("text":")" +
                           std::string(text) + "\"}}");
  };
  // usage is pasted in as raw JSON text, so a case can give any object or null.
  auto message_delta = [](std::string_view usage) {
    return event("message_delta",
                 R"({"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":)" +
                     std::string(usage) + "}");
  };
  // A chat chunk has no event line. usage is raw JSON, and "null" stands for a chunk without
  // counts.
  auto chunk = [](std::string_view text, std::string_view usage) {
    return event("", R"({"choices":[{"index":0,"delta":{"content":")" + std::string(text) +
                         R"("}}],"usage":)" + std::string(usage) + "}");
  };
  // The data line is the sentinel "[DONE]", not JSON. Chat and completions streams end with it,
  // and it must not be taken as a malformed event that changes the counts.
  const std::string done = event("", "[DONE]");
  // Kept as the bare data so it can be sent both with and without a response.completed event line.
  const std::string completed = R"({"type":"response.completed","response":{"output":[],)"
                                R"("usage":{"input_tokens":5,"output_tokens":7}}})";
  auto output_delta = [](std::string_view type, std::string_view text) {
    return event(type,
                 R"({"type":"response.output_text.delta","delta":")" + std::string(text) + "\"}");
  };
  // in and out use -1 for "not found", as in the whole-answer test.
  struct {
    const char* name;
    api_kind kind;
    std::string stream;
    std::int64_t in, out;
    const char* text;
  } cases[] = {
      {"chat: the last chunk's usage", api_kind::chat,
       chunk("Hel", "null") + chunk("lo", "null") +
           event("", R"({"choices":[],"usage":{"prompt_tokens":11,"completion_tokens":7}})") + done,
       11, 7, "Hello"},
      {"chat: usage on every chunk, the last wins", api_kind::chat,
       chunk("a", R"({"prompt_tokens":11,"completion_tokens":1})") +
           chunk("b", R"({"prompt_tokens":11,"completion_tokens":2})") + done,
       11, 2, "ab"},
      {"chat without usage", api_kind::chat, chunk("a", "null") + done, -1, -1, "a"},
      {"chat: malformed events are skipped", api_kind::chat,
       event("", "{bad") + event("", "5") + chunk("a", "null") +
           event("", R"({"choices":"x","usage":[1]})") + done,
       -1, -1, "a"},
      {"chat with CRLF lines", api_kind::chat,
       "data: {\"choices\":[{\"delta\":{\"content\":\"x\"}}]}\r\n\r\n"
       "data: {\"usage\":{\"prompt_tokens\":2,\"completion_tokens\":1}}\r\n\r\n",
       2, 1, "x"},
      {"completions", api_kind::completions,
       event("", R"({"choices":[{"text":"On"}]})") +
           event("", R"({"choices":[{"text":"ce"}],"usage":{"prompt_tokens":3,)"
                     R"("completion_tokens":2}})") +
           done,
       3, 2, "Once"},
      {"messages: message_delta counts are totals, not increments", api_kind::messages,
       message_start + text_delta("content_block_delta", "Hello") +
           message_delta(R"({"output_tokens":5})") + message_delta(R"({"output_tokens":9})") +
           event("message_stop", R"({"type":"message_stop"})"),
       17, 9, "Hello"},
      {"messages: a count that message_delta gives replaces message_start's", api_kind::messages,
       message_start +
           message_delta(R"({"input_tokens":20,"cache_read_input_tokens":0,"output_tokens":3})"),
       20, 3, ""},
      {"messages without event lines", api_kind::messages,
       event("", R"({"type":"message_start","message":{"usage":{"input_tokens":2}}})") +
           text_delta("", "a") +
           event("", R"({"type":"message_delta","usage":{"output_tokens":4}})"),
       2, 4, "a"},
      {"messages: the event line names the event", api_kind::messages,
       message_start + event("ping", R"({"type":"message_delta","usage":{"output_tokens":4}})") +
           text_delta("ping", "no"),
       17, 1, ""},
      {"messages: only text deltas are text", api_kind::messages,
       event("content_block_delta",
             R"({"type":"content_block_delta","delta":{"type":"input_json_delta",)"
             R"("partial_json":"{}"}})") +
           event("content_block_delta",
                 R"({"type":"content_block_delta","delta":{"type":"thinking_delta",)"
                 R"("thinking":"hm","text":"x"}})") +
           text_delta("content_block_delta", "ok"),
       -1, -1, "ok"},
      {"messages: message_start without usage", api_kind::messages,
       event("message_start", R"({"type":"message_start","message":{"usage":null}})") +
           message_delta(R"({"output_tokens":4})"),
       -1, 4, ""},
      {"responses", api_kind::responses,
       event("response.created",
             R"({"type":"response.created","response":{"usage":null,"output":[]}})") +
           output_delta("response.output_text.delta", "a") +
           output_delta("response.output_text.delta", "b") +
           event("response.output_text.done",
                 R"({"type":"response.output_text.done","text":"ab"})") +
           event("response.completed", completed),
       5, 7, "ab"},
      {"responses without event lines", api_kind::responses,
       output_delta("", "a") + event("", completed), 5, 7, "a"},
      {"responses: an incomplete answer has usage too", api_kind::responses,
       event("response.incomplete",
             R"({"type":"response.incomplete","response":{"usage":{"input_tokens":1,)"
             R"("output_tokens":2}}})"),
       1, 2, ""},
      {"responses: usage outside response.completed is not read", api_kind::responses,
       event("response.in_progress",
             R"({"type":"response.in_progress","response":{"usage":{"input_tokens":1,)"
             R"("output_tokens":2}}})"),
       -1, -1, ""},
      {"a chat stream read as responses", api_kind::responses,
       chunk("a", R"({"prompt_tokens":1,"completion_tokens":1})"), -1, -1, ""},
      {"embeddings do not stream", api_kind::embeddings,
       event("", R"({"usage":{"prompt_tokens":3}})"), -1, -1, ""},
  };
  // Each seed gets a new reader, so no state is carried from one split of the same stream to the
  // next.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    for (const unsigned seed : split_seeds) {
      SCOPED_TRACE(seed);
      answer_stream_account reader(tc.kind);
      // feed must return true for every piece, even in the cases with malformed events: skipping a
      // bad event is not a failure.
      feed_cut(tc.stream, seed, [&](std::string_view piece) { EXPECT_TRUE(reader.feed(piece)); });
      const answer_account& a = reader.account();
      EXPECT_EQ(a.token_in(), tc.in);
      EXPECT_EQ(a.output_tokens, tc.out);
      EXPECT_EQ(a.text.text, tc.text);
    }
  }
}

// take_event hands the reader an event that is already framed, with no SSE bytes. A "[DONE]" under
// any event name must leave the account as it was.
TEST(AnswerUsage, TakesEventsOneByOne) {
  answer_stream_account reader(api_kind::messages);
  reader.take_event("message_start", R"({"message":{"usage":{"input_tokens":3}}})");
  reader.take_event("content_block_delta", R"({"delta":{"type":"text_delta","text":"hi"}})");
  reader.take_event("message_delta", R"({"usage":{"output_tokens":2}})");
  reader.take_event("message", "[DONE]");
  // The 3 comes from message_start and the 2 from message_delta.
  EXPECT_EQ(text_of(account_usage(reader.account()).get()), R"({"token_in":3,"token_out":2})");
  EXPECT_EQ(reader.account().text.text, "hi");
}

// capped_text keeps at most limit bytes and never ends inside a UTF-8 character. Once anything has
// been dropped, cut stays true, and later pieces are dropped too.
TEST(AnswerUsage, TextStopsAtItsLimitWithoutSplittingACharacter) {
  struct {
    const char* name;
    std::size_t limit;
    std::vector<std::string> pieces;
    const char* text;
    bool cut;
  } cases[] = {
      {"within the limit", 8, {"ab", "cd"}, "abcd", false},
      {"exactly the limit", 4, {"ab", "cd"}, "abcd", false},
      {"past it: the rest is dropped, later pieces too", 3, {"ab", "cd", "e"}, "abc", true},
      {"not inside a two-byte character", 3, {"ab\xc3\xa9"}, "ab", true},
      {"a whole character that fits", 4, {"ab\xc3\xa9", "c"}, "ab\xc3\xa9", true},
      {"not inside a four-byte character", 5, {"a\xf0\x9d\x84\x9e!"}, "a\xf0\x9d\x84\x9e", true},
      {"nor at its second byte", 2, {"a\xf0\x9d\x84\x9e"}, "a", true},
      {"limit 0", 0, {"a"}, "", true},
      {"empty pieces never cut", 0, {"", ""}, "", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The limit is set on the field directly, before the first append.
    capped_text t;
    t.limit = tc.limit;
    for (const std::string& p : tc.pieces) t.append(p);
    EXPECT_EQ(t.text, tc.text);
    EXPECT_EQ(t.cut, tc.cut);
  }
  // The limit holds for streams and whole answers alike.
  answer_stream_account reader(api_kind::chat, 5);
  reader.feed(event("", R"({"choices":[{"delta":{"content":"Hello"}}]})") +
              event("", R"({"choices":[{"delta":{"content":" world"}}]})"));
  EXPECT_EQ(reader.account().text.text, "Hello");
  EXPECT_TRUE(reader.account().text.cut);
  // The third argument is the same limit for whole answers: 2 bytes of "Hello" give "He".
  const answer_account whole =
      read_whole_answer(api_kind::messages, R"({"content":[{"type":"text","text":"Hello"}]})", 2);
  EXPECT_EQ(whole.text.text, "He");
  EXPECT_TRUE(whole.text.cut);
}

// Memory running out at any allocation: nothing escapes the reader, the counts are lost only
// with the event that was being read, and whatever is lost is reported.
TEST(AnswerUsage, RunningOutOfMemoryIsReportedNeverThrown) {
  const std::string stream =
      event("", R"({"choices":[{"delta":{"content":"Hel"}}]})") +
      event("", R"({"choices":[{"delta":{"content":"lo"}}]})") +
      event("", R"({"choices":[],"usage":{"prompt_tokens":11,"completion_tokens":7}})") +
      event("", "[DONE]");
  // Read once with no failures armed, as a check that the stream itself reads cleanly before any
  // run depends on it.
  answer_stream_account full(api_kind::chat);
  ASSERT_TRUE(full.feed(stream));
  bool saw_loss = false;
  // Run n fails only the nth allocation made through operator new. The loop stops at the first n
  // that the whole read never reaches, so every allocation of the read has been failed once.
  for (long n = 1;; ++n) {
    SCOPED_TRACE(n);
    // persistent stays false, so one allocation fails and those after it succeed. injected is
    // cleared so this run can tell whether its own failure happened.
    alloc_failure::countdown = n;
    alloc_failure::persistent = false;
    alloc_failure::injected = false;
    answer_stream_account reader(api_kind::chat);
    bool read = true;
    // feed comes first in the && so every piece is still fed after a failure. In the other order,
    // a false would skip the rest of the stream. Seed 1 fixes one split, so allocation n is the
    // same point in every run.
    feed_cut(stream, 1, [&](std::string_view p) { read = reader.feed(p) && read; });
    // Disarmed before any check, so the allocations of gtest's own assertions are never the ones
    // that fail.
    alloc_failure::countdown = 0;
    const answer_account& a = reader.account();
    // No failure took place: the read needs fewer than n allocations. It must then succeed in
    // full, and the loop ends.
    if (!alloc_failure::injected) {
      EXPECT_TRUE(read);
      EXPECT_EQ(a.text.text, "Hello");
      break;
    }
    // A loss counts as reported when either feed returned false or the text was marked cut.
    saw_loss = saw_loss || !read || a.text.cut;
    // A false from feed may mean the counts went with the event being read, so they are not
    // checked in that run.
    if (!read) continue;
    if (!a.text.cut) {
      EXPECT_EQ(a.text.text, "Hello");
    }
    // When feed reported no loss, the counts of the final usage event must have been read in full,
    // even if the text was cut.
    EXPECT_EQ(a.token_in(), 11);
    EXPECT_EQ(a.output_tokens, 7);
  }
  // Guards against a reader whose allocations never go through this operator new, which would make
  // every run pass without testing anything.
  EXPECT_TRUE(saw_loss) << "no failure reached the reader";
}

// present tells whether the request had a prompt field of a shape the reader knows. It can be true
// with empty text, as in a prompt of token arrays.
TEST(AnswerUsage, PromptTextOfEachRequestShape) {
  struct {
    const char* name;
    api_kind kind;
    const char* request;
    bool present;
    const char* text;
  } cases[] = {
      {"chat: every message's text", api_kind::chat,
       R"({"messages":[{"role":"system","content":"Be brief."},{"role":"user","content":[)"
       R"({"type":"text","text":"a"},{"type":"image_url"},{"type":"text","text":"b"}]}]})",
       true, "Be brief.\na\nb"},
      {"chat without messages", api_kind::chat, R"({"messages":"hi"})", false, ""},
      {"completions: a string", api_kind::completions, R"({"prompt":"Say hi"})", true, "Say hi"},
      {"completions: strings", api_kind::completions, R"({"prompt":["a",3,"","b"]})", true,
       "a\n\nb"},
      {"completions: tokens are no text", api_kind::completions, R"({"prompt":[[1,2]]})", true, ""},
      {"completions without prompt", api_kind::completions, R"({"model":"m"})", false, ""},
      {"messages: system, then the messages", api_kind::messages,
       R"({"system":"S","messages":[{"role":"user","content":"hi"},{"role":"assistant",)"
       R"("content":[{"type":"text","text":"yo"},{"type":"tool_use","input":{}}]}]})",
       true, "S\nhi\nyo"},
      {"messages: system blocks", api_kind::messages,
       R"({"system":[{"type":"text","text":"A","cache_control":{"type":"ephemeral"}},)"
       R"({"type":"text","text":"B"}],"messages":[{"role":"user","content":"hi"}]})",
       true, "A\nB\nhi"},
      {"messages without system", api_kind::messages,
       R"({"messages":[{"role":"user","content":[{"type":"tool_result","content":"r"},)"
       R"({"type":"text","text":"go"}]}]})",
       true, "go"},
      {"messages: only system", api_kind::messages, R"({"system":"S"})", true, "S"},
      {"messages: neither", api_kind::messages, R"({"system":5,"messages":{}})", false, ""},
      {"responses: instructions and a string input", api_kind::responses,
       R"({"instructions":"Be brief.","input":"Tell me"})", true, "Be brief.\nTell me"},
      {"responses: input items", api_kind::responses,
       R"({"input":[{"role":"user","content":[{"type":"input_text","text":"a"},)"
       R"({"type":"input_image","image_url":"x"}]},{"type":"function_call_output","output":"x"},)"
       R"({"role":"assistant","content":[{"type":"output_text","text":"b"}]},)"
       R"({"role":"user","content":"c"}]})",
       true, "a\nb\nc"},
      {"responses without input", api_kind::responses, R"({"previous_response_id":"r"})", false,
       ""},
      {"embeddings have no prompt text", api_kind::embeddings, R"({"input":"text"})", false, ""},
      {"count_tokens", api_kind::count_tokens, R"({"messages":[{"content":"x"}]})", false, ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // parse comes from test_support and gives the parsed request that request_prompt reads.
    json_ptr request = parse(tc.request);
    const prompt_text p = request_prompt(tc.kind, request.get());
    EXPECT_EQ(p.present, tc.present);
    EXPECT_EQ(p.text.text, tc.text);
  }
  // With a limit of 4, "abcdef" keeps "abcd" and is marked cut, the same capped_text rule as for
  // answers.
  json_ptr big = parse(R"({"input":"abcdef"})");
  const prompt_text cut = request_prompt(api_kind::responses, big.get(), 4);
  EXPECT_EQ(cut.text.text, "abcd");
  EXPECT_TRUE(cut.text.cut);
  // A null request, as from a body that did not parse, gives no prompt rather than failing.
  EXPECT_FALSE(request_prompt(api_kind::chat, nullptr).present);
}

}  // namespace
