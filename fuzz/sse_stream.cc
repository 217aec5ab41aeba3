// Fuzz target for the streaming parts of the HTTP door: the event-stream reader, the summaries
// of an OpenAI-style and a Messages stream, the Anthropic translation and the relays of whole
// events, each fed the same bytes whole and in pieces; the results must agree, the translation
// must be a well-formed OpenAI stream whose own summary matches the translator's and whose
// tool calls open in order, the relay must pass on the input exactly, whole events only,
// closing a cut stream so that it ends between events, and a relay that adds nothing must
// pass on the whole input at a clean end.
//
// Input: a first byte (bit 0: include_usage; the rest: the longest piece, 1 to 128 bytes),
// then the stream. The pieces grow from one byte to the longest and start again.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "http/relay.h"
#include "http/stream.h"

namespace {

void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "stream invariant broken: %s\n", what);
  std::abort();
}

// Calls feed(piece) for each piece of `input`: all of it at once when `longest` is 0.
template <class F>
void feed_pieces(std::string_view input, std::size_t longest, F feed) {
  if (longest == 0) {
    feed(input);
    return;
  }
  std::size_t n = 1;
  for (std::size_t i = 0; i < input.size(); n = n % longest + 1) {
    const std::size_t take = std::min(n, input.size() - i);
    feed(input.substr(i, take));
    i += take;
  }
}

struct results {
  std::vector<sse_reader::event> events;
  stream_summary openai;
  int first_texts = 0;
  std::string translated;
  stream_summary anthropic;
  std::string passed;   // the framer's output before the end
  std::string relayed;  // the relay's output, closed as a cut stream
  stream_summary messages;
  int messages_first_texts = 0;
  std::string untouched;  // a Messages relay's output, ended cleanly
  stream_summary untouched_summary;
};

results run(std::string_view input, std::size_t longest, bool include_usage) {
  results r;
  sse_reader reader;
  openai_stream_reader openai;
  anthropic_stream_translator translator("fuzz-model", 1700000000, include_usage);
  sse_framer framer;
  stream_relay relay;
  messages_stream_reader messages;
  stream_relay untouched(
      {.close_with_error = false, .expects_done = false, .messages_events = true});
  feed_pieces(input, longest, [&](std::string_view piece) {
    if (messages.feed(piece)) ++r.messages_first_texts;
    untouched.feed(piece, r.untouched);
    framer.feed(piece, r.passed);
    check(framer.held() <= sse_framer::max_held_bytes, "the framer held more than the limit");
    relay.feed(piece, r.relayed);
    check(reader.feed(piece, r.events), "the reader ran out of memory");
    check(reader.pending() <= sse_reader::max_event_bytes, "more held than the limit");
    if (openai.feed(piece)) ++r.first_texts;
    translator.feed(piece, r.translated);
  });
  translator.finish(r.translated);
  std::string all = r.passed;
  framer.release(all);
  check(all == input, "the framer lost or changed bytes");
  relay.finish(false, "cut", r.relayed);
  untouched.finish(true, {}, r.untouched);
  check(r.untouched == input, "a relay that adds nothing changed the stream");
  r.messages = messages.summary();
  r.untouched_summary = untouched.summary();
  r.openai = openai.summary();
  r.anthropic = translator.summary();
  return r;
}

bool same(const stream_summary& a, const stream_summary& b) {
  return a.text == b.text && a.has_usage == b.has_usage && a.prompt_tokens == b.prompt_tokens &&
         a.completion_tokens == b.completion_tokens && a.first_text_seen == b.first_text_seen &&
         a.error_seen == b.error_seen && a.done_seen == b.done_seen;
}

// The tool_calls deltas of a chunk: a call opens with the next index, its id, type and name;
// later pieces name an index already opened. `calls` counts the opened ones.
void check_tool_calls(json_object* chunk, std::int64_t& calls) {
  json_object* choices = json_member(chunk, "choices", json_type_array);
  if (choices == nullptr || json_object_array_length(choices) == 0) return;
  json_object* delta = json_member(json_object_array_get_idx(choices, 0), "delta");
  json_object* list = json_member(delta, "tool_calls", json_type_array);
  for (std::size_t k = 0; list != nullptr && k < json_object_array_length(list); ++k) {
    json_object* call = json_object_array_get_idx(list, k);
    const std::int64_t index = json_object_get_int64(json_member(call, "index", json_type_int));
    if (json_member(call, "id") != nullptr) {
      check(index == calls++, "a tool call opened out of order");
      check(json_member(json_member(call, "function"), "name", json_type_string) != nullptr,
            "a tool call opened without a name");
    } else {
      check(index >= 0 && index < calls, "a piece for a tool call never opened");
    }
  }
}

// The translation is "data: JSON\n\n" events ending with the one "data: [DONE]\n\n"; read back
// as an OpenAI stream it gives the translator's own text, errors and usage.
void check_translation(const results& r, bool include_usage) {
  const std::string_view out = r.translated;
  constexpr std::string_view done = "data: [DONE]\n\n";
  std::int64_t calls = 0;
  check(out.ends_with(done) && out.find(done) == out.size() - done.size(),
        "the translation does not end with exactly one [DONE]");
  for (std::size_t i = 0; i < out.size() - done.size();) {
    const std::size_t end = out.find("\n\n", i);
    check(out.substr(i, 6) == "data: " && end != std::string_view::npos, "not a data event");
    const std::string_view text = out.substr(i + 6, end - i - 6);
    json_ptr chunk(json_tokener_parse(std::string(text).c_str()));
    check(json_object_is_type(chunk.get(), json_type_object), "an event that is not an object");
    check_tool_calls(chunk.get(), calls);
    i = end + 2;
  }
  openai_stream_reader back;
  back.feed(out);
  const stream_summary& b = back.summary();
  const stream_summary& a = r.anthropic;
  check(b.text == a.text, "translated text differs from the translator's");
  check(b.error_seen == a.error_seen, "error events differ from the translator's errors");
  check(b.done_seen, "no [DONE] read back");
  if (include_usage && a.done_seen) {
    check(b.has_usage && b.prompt_tokens == a.prompt_tokens &&
              b.completion_tokens == a.completion_tokens,
          "usage chunk differs from the translator's usage");
  }
}

// The relay passed on a prefix of the input that ends between events (the framer's output),
// then at most a closer and the error events; read back, it ends with nothing pending.
void check_relay(const results& r, std::string_view input) {
  check(input.starts_with(r.passed), "the framer's output is not the input's start");
  check(r.relayed.starts_with(r.passed), "the relay passed on other bytes than the framer");
  sse_reader back;
  std::vector<sse_reader::event> events;
  check(back.feed(r.relayed, events), "the relay's output could not be read");
  check(back.pending() == 0, "the relay's output ends inside an event");
  openai_stream_reader summary;
  summary.feed(r.relayed);
  check(summary.summary().done_seen, "a cut stream without [DONE] at its end");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool include_usage = (data[0] & 1) != 0;
  const std::size_t longest = (data[0] >> 1) + 1;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);

  const results whole = run(input, 0, include_usage);
  const results cut = run(input, longest, include_usage);
  check(whole.events.size() == cut.events.size(), "event count differs between splits");
  for (std::size_t i = 0; i < whole.events.size(); ++i) {
    check(whole.events[i].type == cut.events[i].type && whole.events[i].data == cut.events[i].data,
          "an event differs between splits");
  }
  check(same(whole.openai, cut.openai), "the OpenAI summary differs between splits");
  check(whole.first_texts == (whole.openai.first_text_seen ? 1 : 0) &&
            cut.first_texts == whole.first_texts,
        "first text reported other than once");
  check(same(whole.messages, cut.messages) && same(whole.messages, whole.untouched_summary),
        "the Messages summary differs between splits or from the relay's");
  check(whole.messages_first_texts == (whole.messages.first_text_seen ? 1 : 0) &&
            cut.messages_first_texts == whole.messages_first_texts,
        "first Messages text reported other than once");
  check(whole.translated == cut.translated, "the translation differs between splits");
  check(same(whole.anthropic, cut.anthropic), "the translator's summary differs between splits");
  check_translation(whole, include_usage);
  check(whole.passed == cut.passed && whole.relayed == cut.relayed,
        "the relay's output differs between splits");
  check_relay(whole, input);
  return 0;
}
