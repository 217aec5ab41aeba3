// Unit tests of the door's tool-use translations between OpenAI chat completions and
// Anthropic messages: tools, tool calls, tool results, images and parameters.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>

#include "common/json.h"
#include "http/http.h"
#include "http/stream.h"
#include "test_support.h"

namespace {

using test_support::feed_cut;
using test_support::parse;
using test_support::split_seeds;
using test_support::text_of;

// "event: TYPE\ndata: DATA\n\n".
std::string sse(std::string_view type, std::string_view data) {
  // Frames one server-sent event as Anthropic streams send them, so test inputs read as a list of
  // events.
  return "event: " + std::string(type) + "\ndata: " + std::string(data) + "\n\n";
}

// The translated request's text with the prefix every case shares cut off.
std::string anthropic_of(std::string_view openai, std::string& error) {
  // Translates with model name m. On refusal the body is null and text_of gives <null>, which does
  // not start with the head and so is returned whole; the refusal test compares against exactly
  // that.
  json_ptr request = parse(openai);
  json_ptr body = anthropic_request_body(request.get(), "m", error);
  std::string text = text_of(body.get());
  // None of the inputs sets a limit, and each translation begins with the model and a max_tokens
  // of 4096. Cutting this head keeps each expected text to the part a case changes.
  const std::string_view head = R"({"model":"m","max_tokens":4096,)";
  if (text.starts_with(head)) text.erase(0, head.size());
  return text;
}

// Function tools keep name and description, parameters become input_schema (an empty object schema
// when absent), and other tool types are dropped. tool_choice required maps to any, and a named
// function to a named tool. parallel_tool_calls false adds disable_parallel_tool_use, with auto
// when no choice is given, but is not added to none. Consecutive tool messages merge into one user
// message of tool_result blocks. Argument strings become input objects, and empty or null
// arguments become {}.
TEST(ChatToAnthropic, ToolsCallsResultsAndImagesAreTranslated) {
  struct {
    const char* what;
    const char* openai;
    // The chat-completions request, and the translated body after the shared head.
    const char* want;
  } cases[] = {
      {"tools, a named tool_choice and parallel_tool_calls false",
       R"({"messages":[],"tools":[{"type":"function","function":{"name":"get_weather",)"
       R"("description":"d","parameters":{"type":"object","properties":{"city":{"type":"string"}}}}},)"
       R"({"type":"function","function":{"name":"now"}},{"type":"web_search"}],)"
       R"("tool_choice":{"type":"function","function":{"name":"get_weather"}},)"
       R"("parallel_tool_calls":false})",
       R"("messages":[],"tools":[{"name":"get_weather","description":"d","input_schema":)"
       R"({"type":"object","properties":{"city":{"type":"string"}}}},{"name":"now","input_schema":)"
       R"({"type":"object","properties":{}}}],"tool_choice":{"type":"tool","name":"get_weather",)"
       R"("disable_parallel_tool_use":true}})"},
      {"tool_choice required is any; none stays none without the parallel flag",
       R"({"messages":[],"tool_choice":"required"})",
       R"("messages":[],"tool_choice":{"type":"any"}})"},
      {"tool_choice none", R"({"messages":[],"tool_choice":"none","parallel_tool_calls":false})",
       R"("messages":[],"tool_choice":{"type":"none"}})"},
      {"parallel_tool_calls false alone is auto without parallel use",
       R"({"messages":[],"parallel_tool_calls":false})",
       R"("messages":[],"tool_choice":{"type":"auto","disable_parallel_tool_use":true}})"},
      {"parallel_tool_calls true says nothing", R"({"messages":[],"parallel_tool_calls":true})",
       R"("messages":[]})"},
      {"a tool round trip: text before the calls, empty and null arguments, parallel results "
       "grouped into one user message, a user message after them stays its own",
       R"({"messages":[{"role":"user","content":"weather?"},)"
       R"({"role":"assistant","content":"Let me look.","tool_calls":[)"
       R"({"id":"call_1","type":"function","function":{"name":"get_weather","arguments":"{\"city\": \"Paris\"}"}},)"
       R"({"id":"call_2","type":"function","function":{"name":"now","arguments":""}},)"
       R"({"id":"call_3","type":"function","function":{"name":"now","arguments":null}}]},)"
       R"({"role":"tool","tool_call_id":"call_1","content":"sunny"},)"
       R"({"role":"tool","tool_call_id":"call_2","content":[{"type":"text","text":"noon"}]},)"
       R"({"role":"tool","tool_call_id":"call_3"},)"
       R"({"role":"user","content":"thanks"}]})",
       R"("messages":[{"role":"user","content":"weather?"},{"role":"assistant","content":[)"
       R"({"type":"text","text":"Let me look."},)"
       R"({"type":"tool_use","id":"call_1","name":"get_weather","input":{"city":"Paris"}},)"
       R"({"type":"tool_use","id":"call_2","name":"now","input":{}},)"
       R"({"type":"tool_use","id":"call_3","name":"now","input":{}}]},)"
       R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"call_1","content":"sunny"},)"
       R"({"type":"tool_result","tool_use_id":"call_2","content":[{"type":"text","text":"noon"}]},)"
       R"({"type":"tool_result","tool_use_id":"call_3"}]},{"role":"user","content":"thanks"}]})"},
      {"tool results split by another message make two user messages",
       R"({"messages":[{"role":"tool","tool_call_id":"a","content":"1"},)"
       R"({"role":"assistant","content":"x"},{"role":"tool","tool_call_id":"b","content":"2"}]})",
       R"("messages":[{"role":"user","content":[{"type":"tool_result","tool_use_id":"a","content":"1"}]},)"
       R"({"role":"assistant","content":"x"},{"role":"user","content":[{"type":"tool_result",)"
       R"("tool_use_id":"b","content":"2"}]}]})"},
      {"arguments with blanks around them",
       R"({"messages":[{"role":"assistant","tool_calls":[{"id":"c","type":"function",)"
       R"("function":{"name":"f","arguments":" {\"a\": 1}\n "}}]}]})",
       R"("messages":[{"role":"assistant","content":[{"type":"tool_use","id":"c","name":"f",)"
       R"("input":{"a":1}}]}]})"},
      {"an assistant turn of tool calls only; arguments already an object",
       R"({"messages":[{"role":"assistant","content":null,"tool_calls":[{"id":"c","type":"function",)"
       R"("function":{"name":"f","arguments":{"a":[1]}}}]}]})",
       R"("messages":[{"role":"assistant","content":[{"type":"tool_use","id":"c","name":"f",)"
       R"("input":{"a":[1]}}]}]})"},
      {"images: a data: URL as base64, an https URL as url, the bare string form",
       R"({"messages":[{"role":"user","content":[{"type":"text","text":"what?"},)"
       R"({"type":"image_url","image_url":{"url":"data:image/png;base64,iVBORw0=","detail":"low"}},)"
       R"({"type":"image_url","image_url":{"url":"https://example.com/a.jpg"}},)"
       R"({"type":"image_url","image_url":"http://example.com/b.gif"}]}]})",
       R"("messages":[{"role":"user","content":[{"type":"text","text":"what?"},)"
       R"({"type":"image","source":{"type":"base64","media_type":"image/png","data":"iVBORw0="}},)"
       R"({"type":"image","source":{"type":"url","url":"https://example.com/a.jpg"}},)"
       R"({"type":"image","source":{"type":"url","url":"http://example.com/b.gif"}}]}]})"},
      {"user becomes metadata.user_id; members Anthropic cannot take are dropped",
       R"({"messages":[],"user":"u-1","seed":3,"logprobs":true,"response_format":{"type":"text"}})",
       R"("messages":[],"metadata":{"user_id":"u-1"}})"},
  };
  // Each case must translate to exactly the text shown, member order included, and leave error
  // empty.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    std::string error;
    EXPECT_EQ(anthropic_of(tc.openai, error), tc.want);
    EXPECT_EQ(error, "");
  }
}

// Each refusal yields no body and a message naming what is wrong. An argument string must hold
// exactly one JSON object: a truncated value, single quotes, trailing text or an array all give
// one message. Arguments that are neither a string nor an object, like 7, give another.
TEST(ChatToAnthropic, UntranslatableRequestsAreRefusedWithAReason) {
  // Wraps an arguments value, inserted as raw JSON, into an assistant tool call of get_weather, so
  // the messages can name that tool.
  auto call = [](const char* arguments) {
    return std::string(R"({"messages":[{"role":"assistant","tool_calls":[{"id":"c","type":)") +
           R"("function","function":{"name":"get_weather","arguments":)" + arguments + "}}]}]}";
  };
  // Wraps a URL into a user image_url part, to test which URL forms are refused.
  auto image = [](const char* url) {
    return std::string(R"({"messages":[{"role":"user","content":[{"type":"image_url",)") +
           R"("image_url":{"url":")" + url + R"("}}]}]})";
  };
  struct {
    const char* what;
    std::string openai;
    const char* error;
  } cases[] = {
      {"arguments that are not JSON", call(R"("{\"city\": \"Par")"),
       R"(the arguments of the tool call "get_weather" are not a JSON object)"},
      {"arguments in single quotes", call(R"("{'city': 'Paris'}")"),
       R"(the arguments of the tool call "get_weather" are not a JSON object)"},
      {"arguments followed by more text", call(R"("{} {}")"),
       R"(the arguments of the tool call "get_weather" are not a JSON object)"},
      {"arguments that are JSON but not an object", call(R"("[1,2]")"),
       R"(the arguments of the tool call "get_weather" are not a JSON object)"},
      {"arguments that are a number", call("7"),
       R"(the arguments of the tool call "get_weather" must be a string holding a JSON object)"},
      {"a tool call without an id",
       R"({"messages":[{"role":"assistant","tool_calls":[{"function":{"name":"f"}}]}]})",
       R"(every tool call needs a string "id" and a "function" with a "name")"},
      {"a tool result without its call's id", R"({"messages":[{"role":"tool","content":"x"}]})",
       R"(a message of role "tool" needs a string "tool_call_id")"},
      {"a data: URL that is not base64", image("data:image/png,abc"),
       R"(an image_url data: URL must be "data:MEDIA_TYPE;base64,DATA")"},
      {"a file URL", image("file:///etc/passwd"),
       "an image_url must be a data: URL or an http(s) URL"},
      {"a function tool without a name", R"({"messages":[],"tools":[{"type":"function"}]})",
       R"(every function tool needs a "function" with a "name")"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    std::string error;
    EXPECT_EQ(anthropic_of(tc.openai, error), "<null>");
    EXPECT_EQ(error, tc.error);
  }
}

// Thinking blocks are left out, text becomes content, and each tool_use becomes a tool call whose
// input is written as compact JSON text; with no text, content is null. stop_reason tool_use
// becomes tool_calls, and refusal becomes content_filter. prompt_tokens adds input, cache creation
// and cache read tokens: 5 + 20 + 100 = 125. Adding 2 completion tokens gives 127, and the 100
// cache reads also appear as cached_tokens. Absent usage gives zeros.
TEST(AnthropicToChat, ToolUseBlocksBecomeToolCalls) {
  const std::string head =
      R"({"id":"msg_1","type":"message","role":"assistant","model":"claude-x","content":)";
  // created is 7 because that is the second argument to openai_completion_from_anthropic; the
  // Anthropic id and model are carried over unchanged.
  const std::string want_head =
      R"({"id":"msg_1","object":"chat.completion","created":7,"model":"claude-x","choices":[{"index":0,"message":)";
  struct {
    const char* what;
    std::string answer;
    std::string want;
  } cases[] = {
      {"text before two tool calls; thinking left out; tool_use stop",
       head +
           R"([{"type":"thinking","thinking":"hm","signature":"sig"},{"type":"text","text":"Let me look."},)"
           R"({"type":"tool_use","id":"toolu_1","name":"get_weather","input":{"city":"Paris"}},)"
           R"({"type":"tool_use","id":"toolu_2","name":"now","input":{}}],"stop_reason":"tool_use",)"
           R"("usage":{"input_tokens":10,"output_tokens":4}})",
       want_head +
           R"({"role":"assistant","content":"Let me look.","tool_calls":[{"id":"toolu_1",)"
           R"("type":"function","function":{"name":"get_weather","arguments":"{\"city\":\"Paris\"}"}},)"
           R"({"id":"toolu_2","type":"function","function":{"name":"now","arguments":"{}"}}]},)"
           R"("finish_reason":"tool_calls"}],"usage":{"prompt_tokens":10,"completion_tokens":4,"total_tokens":14}})"},
      {"a tool call alone: content null",
       head + R"([{"type":"tool_use","id":"t","name":"f","input":{}}],"stop_reason":"tool_use"})",
       want_head +
           R"({"role":"assistant","content":null,"tool_calls":[{"id":"t","type":"function",)"
           R"("function":{"name":"f","arguments":"{}"}}]},"finish_reason":"tool_calls"}],)"
           R"("usage":{"prompt_tokens":0,"completion_tokens":0,"total_tokens":0}})"},
      {"refusal; cache reads and writes count in the prompt, reads as cached tokens",
       head +
           R"([{"type":"text","text":"no"}],"stop_reason":"refusal","usage":{"input_tokens":5,)"
           R"("cache_creation_input_tokens":20,"cache_read_input_tokens":100,"output_tokens":2}})",
       want_head + R"({"role":"assistant","content":"no"},"finish_reason":"content_filter"}],)"
                   R"("usage":{"prompt_tokens":125,"completion_tokens":2,"total_tokens":127,)"
                   R"("prompt_tokens_details":{"cached_tokens":100}}})"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    json_ptr got = openai_completion_from_anthropic(tc.answer, 7);
    EXPECT_EQ(text_of(got.get()), tc.want);
  }
}

// An Anthropic stream of thinking, text and two tool calls, the second one's input empty.
const std::string anthropic_tool_stream =
    sse("message_start",
        R"({"type":"message_start","message":{"id":"msg_T","type":"message","role":"assistant",)"
        R"("content":[],"model":"claude-x","stop_reason":null,"stop_sequence":null,)"
        R"("usage":{"input_tokens":5,"cache_read_input_tokens":100,"output_tokens":1}}})") +
    sse("content_block_start",
        R"({"type":"content_block_start","index":0,"content_block":{"type":"thinking","thinking":""}})") +
    sse("content_block_delta",
        R"({"type":"content_block_delta","index":0,"delta":{"type":"thinking_delta","thinking":"hm"}})") +
    sse("content_block_delta",
        R"({"type":"content_block_delta","index":0,"delta":{"type":"signature_delta","signature":"s"}})") +
    sse("content_block_stop", R"({"type":"content_block_stop","index":0})") +
    sse("content_block_start",
        R"({"type":"content_block_start","index":1,"content_block":{"type":"text","text":""}})") +
    sse("content_block_delta",
        R"({"type":"content_block_delta","index":1,"delta":{"type":"text_delta","text":"Looking."}})") +
    sse("content_block_stop", R"({"type":"content_block_stop","index":1})") +
    sse("content_block_start",
        R"({"type":"content_block_start","index":2,"content_block":{"type":"tool_use","id":"toolu_1",)"
        R"("name":"get_weather","input":{}}})") +
    sse("content_block_delta",
        R"({"type":"content_block_delta","index":2,"delta":{"type":"input_json_delta","partial_json":""}})") +
    sse("content_block_delta",
        R"({"type":"content_block_delta","index":2,"delta":{"type":"input_json_delta","partial_json":"{\"city\": "}})") +
    sse("content_block_delta",
        R"({"type":"content_block_delta","index":2,"delta":{"type":"input_json_delta","partial_json":"\"Paris\"}"}})") +
    sse("content_block_stop", R"({"type":"content_block_stop","index":2})") +
    sse("content_block_start",
        R"({"type":"content_block_start","index":3,"content_block":{"type":"tool_use","id":"toolu_2",)"
        R"("name":"now","input":{}}})") +
    sse("content_block_stop", R"({"type":"content_block_stop","index":3})") +
    sse("message_delta",
        R"({"type":"message_delta","delta":{"stop_reason":"tool_use","stop_sequence":null},)"
        R"("usage":{"output_tokens":30}})") +
    sse("message_stop", R"({"type":"message_stop"})");

// Builds one chat.completion.chunk event with id msg_T and model claude-x, as taken from the
// stream's message_start; finish is raw JSON, null by default.
std::string openai_chunk(std::string_view delta, std::string_view finish = "null") {
  return R"(data: {"id":"msg_T","object":"chat.completion.chunk","created":7,"model":"claude-x",)"
         R"("choices":[{"index":0,"delta":)" +
         std::string(delta) + R"(,"finish_reason":)" + std::string(finish) + "}]}\n\n";
}

// The role comes first with empty content. Thinking and signature deltas produce nothing, and text
// deltas become content. Tool calls are numbered among tool calls only, so Anthropic blocks 2 and
// 3 become 0 and 1. Each starts with id, name and empty arguments; an empty partial_json adds no
// chunk, and the other pieces pass through unchanged. Then come finish tool_calls, a usage chunk
// with no choices (5 + 100 = 105 prompt tokens, 30 completion from message_delta), and [DONE].
TEST(AnthropicStreamTranslator, ToolUseBlocksBecomeToolCallDeltasInAnySplit) {
  const std::string want =
      openai_chunk(R"({"role":"assistant","content":""})") +
      openai_chunk(R"({"content":"Looking."})") +
      openai_chunk(R"({"tool_calls":[{"index":0,"id":"toolu_1","type":"function","function":)"
                   R"({"name":"get_weather","arguments":""}}]})") +
      openai_chunk(R"({"tool_calls":[{"index":0,"function":{"arguments":"{\"city\": "}}]})") +
      openai_chunk(R"({"tool_calls":[{"index":0,"function":{"arguments":"\"Paris\"}"}}]})") +
      openai_chunk(R"({"tool_calls":[{"index":1,"id":"toolu_2","type":"function","function":)"
                   R"({"name":"now","arguments":""}}]})") +
      openai_chunk("{}", R"("tool_calls")") +
      R"(data: {"id":"msg_T","object":"chat.completion.chunk","created":7,"model":"claude-x",)"
      R"("choices":[],"usage":{"prompt_tokens":105,"completion_tokens":30,"total_tokens":135,)"
      R"("prompt_tokens_details":{"cached_tokens":100}}})"
      "\n\ndata: [DONE]\n\n";
  // Every split seed must give the same output, so the translator has to carry incomplete lines
  // and events from one feed call to the next, empty pieces included.
  for (unsigned seed : split_seeds) {
    SCOPED_TRACE(seed);
    // The model given here, default, is replaced by claude-x from message_start in every chunk. 7
    // is the created time. The third argument is true in this test, the only one whose output ends
    // with a usage chunk.
    anthropic_stream_translator t("default", 7, true);
    std::string out;
    feed_cut(anthropic_tool_stream, seed, [&](std::string_view p) { t.feed(p, out); });
    t.finish(out);
    EXPECT_EQ(out, want);
    // The summary keeps only text deltas, not thinking or tool arguments, and the stream carries
    // no error event.
    EXPECT_EQ(t.summary().text, "Looking.");
    EXPECT_FALSE(t.summary().error_seen);
  }
}

// Without message_start, the role still comes first; a piece for a block that is no tool call
// is dropped.
TEST(AnthropicStreamTranslator, AToolCallAsTheFirstEventStillStartsWithTheRole) {
  // Starts straight at a tool_use block, has a delta for index 9, which no block started, and ends
  // at message_stop with no message_delta.
  const std::string input =
      sse("content_block_start",
          R"({"type":"content_block_start","index":0,"content_block":{"type":"tool_use","id":"t",)"
          R"("name":"f","input":{}}})") +
      sse("content_block_delta",
          R"({"type":"content_block_delta","index":0,"delta":{"type":"input_json_delta","partial_json":"{}"}})") +
      sse("content_block_delta",
          R"({"type":"content_block_delta","index":9,"delta":{"type":"input_json_delta","partial_json":"x"}})") +
      sse("message_stop", R"({"type":"message_stop"})");
  // Without message_start, the id falls back to chatcmpl- followed by the created time 7, and the
  // model is the m given here.
  anthropic_stream_translator t("m", 7, false);
  std::string out;
  t.feed(input, out);
  auto chunk = [](std::string_view delta) {
    return R"(data: {"id":"chatcmpl-7","object":"chat.completion.chunk","created":7,"model":"m",)"
           R"("choices":[{"index":0,"delta":)" +
           std::string(delta) + R"(,"finish_reason":null}]})" + "\n\n";
  };
  // No stop reason was given, and no finish chunk precedes data: [DONE]. The single feed of the
  // whole input already ends the output without a call to finish.
  EXPECT_EQ(out, chunk(R"({"role":"assistant","content":""})") +
                     chunk(R"({"tool_calls":[{"index":0,"id":"t","type":"function","function":)"
                           R"({"name":"f","arguments":""}}]})") +
                     chunk(R"({"tool_calls":[{"index":0,"function":{"arguments":"{}"}}]})") +
                     "data: [DONE]\n\n");
}

}  // namespace
