// Fuzz target for the Messages stream translator: OpenAI chunk streams in, Messages events
// out, fed whole and in growing pieces. Both give the same bytes; the output is a sequence
// of "event: TYPE\ndata: JSON\n\n" events whose data's "type" is TYPE, in Anthropic's order:
// message_start first (unless the stream fails before it), blocks started, given deltas of
// their own kind and stopped one at a time with indexes counting up from 0, then
// message_delta and message_stop, or a single error event at the end.
//
// Input: a first byte (the longest piece, 1 to 256 bytes), then the stream. The second half
// of the inputs also translates the same bytes as a whole answer with the other translators
// of the door (request and answer), which must not crash.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/json.h"
#include "http/messages.h"

namespace {

void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "messages stream invariant broken: %s\n", what);
  std::abort();
}

std::string translate(std::string_view input, std::size_t longest) {
  messages_stream_translator t("fuzz/model");
  std::string out;
  if (longest == 0) {
    t.feed(input, out);
  } else {
    std::size_t n = 1;
    for (std::size_t i = 0; i < input.size(); n = n % longest + 1) {
      const std::size_t take = std::min(n, input.size() - i);
      t.feed(input.substr(i, take), out);
      i += take;
    }
  }
  t.finish(out);
  const std::size_t ended = out.size();
  t.finish(out);
  t.feed("data: [DONE]\n\n", out);
  check(out.size() == ended, "output after the end");
  return out;
}

std::string_view string_of(json_object* o, const char* key) {
  return json_text_of(json_member(o, key, json_type_string));
}

// Walks the events and checks their order.
void check_events(std::string_view out) {
  enum { before, in_message, in_block, ended } state = before;
  std::int64_t next_block = 0;
  std::string_view block_kind;
  std::string kind_holder;
  while (!out.empty()) {
    check(state != ended, "an event after the end");
    check(out.starts_with("event: "), "not an event line");
    const std::size_t eol = out.find('\n');
    const std::size_t end = out.find("\n\n");
    check(eol != std::string_view::npos && end != std::string_view::npos, "an unended event");
    const std::string_view type = out.substr(7, eol - 7);
    const std::string_view data_line = out.substr(eol + 1, end - eol - 1);
    check(data_line.starts_with("data: "), "no data line");
    json_ptr data(json_tokener_parse(std::string(data_line.substr(6)).c_str()));
    check(json_object_is_type(data.get(), json_type_object), "data that is not an object");
    check(string_of(data.get(), "type") == type, "the data's type is not the event's");
    json_object* index = json_member(data.get(), "index", json_type_int);
    if (type == "error") {
      check(!string_of(json_member(data.get(), "error"), "message").empty(), "an empty error");
      state = ended;
    } else if (type == "message_start") {
      check(state == before, "message_start not first");
      json_object* message = json_member(data.get(), "message", json_type_object);
      check(json_object_array_length(json_member(message, "content", json_type_array)) == 0,
            "message_start with content");
      state = in_message;
    } else if (type == "content_block_start") {
      check(state == in_message, "a block started outside the message or inside a block");
      check(json_object_get_int64(index) == next_block++, "block indexes do not count up");
      kind_holder = string_of(json_member(data.get(), "content_block"), "type");
      block_kind = kind_holder;
      check(block_kind == "text" || block_kind == "tool_use", "an unknown block");
      state = in_block;
    } else if (type == "content_block_delta") {
      check(state == in_block && json_object_get_int64(index) == next_block - 1,
            "a delta outside its block");
      const std::string_view delta = string_of(json_member(data.get(), "delta"), "type");
      check(delta == (block_kind == "text" ? "text_delta" : "input_json_delta"),
            "a delta of the wrong kind");
    } else if (type == "content_block_stop") {
      check(state == in_block && json_object_get_int64(index) == next_block - 1,
            "a stop outside its block");
      state = in_message;
    } else if (type == "message_delta") {
      check(state == in_message, "message_delta inside a block or outside the message");
      check(json_member(data.get(), "usage", json_type_object) != nullptr, "no usage");
      out.remove_prefix(end + 2);
      check(out.starts_with("event: message_stop\n"), "message_delta not followed by stop");
      continue;
    } else if (type == "message_stop") {
      state = ended;
    } else {
      check(false, "an unknown event");
    }
    out.remove_prefix(end + 2);
  }
  check(state == ended, "the stream does not end with message_stop or an error");
}

// The same stream broken off after its bytes (a failed transfer): what came, then an error
// event unless the stream had ended; the summary is the same in any split.
void check_broken_off(std::string_view input, std::size_t longest) {
  messages_stream_translator whole("fuzz/model"), cut("fuzz/model");
  std::string a, b;
  whole.feed(input, a);
  for (std::size_t i = 0, n = 1; i < input.size(); n = n % longest + 1) {
    const std::size_t take = std::min(n, input.size() - i);
    cut.feed(input.substr(i, take), b);
    i += take;
  }
  check(a == b, "the translation differs between splits");
  const stream_summary& s = whole.summary();
  const stream_summary& t = cut.summary();
  check(s.text == t.text && s.has_usage == t.has_usage && s.prompt_tokens == t.prompt_tokens &&
            s.completion_tokens == t.completion_tokens && s.first_text_seen == t.first_text_seen,
        "the summary differs between splits");
  check(s.first_text_seen == !s.text.empty(), "text seen and text kept disagree");
  whole.break_off("broken off", a);
  check_events(a);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t longest = static_cast<std::size_t>(data[0]) + 1;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::string whole = translate(input, 0);
  check(translate(input, longest) == whole, "the translation differs between splits");
  check_events(whole);
  check_broken_off(input, longest);
  if (data[0] & 1) {
    std::string error;
    json_ptr answer = messages_answer_from_chat(input, error);
    check((answer != nullptr) != !error.empty(), "an answer and an error, or neither");
    json_ptr request(json_tokener_parse(std::string(input).c_str()));
    json_ptr chat = chat_request_from_messages(request.get(), "m", error);
    check((chat != nullptr) != !error.empty(), "a request and an error, or neither");
    check(anthropic_error_from_provider(input, 500) != nullptr, "no error object");
  }
  return 0;
}
