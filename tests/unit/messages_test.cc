// Unit tests of the Messages translations for OpenAI-compatible rows: the request, the
// answer, the event stream and the error shape.
#include "http/messages.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>

#include "alloc_failure.h"
#include "http/http.h"
#include "test_support.h"

namespace {

using test_support::feed_cut;
using test_support::parse;
using test_support::text_of;

// Parses the request, translates it with the model name "llama3" and returns the result as JSON
// text. A refused request shows up here as the text "<null>" (see the refusal test).
std::string chat_of(std::string_view request, std::string& error) {
  json_ptr parsed = parse(request);
  // The given model replaces the request's own one. The first case sends "ollama/llama3" and the
  // fourth sends none, and both expect "llama3".
  json_ptr body = chat_request_from_messages(parsed.get(), "llama3", error);
  return text_of(body.get());
}

// The expected JSON is compared as exact text, so member order and escaping in the output are part
// of what is tested. The cases also show that max_tokens defaults to 4096 when absent and is kept
// (100) when given.
TEST(MessagesRequest, TranslatesToChatCompletions) {
  struct {
    const char* what;
    const char* request;
    const char* want;
  } cases[] = {
      {"an agent's request: system blocks and system entries joined in order, members an "
       "OpenAI row cannot take dropped, server tools dropped, streaming asks for usage",
       R"({"model":"ollama/llama3","system":[{"type":"text","text":"You are a coder.",)"
       R"("cache_control":{"type":"ephemeral"}},{"type":"text","text":"Be brief."}],)"
       R"("messages":[{"role":"system","content":"Today is Monday."},{"role":"user","content":"hi"}],)"
       R"("thinking":{"type":"enabled","budget_tokens":1024},"context_management":{"edits":[]},)"
       R"("output_config":{"effort":"high"},"metadata":{"user_id":"u-9","x":1},"top_k":5,)"
       R"("tools":[{"name":"Bash","description":"run","input_schema":{"type":"object"}},)"
       R"({"type":"web_search_20250305","name":"web_search"}],)"
       R"("tool_choice":{"type":"any","disable_parallel_tool_use":true},"stream":true,)"
       R"("temperature":0.5,"stop_sequences":["END"]})",
       R"({"model":"llama3","messages":[{"role":"system","content":"You are a coder.\n\nBe brief.)"
       R"(\n\nToday is Monday."},{"role":"user","content":"hi"}],"max_tokens":4096,)"
       R"("temperature":0.5,"stop":["END"],"user":"u-9","tools":[{"type":"function","function":)"
       R"({"name":"Bash","description":"run","parameters":{"type":"object"}}}],)"
       R"("tool_choice":"required","parallel_tool_calls":false,"stream":true,)"
       R"("stream_options":{"include_usage":true}})"},
      {"a tool round trip: results split across user messages and out of order are answered "
       "right after the calls, in the calls' order; thinking dropped; is_error marked",
       R"({"max_tokens":100,"messages":[{"role":"user","content":"weather?"},)"
       R"({"role":"assistant","content":[{"type":"thinking","thinking":"hm","signature":"s"},)"
       R"({"type":"text","text":"Looking."},{"type":"tool_use","id":"t1","name":"get","input":{"city":"Paris"}},)"
       R"({"type":"tool_use","id":"t2","name":"now","input":{}}]},)"
       R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"t2","content":"noon"}]},)"
       R"({"role":"user","content":[{"type":"text","text":"and then?"},{"type":"tool_result",)"
       R"("tool_use_id":"t1","is_error":true,"content":[{"type":"text","text":"no"},{"type":"text","text":"city"}]}]}]})",
       R"({"model":"llama3","messages":[{"role":"user","content":"weather?"},)"
       R"({"role":"assistant","content":"Looking.","tool_calls":[{"id":"t1","type":"function",)"
       R"("function":{"name":"get","arguments":"{\"city\":\"Paris\"}"}},{"id":"t2","type":"function",)"
       R"("function":{"name":"now","arguments":"{}"}}]},)"
       R"({"role":"tool","content":"Error: no\ncity","tool_call_id":"t1"},)"
       R"({"role":"tool","content":"noon","tool_call_id":"t2"},)"
       R"({"role":"user","content":[{"type":"text","text":"and then?"}]}],"max_tokens":100})"},
      {"a turn of tool calls only has null content; images become image_url parts",
       R"({"messages":[{"role":"assistant","content":[{"type":"tool_use","id":"t","name":"f","input":{}}]},)"
       R"({"role":"user","content":[{"type":"image","source":{"type":"base64","media_type":"image/png",)"
       R"("data":"iVBO"}},{"type":"image","source":{"type":"url","url":"https://e.x/a.jpg"}}]}]})",
       R"({"model":"llama3","messages":[{"role":"assistant","content":null,"tool_calls":[{"id":"t",)"
       R"("type":"function","function":{"name":"f","arguments":"{}"}}]},{"role":"user","content":)"
       R"([{"type":"image_url","image_url":{"url":"data:image/png;base64,iVBO"}},)"
       R"({"type":"image_url","image_url":{"url":"https://e.x/a.jpg"}}]}],"max_tokens":4096})"},
      {"tool_choice auto, none and a named tool",
       R"({"messages":[],"tool_choice":{"type":"tool","name":"f"}})",
       R"({"model":"llama3","messages":[],"max_tokens":4096,"tool_choice":{"type":"function",)"
       R"("function":{"name":"f"}}})"},
      {"tool_choice none", R"({"messages":[],"tool_choice":{"type":"none"}})",
       R"({"model":"llama3","messages":[],"max_tokens":4096,"tool_choice":"none"})"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    std::string error;
    // In the tool round trip, the results for t2 and t1 arrive in separate user messages and in
    // the opposite order. Both must appear as tool messages right after the assistant turn, t1
    // first. The error result is prefixed with "Error: " and its two text parts are joined with a
    // newline.
    EXPECT_EQ(chat_of(tc.request, error), tc.want);
    // A translated request must leave the error string empty, and not just return a body.
    EXPECT_EQ(error, "");
  }
}

// Each request lacks one thing the translation needs. The body must be null and the error must be
// exactly the given sentence.
TEST(MessagesRequest, UntranslatableRequestsAreRefusedWithAReason) {
  struct {
    const char* request;
    const char* error;
  } cases[] = {
      {R"({"model":"x"})", R"(the request needs an array "messages")"},
      {R"({"messages":[{"role":"user","content":[{"type":"image","source":{"type":"file","file_id":"f"}}]}]})",
       R"(an image block needs a "base64" or "url" source)"},
      {R"({"messages":[{"role":"user","content":[{"type":"tool_result","content":"x"}]}]})",
       R"(a tool_result block needs a string "tool_use_id")"},
      {R"({"messages":[{"role":"assistant","content":[{"type":"tool_use","id":"t","input":{}}]}]})",
       R"(a tool_use block needs a string "id" and "name")"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.request);
    std::string error;
    // "<null>" is how text_of renders the null body of a refused request.
    EXPECT_EQ(chat_of(tc.request, error), "<null>");
    EXPECT_EQ(error, tc.error);
  }
}

TEST(MessagesAnswer, ChatCompletionsBecomeMessagesAnswers) {
  // Builds a chat.completion with one choice. The usage text is spliced in after the choices
  // array, so passing "" gives a completion without usage; the expected answers then show zero
  // input and output tokens.
  auto completion = [](const char* message, const char* finish, const char* usage) {
    return std::string(R"({"id":"chatcmpl-1","object":"chat.completion","model":"llama3",)") +
           R"("choices":[{"index":0,"message":)" + message + R"(,"finish_reason":)" + finish +
           "}]" + usage + "}";
  };
  // This is the prefix shared by every expected answer. Its id is the completion's "chatcmpl-1"
  // and its model is "llama3".
  const std::string head =
      R"({"id":"chatcmpl-1","type":"message","role":"assistant","model":"llama3","content":)";
  // In the first case, input_tokens is 20: 120 prompt tokens less 100 cached ones, which are
  // reported separately as cache_read_input_tokens. Finish reasons map tool_calls to tool_use,
  // length to max_tokens, content_filter to refusal and stop to end_turn. An empty content string
  // gives an empty content array, and empty or null arguments become the input {}.
  struct {
    const char* what;
    std::string body;
    std::string want;  // an error message when it starts with '!'
  } cases[] = {
      {"text before two tool calls, empty and null arguments; cached tokens out of the input",
       completion(R"({"role":"assistant","content":"Looking.","tool_calls":[{"id":"c1","type":)"
                  R"("function","function":{"name":"get","arguments":"{\"city\":\"Paris\"}"}},)"
                  R"({"id":"c2","type":"function","function":{"name":"now","arguments":""}},)"
                  R"({"id":"c3","type":"function","function":{"name":"now","arguments":null}}]})",
                  R"("tool_calls")",
                  R"(,"usage":{"prompt_tokens":120,"completion_tokens":9,"total_tokens":129,)"
                  R"("prompt_tokens_details":{"cached_tokens":100}})"),
       head + R"([{"type":"text","text":"Looking."},{"type":"tool_use","id":"c1","name":"get",)"
              R"("input":{"city":"Paris"}},{"type":"tool_use","id":"c2","name":"now","input":{}},)"
              R"({"type":"tool_use","id":"c3","name":"now","input":{}}],"stop_reason":"tool_use",)"
              R"("stop_sequence":null,"usage":{"input_tokens":20,"output_tokens":9,)"
              R"("cache_read_input_tokens":100}})"},
      {"text only, each finish reason",
       completion(R"({"role":"assistant","content":"Hi"})", R"("length")", ""),
       head + R"([{"type":"text","text":"Hi"}],"stop_reason":"max_tokens","stop_sequence":null,)"
              R"("usage":{"input_tokens":0,"output_tokens":0}})"},
      {"content filter",
       completion(R"({"role":"assistant","content":""})", R"("content_filter")", ""),
       head + R"([],"stop_reason":"refusal","stop_sequence":null,)"
              R"("usage":{"input_tokens":0,"output_tokens":0}})"},
      {"stop", completion(R"({"role":"assistant","content":"a"})", R"("stop")", ""),
       head + R"([{"type":"text","text":"a"}],"stop_reason":"end_turn","stop_sequence":null,)"
              R"("usage":{"input_tokens":0,"output_tokens":0}})"},
      {"arguments that are not JSON are an error, never an empty input",
       completion(R"({"role":"assistant","content":null,"tool_calls":[{"id":"c","type":"function",)"
                  R"("function":{"name":"f","arguments":"{\"a\":"}}]})",
                  R"("tool_calls")", ""),
       "!the provider's tool call arguments are not a JSON object"},
      {"not a completion", R"({"error":{"message":"x"}})",
       "!the provider's answer is not a chat completion"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    std::string error;
    json_ptr got = messages_answer_from_chat(tc.body, error);
    // A leading '!' marks an expected failure, and substr(1) drops the marker before comparing the
    // message.
    if (tc.want.starts_with('!')) {
      // On failure no partial answer is returned: the pointer must be null.
      EXPECT_EQ(got, nullptr);
      EXPECT_EQ(error, tc.want.substr(1));
    } else {
      EXPECT_EQ(text_of(got.get()), tc.want);
      EXPECT_EQ(error, "");
    }
  }
}

// 405 and 422 fold into invalid_request_error, 502 into api_error, and 529 has its own
// overloaded_error.
TEST(MessagesError, StatusesGiveAnthropicsErrorTypes) {
  struct {
    int status;
    const char* type;
  } cases[] = {{400, "invalid_request_error"},
               {401, "authentication_error"},
               {403, "permission_error"},
               {404, "not_found_error"},
               {405, "invalid_request_error"},
               {422, "invalid_request_error"},
               {413, "request_too_large"},
               {429, "rate_limit_error"},
               {500, "api_error"},
               {502, "api_error"},
               {529, "overloaded_error"}};
  for (const auto& tc : cases) {
    // The message holds quote characters, so the expected text also checks that they come out
    // escaped as \".
    json_ptr e = anthropic_error_object(tc.status, "no \"model\"");
    EXPECT_EQ(text_of(e.get()), std::string(R"({"type":"error","error":{"type":")") + tc.type +
                                    R"(","message":"no \"model\""}})");
  }
}

// A provider's error answer in Anthropic's shape: the message of an OpenAI-style error, else
// the body, else the status.
TEST(MessagesError, ProviderErrorsKeepTheirMessage) {
  // Each row gives a provider status and body, and the exact Anthropic-shaped error expected for
  // them.
  struct {
    const char* what;
    int status;
    std::string_view body;
    const char* want;
  } cases[] = {
      {"OpenAI's error object", 401,
       R"({"error":{"message":"Incorrect API key","type":"invalid_request_error","code":"k"}})",
       R"({"type":"error","error":{"type":"authentication_error","message":"Incorrect API key"}})"},
      {"a bare string as the error", 429, R"({"error":"slow down"})",
       R"({"type":"error","error":{"type":"rate_limit_error","message":"slow down"}})"},
      {"not JSON: the body is the message", 502, "Bad gateway",
       R"({"type":"error","error":{"type":"api_error","message":"Bad gateway"}})"},
      {"JSON without a message: the body", 400, R"({"detail":"no"})",
       R"({"type":"error","error":{"type":"invalid_request_error","message":"{\"detail\":\"no\"}"}})"},
      {"an empty body: the status", 503, "",
       R"({"type":"error","error":{"type":"api_error",)"
       R"("message":"the provider answered with HTTP status 503"}})"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    // The status alone chooses the error type, whatever the body says: the OpenAI error typed
    // invalid_request_error still becomes authentication_error for 401.
    EXPECT_EQ(text_of(anthropic_error_from_provider(tc.body, tc.status).get()), tc.want);
  }
}

// An OpenAI chunk event with the one choice's delta and finish reason.
std::string chunk(std::string_view delta, std::string_view finish = "null") {
  // finish is inserted as raw JSON. It defaults to the literal null, so a real reason must be
  // passed already quoted, as in R"("stop")". The blank line at the end ends the event.
  return R"(data: {"id":"chatcmpl-9","object":"chat.completion.chunk","model":"llama3",)"
         R"("choices":[{"index":0,"delta":)" +
         std::string(delta) + R"(,"finish_reason":)" + std::string(finish) + "}]}\n\n";
}
std::string call(std::string_view members) {
  // Wraps one or more tool-call delta members in the delta's tool_calls array.
  return chunk(R"({"tool_calls":[)" + std::string(members) + "]}");
}
// This is a final chunk with no choices and only usage, then the [DONE] marker. Its 30 prompt
// tokens, 10 of them cached, and 7 completion tokens give end()'s counts: 20 input, 7 output, 10
// cache read.
const std::string usage_chunk =
    R"(data: {"id":"chatcmpl-9","choices":[],"usage":{"prompt_tokens":30,"completion_tokens":7,)"
    R"("prompt_tokens_details":{"cached_tokens":10}}})"
    "\n\ndata: [DONE]\n\n";

// A Messages event.
std::string ev(std::string_view type, std::string_view data) {
  // Formats one event of the translated stream, with its event name line and its data line.
  return "event: " + std::string(type) + "\ndata: " + std::string(data) + "\n\n";
}
// This is the first event expected in every case. Its usage is zero because the counts arrive only
// with the last chunk, and its id is the provider's "chatcmpl-9".
const std::string message_start = ev(
    "message_start",
    R"({"type":"message_start","message":{"id":"chatcmpl-9","type":"message","role":"assistant",)"
    R"("model":"llama3","content":[],"stop_reason":null,"stop_sequence":null,)"
    R"("usage":{"input_tokens":0,"output_tokens":0}}})");
std::string text_start(int i) {
  // The index is the block's position in the translated message, counted from 0 over text and tool
  // blocks alike.
  return ev("content_block_start", R"({"type":"content_block_start","index":)" + std::to_string(i) +
                                       R"(,"content_block":{"type":"text","text":""}})");
}
std::string tool_start(int i, std::string_view id, std::string_view name) {
  // A tool block opens with an empty input; its arguments follow only as input_json_delta events.
  return ev("content_block_start", R"({"type":"content_block_start","index":)" + std::to_string(i) +
                                       R"(,"content_block":{"type":"tool_use","id":")" +
                                       std::string(id) + R"(","name":")" + std::string(name) +
                                       R"(","input":{}}})");
}
std::string delta(int i, std::string_view kind, std::string_view key, std::string_view json) {
  // json is inserted as it stands, so callers pass an already quoted JSON string.
  return ev("content_block_delta", R"({"type":"content_block_delta","index":)" + std::to_string(i) +
                                       R"(,"delta":{"type":")" + std::string(kind) + R"(",")" +
                                       std::string(key) + R"(":)" + std::string(json) + "}}");
}
std::string stop(int i) {
  return ev("content_block_stop",
            R"({"type":"content_block_stop","index":)" + std::to_string(i) + "}");
}
std::string end(std::string_view reason) {
  // Closes a successful message: the stop reason, the usage derived from usage_chunk, and then
  // message_stop.
  return ev("message_delta", R"({"type":"message_delta","delta":{"stop_reason":")" +
                                 std::string(reason) +
                                 R"(","stop_sequence":null},"usage":{"input_tokens":20,)"
                                 R"("output_tokens":7,"cache_read_input_tokens":10}})") +
         ev("message_stop", R"({"type":"message_stop"})");
}

// The cases show several rules. A first chunk with only a role and empty content opens no block.
// Tool blocks are numbered by their place in the message, not by the provider's index (index 3
// becomes block 0). Arguments that arrive before the name are held, then sent as one delta once
// the name is known. Empty or null arguments send no delta.
TEST(MessagesStream, TranslatesChunksToMessagesEventsInAnySplit) {
  struct {
    const char* what;
    std::string input;
    std::string want;
    // Only the two error cases set this; every other case must finish without failing.
    bool failed = false;
  } cases[] = {
      {"text, then a tool call: a tool-use stop with text before it",
       chunk(R"({"role":"assistant","content":""})") + chunk(R"({"content":"Let me "})") +
           chunk(R"({"content":"look."})") +
           call(
               R"({"index":0,"id":"c1","type":"function","function":{"name":"get","arguments":""}})") +
           call(R"({"index":0,"function":{"arguments":"{\"city\":"}})") +
           call(R"({"index":0,"function":{"arguments":" \"Paris\"}"}})") +
           chunk("{}", R"("tool_calls")") + usage_chunk,
       message_start + text_start(0) + delta(0, "text_delta", "text", R"("Let me ")") +
           delta(0, "text_delta", "text", R"("look.")") + stop(0) + tool_start(1, "c1", "get") +
           delta(1, "input_json_delta", "partial_json", R"("{\"city\":")") +
           delta(1, "input_json_delta", "partial_json", R"(" \"Paris\"}")") + stop(1) +
           end("tool_use")},
      {"the first chunk is a tool call whose arguments come in pieces before its name",
       call(R"({"index":0,"id":"c1","type":"function","function":{"arguments":"{\"a\""}})") +
           call(R"({"index":0,"function":{"arguments":":1"}})") +
           call(R"({"index":0,"function":{"name":"f","arguments":"}"}})") +
           chunk("{}", R"("tool_calls")") + usage_chunk,
       message_start + tool_start(0, "c1", "f") +
           delta(0, "input_json_delta", "partial_json", R"("{\"a\":1}")") + stop(0) +
           end("tool_use")},
      {"two parallel tool calls, empty and null arguments",
       call(R"({"index":0,"id":"c1","type":"function","function":{"name":"f","arguments":""}},)"
            R"({"index":1,"id":"c2","type":"function","function":{"name":"g","arguments":null}})") +
           call(R"({"index":1,"function":{"arguments":"{}"}})") + chunk("{}", R"("tool_calls")") +
           usage_chunk,
       message_start + tool_start(0, "c1", "f") + stop(0) + tool_start(1, "c2", "g") +
           delta(1, "input_json_delta", "partial_json", R"("{}")") + stop(1) + end("tool_use")},
      {"deltas without an index belong to the last call, or start one with a new id",
       call(R"({"id":"c1","type":"function","function":{"name":"f","arguments":"{"}})") +
           call(R"({"function":{"arguments":"}"}})") +
           call(R"({"id":"c2","type":"function","function":{"name":"g","arguments":"{}"}})") +
           chunk("{}", R"("tool_calls")") + usage_chunk,
       message_start + tool_start(0, "c1", "f") +
           delta(0, "input_json_delta", "partial_json", R"("{")") +
           delta(0, "input_json_delta", "partial_json", R"("}")") + stop(0) +
           tool_start(1, "c2", "g") + delta(1, "input_json_delta", "partial_json", R"("{}")") +
           stop(1) + end("tool_use")},
      {"a call that never gets an id gets one from its index at the end",
       call(R"({"index":3,"function":{"name":"f","arguments":"{}"}})") +
           chunk("{}", R"("tool_calls")") + usage_chunk,
       message_start + tool_start(0, "toolu_3", "f") +
           delta(0, "input_json_delta", "partial_json", R"("{}")") + stop(0) + end("tool_use")},
      {"a length stop without [DONE] still ends the message",
       chunk(R"({"content":"a"})") + chunk("{}", R"("length")") +
           usage_chunk.substr(0, usage_chunk.find("data: [DONE]")),
       message_start + text_start(0) + delta(0, "text_delta", "text", R"("a")") + stop(0) +
           end("max_tokens")},
      {"an error chunk ends the stream with an error event",
       chunk(R"({"content":"a"})") + R"(data: {"error":{"message":"model overloaded"}})"
                                     "\n\n",
       message_start + text_start(0) + delta(0, "text_delta", "text", R"("a")") +
           ev("error",
              R"({"type":"error","error":{"type":"api_error","message":"model overloaded"}})"),
       true},
      {"a stream cut before any finish reason is an error", chunk(R"({"content":"a"})"),
       message_start + text_start(0) + delta(0, "text_delta", "text", R"("a")") +
           ev("error", R"({"type":"error","error":{"type":"api_error",)"
                       R"("message":"the provider's stream ended early"}})"),
       true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    // feed_cut is given each seed and hands the input to the translator in pieces. The output must
    // be identical for every seed, so the translator has to carry partial events across feed
    // calls.
    for (unsigned seed : {0u, 1u, 7u, 42u}) {
      SCOPED_TRACE(seed);
      messages_stream_translator t("ollama/llama3");
      std::string out;
      feed_cut(tc.input, seed, [&](std::string_view p) { t.feed(p, out); });
      // finish is called twice, then a late chunk is fed. The output must not grow after the first
      // finish, and nothing may be emitted after the end.
      t.finish(out);
      const std::size_t ended = out.size();
      t.finish(out);
      t.feed(chunk(R"({"content":"late"})"), out);
      EXPECT_EQ(out.size(), ended) << "output after the end";
      EXPECT_EQ(out, tc.want);
      // A cut stream and an error chunk must report failure; normal ends must not.
      EXPECT_EQ(t.failed(), tc.failed);
    }
  }
}

// What the audit line takes from a translated stream, and a transfer that breaks off: one
// error event, and only while the stream has not ended.
TEST(MessagesStream, SummarisesAndBreaksOff) {
  // The text arrives split over two chunks; the summary must join it into "Hello".
  const std::string text = chunk(R"({"content":"Hel"})") + chunk(R"({"content":"lo"})");
  for (const bool keep : {true, false}) {
    messages_stream_translator t("m");
    // keep_text only controls whether the text is collected. With false, the text stays empty,
    // while first_text_seen and the token counts are still filled in.
    t.keep_text(keep);
    std::string out;
    t.feed(chunk(R"({"role":"assistant","content":""})"), out);
    // The role-only chunk with empty content does not count as the first text.
    EXPECT_FALSE(t.summary().first_text_seen);
    t.feed(text + chunk("{}", R"("stop")") + usage_chunk, out);
    EXPECT_EQ(t.summary().text, keep ? "Hello" : "");
    EXPECT_TRUE(t.summary().first_text_seen && t.summary().has_usage);
    // The provider's own counts: its prompt tokens include the cached ones.
    EXPECT_EQ(t.summary().prompt_tokens, 30);
    // 7 is the usage chunk's completion_tokens, taken as it stands.
    EXPECT_EQ(t.summary().completion_tokens, 7);
    const std::size_t ended = out.size();
    // Once the stream has ended, breaking off adds nothing and does not mark the translator as
    // failed.
    t.break_off("connection reset", out);
    EXPECT_EQ(out.size(), ended);
    EXPECT_FALSE(t.failed());
  }
  // This stream never gets a finish reason, so a break-off must add the error event with the given
  // reason as its message.
  messages_stream_translator t("m");
  std::string out;
  t.feed(text, out);
  t.break_off("Operation timed out", out);
  EXPECT_EQ(out, message_start + text_start(0) + delta(0, "text_delta", "text", R"("Hel")") +
                     delta(0, "text_delta", "text", R"("lo")") +
                     ev("error", R"({"type":"error","error":{"type":"api_error",)"
                                 R"("message":"Operation timed out"}})"));
  EXPECT_TRUE(t.failed());
  // After the failure, finish and a second break-off add nothing: the output still ends with the
  // first reason's event.
  t.finish(out);
  t.break_off("again", out);
  EXPECT_TRUE(out.ends_with(R"("Operation timed out"}})"
                            "\n\n"));
}

// Memory running out at any allocation, once or from there on: nothing throws; a translator
// gives its whole result or null, and the stream translator whole events of the full stream
// then, unless even it could not be made, the error event.
TEST(MessagesMemory, RunningOutAnywhereFailsCleanly) {
  // The tool call's name comes after its arguments, so the path that holds arguments back also
  // runs under failing allocations.
  const std::string stream = chunk(R"({"content":"a"})") +
                             call(R"({"index":0,"id":"c1","function":{"arguments":"{"}})") +
                             call(R"({"index":0,"function":{"name":"f","arguments":"}"}})") +
                             chunk("{}", R"("tool_calls")") + usage_chunk;
  const std::string request =
      R"({"system":"s","messages":[{"role":"assistant","content":[{"type":"tool_use","id":"t",)"
      R"("name":"f","input":{}}]},{"role":"user","content":[{"type":"tool_result","tool_use_id":)"
      R"("t","content":"r"}]}],"tools":[{"name":"f","input_schema":{}}],"stream":true})";
  const std::string chat =
      R"({"messages":[{"role":"assistant","tool_calls":[{"id":"c","function":{"name":"f",)"
      R"("arguments":"{\"a\":1}"}}]},{"role":"tool","tool_call_id":"c","content":"r"}],)"
      R"("tools":[{"type":"function","function":{"name":"f"}}],"parallel_tool_calls":false})";
  const std::string oom_event = ev("error", R"({"type":"error","error":{"type":"api_error",)"
                                            R"("message":"the daemon ran out of memory"}})");
  // The reference output is made before any failure is injected.
  std::string full;
  {
    messages_stream_translator t("m");
    t.feed(stream, full);
    t.finish(full);
  }
  // Both inputs are parsed outside the loop, so injected failures hit only the translators and not
  // the test's own parsing.
  json_ptr request_json = parse(request);
  json_ptr chat_json = parse(chat);
  for (const bool persistent : {false, true}) {
    // n picks the allocation to fail and counts up without bound. The loop ends at the first n for
    // which no failure was injected, that is, once n passes the number of allocations the run
    // makes.
    for (long n = 1;; ++n) {
      SCOPED_TRACE((persistent ? "from allocation " : "allocation ") + std::to_string(n));
      alloc_failure::countdown = n;
      alloc_failure::persistent = persistent;
      alloc_failure::injected = false;
      std::string out, error;
      bool failed = false, threw = false;
      json_ptr a, b, c;
      try {
        // The translator is built inside the try, so its own construction is exposed to the
        // failures too.
        messages_stream_translator t("m");
        feed_cut(stream, 1, [&](std::string_view p) { t.feed(p, out); });
        t.finish(out);
        failed = t.failed();
        a = chat_request_from_messages(request_json.get(), "m", error);
        b = messages_answer_from_chat(R"({"choices":[{"message":{"content":"x"}}]})", error);
        c = anthropic_request_body(chat_json.get(), "m", error);
      } catch (...) {
        threw = true;
      }
      // Injection is switched off before any check, so the assertions and message building below
      // are not hit by it.
      alloc_failure::countdown = 0;
      const bool injected = alloc_failure::injected;
      EXPECT_FALSE(threw);
      // With no failure injected the run was complete. The stream must equal the reference and all
      // three translations must succeed, which ends the loop for this mode.
      if (!injected) {
        EXPECT_EQ(out, full);
        EXPECT_TRUE(a && b && c);
        break;
      }
      // A failed stream may end with the out-of-memory error event. What comes before it must be a
      // prefix of the reference output.
      std::string_view head = out;
      if (failed && head.ends_with(oom_event)) head.remove_suffix(oom_event.size());
      EXPECT_TRUE(std::string_view(full).starts_with(head)) << out;
      // A failure the translator got past without failing must not have changed its output.
      EXPECT_TRUE(out == full || failed);
    }
  }
}

}  // namespace
