// An OpenAI chat.completion.chunk stream into the Messages event stream.
#include <cstdint>
#include <new>

#include "http/json_build.h"
#include "http/messages.h"

namespace {

using namespace json_build;

// "event: TYPE\ndata: JSON\n\n" for the event `data`, whose "type" is TYPE.
void append_event(std::string& out, std::string_view type, json_object* data) {
  // The event is built in a local string and appended in one step, so a bad_alloc while it is
  // being built leaves `out` without half an event.
  std::string event = "event: ";
  event += type;
  event += "\ndata: ";
  event += json_of(data);
  event += "\n\n";
  out += event;
}

// {"type": TYPE}, to be filled.
json_ptr event_of(std::string_view type) {
  json_ptr e = object();
  set(e.get(), "type", json_build::text(type));
  return e;
}

// Maps an OpenAI finish_reason to a Messages stop_reason: "length" becomes max_tokens,
// "tool_calls" and "function_call" become tool_use, and "content_filter" becomes refusal. "stop"
// and any unknown value become end_turn.
std::string_view stop_reason_of(std::string_view finish) {
  if (finish == "length") return "max_tokens";
  if (finish == "tool_calls" || finish == "function_call") return "tool_use";
  if (finish == "content_filter") return "refusal";
  return "end_turn";
}

// Builds {"type":"content_block_delta","index":block,"delta":{"type":kind,key:piece}}. For
// example, block 0 with "text_delta", "text" and "Hi" gives the delta
// {"type":"text_delta","text":"Hi"}.
void append_block_delta(std::string& out, int block, std::string_view kind, const char* key,
                        std::string_view piece) {
  json_ptr delta = event_of(kind);
  set(delta.get(), key, json_build::text(piece));
  json_ptr e = event_of("content_block_delta");
  set(e.get(), "index", integer(block));
  set(e.get(), "delta", std::move(delta));
  append_event(out, "content_block_delta", e.get());
}

void append_block_start(std::string& out, int block, json_ptr content) {
  json_ptr e = event_of("content_block_start");
  set(e.get(), "index", integer(block));
  set(e.get(), "content_block", std::move(content));
  append_event(out, "content_block_start", e.get());
}

constexpr std::string_view out_of_memory = "the daemon ran out of memory";

}  // namespace

messages_stream_translator::messages_stream_translator(std::string_view model) {
  try {
    model_ = model;
  } catch (const std::bad_alloc&) {
    failed_ = true;  // the first feed or finish ends the stream with an error
  }
}

// Once the stream has ended, further bytes are dropped. The reader hands back only complete
// events. If an event ends the stream partway through a batch, the rest of that batch is ignored.
// A false return from the reader is reported as out of memory.
void messages_stream_translator::feed(std::string_view bytes, std::string& out) {
  if (finished_) return;
  if (failed_) {
    end_with_error(out, out_of_memory);
    return;
  }
  try {
    std::vector<sse_reader::event> events;
    const bool read = events_.feed(bytes, events);
    for (const sse_reader::event& e : events) {
      take_event(e, out);
      if (finished_) return;
    }
    if (!read) end_with_error(out, out_of_memory);
  } catch (const std::bad_alloc&) {
    end_with_error(out, out_of_memory);
  }
}

// If a finish_reason was seen, a stream that stops without [DONE] still closes normally. A
// bad_alloc inside end_message falls through to the error event.
void messages_stream_translator::finish(std::string& out) {
  if (finished_) return;
  try {
    if (!failed_ && !stop_reason_.empty()) {
      end_message(out);
      return;
    }
  } catch (const std::bad_alloc&) {
  }
  end_with_error(out, failed_ ? out_of_memory : "the provider's stream ended early");
}

// Emits an error only while the stream is still open, so a stream that has already ended gets
// nothing more.
void messages_stream_translator::break_off(std::string_view message, std::string& out) {
  if (!finished_) end_with_error(out, message);
}

void messages_stream_translator::take_event(const sse_reader::event& e, std::string& out) {
  // [DONE] ends the message even when no chunk came before it, because end_message starts the
  // message itself.
  if (e.data == "[DONE]") {
    end_message(out);
    return;
  }
  json_parsed parsed = parse_json(e.data.data(), static_cast<int>(e.data.size()));
  // A missing tokener throws bad_alloc, which feed catches and turns into the out-of-memory error.
  if (parsed.no_tokener) throw std::bad_alloc();
  json_object* chunk = parsed.value.get();
  if (!json_object_is_type(chunk, json_type_object)) return;
  if (json_object* error = json_member(chunk, "error")) {
    const std::string_view message = json_text_of(json_member(error, "message", json_type_string));
    end_with_error(out, message.empty() ? "the provider reported an error" : message);
    return;
  }
  start_message(chunk, out);
  // Each usage object replaces the counts from earlier chunks, so the last one wins.
  // cached_tokens_ is written only when the provider sends it.
  if (json_object* usage = json_member(chunk, "usage", json_type_object)) {
    prompt_tokens_ = count_of(usage, "prompt_tokens");
    output_tokens_ = count_of(usage, "completion_tokens");
    summary_.has_usage = true;
    summary_.prompt_tokens = prompt_tokens_;
    summary_.completion_tokens = output_tokens_;
    json_object* cached =
        json_member(json_member(usage, "prompt_tokens_details"), "cached_tokens", json_type_int);
    if (cached != nullptr) cached_tokens_ = json_object_get_int64(cached);
  }
  json_object* choices = json_member(chunk, "choices", json_type_array);
  // Only the first choice is translated.
  if (choices == nullptr || length_of(choices) == 0) return;
  json_object* choice = json_object_array_get_idx(choices, 0);
  take_delta(json_member(choice, "delta", json_type_object), out);
  // Only the finish reason is recorded here. The message stays open, so later chunks, such as a
  // usage-only one, are still read.
  if (json_object* finish = json_member(choice, "finish_reason", json_type_string)) {
    stop_reason_ = stop_reason_of(json_text_of(finish));
  }
}

// message_start, once, with the first chunk's id and model.
void messages_stream_translator::start_message(json_object* chunk, std::string& out) {
  // A chunk with no id gets the fixed id, and a model named in the chunk replaces the requested
  // one. Usage is sent as zeros here; the real counts go in message_delta.
  if (started_) return;
  id_ = json_text_of(json_member(chunk, "id", json_type_string));
  if (id_.empty()) id_ = "msg_duvuzo";
  const std::string_view model = json_text_of(json_member(chunk, "model", json_type_string));
  if (!model.empty()) model_ = model;
  json_ptr usage = object();
  set(usage.get(), "input_tokens", integer(0));
  set(usage.get(), "output_tokens", integer(0));
  json_ptr message = object();
  set(message.get(), "id", json_build::text(id_));
  set(message.get(), "type", json_build::text("message"));
  set(message.get(), "role", json_build::text("assistant"));
  set(message.get(), "model", json_build::text(model_));
  set(message.get(), "content", array());
  set_null(message.get(), "stop_reason");
  set_null(message.get(), "stop_sequence");
  set(message.get(), "usage", std::move(usage));
  json_ptr e = event_of("message_start");
  set(e.get(), "message", std::move(message));
  append_event(out, "message_start", e.get());
  started_ = true;
}

void messages_stream_translator::take_delta(json_object* delta, std::string& out) {
  const std::string_view text = json_text_of(json_member(delta, "content", json_type_string));
  if (!text.empty()) {
    // A text delta opens a new block when none is open or the open one is a tool block, so text,
    // then a tool call, then text gives blocks 0, 1 and 2.
    if (open_block_ < 0 || !open_is_text_) {
      close_block(out);
      json_ptr block = event_of("text");
      set(block.get(), "text", json_build::text(""));
      open_block_ = next_block_++;
      open_is_text_ = true;
      append_block_start(out, open_block_, std::move(block));
    }
    append_block_delta(out, open_block_, "text_delta", "text", text);
    if (summary_.keep_text) summary_.text += text;
    summary_.first_text_seen = true;
  }
  json_object* calls = json_member(delta, "tool_calls", json_type_array);
  for (std::size_t i = 0; i < length_of(calls); ++i) {
    take_tool_call(json_object_array_get_idx(calls, i), out);
  }
}

// One tool_calls delta: routed by its index (a delta without one belongs to the last call,
// or starts a new one when it brings a new id).
void messages_stream_translator::take_tool_call(json_object* delta, std::string& out) {
  // Deltas without an index follow the last call. For example, an id "a" gives index 0, a delta
  // with no id stays on 0, and then an id "b" moves to 1. The INT64_MAX check keeps the increment
  // from overflowing.
  const std::string_view id = json_text_of(json_member(delta, "id", json_type_string));
  json_object* function = json_member(delta, "function", json_type_object);
  const std::string_view name = json_text_of(json_member(function, "name", json_type_string));
  const std::string_view piece = json_text_of(json_member(function, "arguments", json_type_string));
  json_object* given = json_member(delta, "index", json_type_int);
  std::int64_t index = 0;
  if (given != nullptr) {
    index = json_object_get_int64(given);
  } else if (!calls_.empty()) {
    index = calls_.back().index;
    if (!id.empty() && id != calls_.back().id && index < INT64_MAX) ++index;
  }
  tool_call* call = nullptr;
  // The search runs from the back, so the most recent call with that index is the one updated.
  for (std::size_t i = calls_.size(); call == nullptr && i-- > 0;) {
    if (calls_[i].index == index) call = &calls_[i];
  }
  if (call == nullptr) {
    // A block of -1 marks a call whose block has not started yet.
    calls_.push_back(tool_call{index, {}, {}, {}, -1});
    call = &calls_.back();
  }
  if (call->id.empty()) call->id = id;
  if (call->name.empty()) call->name = name;
  // Argument pieces are held until both the id and the name are known. Once the block has started,
  // a piece is sent only while that block is still the open one.
  if (call->block < 0) {
    call->held += piece;
    if (!call->id.empty() && !call->name.empty()) start_tool_block(*call, out);
  } else if (call->block == open_block_ && !piece.empty()) {
    append_block_delta(out, call->block, "input_json_delta", "partial_json", piece);
  }
}

// A tool call's block: content_block_start with its id and name, then the pieces held.
void messages_stream_translator::start_tool_block(tool_call& call, std::string& out) {
  // Any open block is closed first, because Messages blocks do not interleave. Tool blocks and
  // text blocks draw their numbers from the same next_block_ counter.
  close_block(out);
  json_ptr block = event_of("tool_use");
  set(block.get(), "id", json_build::text(call.id));
  set(block.get(), "name", json_build::text(call.name));
  set(block.get(), "input", object());
  call.block = next_block_++;
  open_block_ = call.block;
  open_is_text_ = false;
  append_block_start(out, call.block, std::move(block));
  if (!call.held.empty()) {
    append_block_delta(out, call.block, "input_json_delta", "partial_json", call.held);
    call.held = std::string();
  }
}

void messages_stream_translator::close_block(std::string& out) {
  // An open_block_ of -1 means no block is open, so there is nothing to stop.
  if (open_block_ < 0) return;
  json_ptr e = event_of("content_block_stop");
  set(e.get(), "index", integer(open_block_));
  append_event(out, "content_block_stop", e.get());
  open_block_ = -1;
}

// The calls still waiting for an id (a provider that sends none) get one from their index;
// then the last block closes, and message_delta and message_stop end the message.
void messages_stream_translator::end_message(std::string& out) {
  // Starting with an empty object makes sure message_start comes first, with the fixed id, even
  // when no chunk started the message. Calls that never got a name get no block, and a call at
  // index 2 with no id becomes "toolu_2".
  json_ptr empty = object();
  start_message(empty.get(), out);
  for (tool_call& call : calls_) {
    if (call.block >= 0 || call.name.empty()) continue;
    if (call.id.empty()) call.id = "toolu_" + std::to_string(call.index);
    start_tool_block(call, out);
  }
  close_block(out);
  json_ptr usage = object();
  // Cached tokens are taken out of input_tokens: a prompt of 1000 with 200 cached gives 800 input
  // and 200 cache_read_input_tokens. If more tokens are cached than the prompt holds, input_tokens
  // is 0.
  const std::int64_t cached = cached_tokens_ < 0 ? 0 : cached_tokens_;
  set(usage.get(), "input_tokens", integer(prompt_tokens_ > cached ? prompt_tokens_ - cached : 0));
  set(usage.get(), "output_tokens", integer(output_tokens_));
  if (cached_tokens_ >= 0) set(usage.get(), "cache_read_input_tokens", integer(cached_tokens_));
  json_ptr delta = object();
  set(delta.get(), "stop_reason",
      json_build::text(stop_reason_.empty() ? std::string_view("end_turn") : stop_reason_));
  set_null(delta.get(), "stop_sequence");
  json_ptr e = event_of("message_delta");
  set(e.get(), "delta", std::move(delta));
  set(e.get(), "usage", std::move(usage));
  // message_delta and message_stop are built together and appended in one step, so `out` gets both
  // or neither.
  std::string tail;
  append_event(tail, "message_delta", e.get());
  append_event(tail, "message_stop", event_of("message_stop").get());
  out += tail;
  finished_ = true;
}

void messages_stream_translator::end_with_error(std::string& out,
                                                std::string_view message) noexcept {
  // Both flags are set before anything is built, so any later feed, finish or break_off does
  // nothing. Blocks that are still open are not closed before the error event.
  finished_ = true;
  failed_ = true;
  try {
    json_ptr inner = event_of("api_error");
    set(inner.get(), "message", json_build::text(message));
    json_ptr e = event_of("error");
    set(e.get(), "error", std::move(inner));
    append_event(out, "error", e.get());
  } catch (const std::bad_alloc&) {
    // Nothing more can be said; the connection's end tells the client.
  }
}
