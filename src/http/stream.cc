// Server-sent event streams of chat answers: the event-stream reader, the summary of an
// OpenAI-style stream and the translation of an Anthropic messages stream into OpenAI chunks.
#include "http/stream.h"

#include <json-c/json.h>

#include <new>
#include <utility>

#include "common/json.h"

namespace {

// The data of an event as a JSON object; null when it is not one. Memory running out in the
// parser is not a malformed event: it throws.
json_ptr parse_event(std::string_view data) {
  json_parsed parsed = parse_json(data.data(), static_cast<int>(data.size()));
  if (parsed.no_tokener) throw std::bad_alloc();
  if (!json_object_is_type(parsed.value.get(), json_type_object)) return nullptr;
  return std::move(parsed.value);
}
// The string member `key` of `o`, empty when missing or not a string.
std::string_view string_member(json_object* o, const char* key) {
  json_object* s = json_member(o, key, json_type_string);
  return s != nullptr ? json_text_of(s) : std::string_view();
}

// The integer member `key` of `o` into `to`; false (and `to` unchanged) when it is not one.
bool read_count(json_object* o, const char* key, std::int64_t& to) {
  json_object* n = json_member(o, key, json_type_int);
  if (n == nullptr) return false;
  to = json_object_get_int64(n);
  return true;
}

// Everything json-c makes here is checked through these: a null is memory running out, which
// the public functions turn into their failure state.
json_ptr made(json_object* v) {
  if (v == nullptr) throw std::bad_alloc();
  return json_ptr(v);
}
json_ptr string_value(std::string_view s) { return made(json_string(s).release()); }
void add(json_object* o, const char* key, json_ptr value) {
  if (!json_add(o, key, std::move(value))) throw std::bad_alloc();
}
void add_null(json_object* o, const char* key) {
  if (json_object_object_add(o, key, nullptr) != 0) throw std::bad_alloc();
}

// "data: JSON\n\n" appended to `out`, whole or not at all.
void append_event(std::string& out, json_object* v) {
  std::size_t n = 0;
  const char* text = json_object_to_json_string_length(
      v, JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE, &n);
  if (text == nullptr) throw std::bad_alloc();
  std::string event;
  event.reserve(n + 8);
  event.append("data: ").append(text, n).append("\n\n");
  out += event;
}

constexpr std::string_view done_event = "data: [DONE]\n\n";
constexpr const char* out_of_memory = "the daemon ran out of memory";

std::string error_events(std::string_view message, std::string_view type) {
  json_ptr event = made(openai_error_object(json_string(message), json_string(type), {}).release());
  std::string out;
  append_event(out, event.get());
  out += done_event;
  return out;
}

// What every chunk of one answer starts with.
struct chunk_head {
  std::string_view id;
  std::string_view model;
  long created;
};

json_ptr chunk(const chunk_head& h) {
  json_ptr c = made(json_object_new_object());
  add(c.get(), "id", string_value(h.id));
  add(c.get(), "object", string_value("chat.completion.chunk"));
  add(c.get(), "created", made(json_object_new_int64(h.created)));
  add(c.get(), "model", string_value(h.model));
  return c;
}

// A chunk with the one choice {"index": 0, "delta": DELTA, "finish_reason": FINISH}; an empty
// `finish` is JSON null.
void append_choice_chunk(std::string& out, const chunk_head& h, json_ptr delta,
                         std::string_view finish) {
  json_ptr choice = made(json_object_new_object());
  add(choice.get(), "index", made(json_object_new_int(0)));
  add(choice.get(), "delta", std::move(delta));
  if (finish.empty()) {
    add_null(choice.get(), "finish_reason");
  } else {
    add(choice.get(), "finish_reason", string_value(finish));
  }
  json_ptr choices = made(json_object_new_array());
  if (json_object_array_add(choices.get(), choice.get()) != 0) throw std::bad_alloc();
  choice.release();
  json_ptr c = chunk(h);
  add(c.get(), "choices", std::move(choices));
  append_event(out, c.get());
}

// The usage chunk; "prompt_tokens_details"."cached_tokens" when `cached` is not negative.
void append_usage_chunk(std::string& out, const chunk_head& h, const stream_summary& s,
                        std::int64_t cached) {
  std::int64_t total = 0;
  if (__builtin_add_overflow(s.prompt_tokens, s.completion_tokens, &total)) total = INT64_MAX;
  json_ptr usage = made(json_object_new_object());
  add(usage.get(), "prompt_tokens", made(json_object_new_int64(s.prompt_tokens)));
  add(usage.get(), "completion_tokens", made(json_object_new_int64(s.completion_tokens)));
  add(usage.get(), "total_tokens", made(json_object_new_int64(total)));
  if (cached >= 0) {
    json_ptr details = made(json_object_new_object());
    add(details.get(), "cached_tokens", made(json_object_new_int64(cached)));
    add(usage.get(), "prompt_tokens_details", std::move(details));
  }
  json_ptr c = chunk(h);
  add(c.get(), "choices", made(json_object_new_array()));
  add(c.get(), "usage", std::move(usage));
  append_event(out, c.get());
}

// Anthropic's prompt counts into `s`: the prompt counts the cache reads and writes as well
// (OpenAI's prompt_tokens does), and `cached` takes the cache reads. Counts a usage object
// lacks are left as they were.
void read_anthropic_prompt(json_object* usage, stream_summary& s, std::int64_t& cached) {
  std::int64_t in = 0, read = 0, written = 0;
  const bool has_in = read_count(usage, "input_tokens", in);
  const bool has_read = read_count(usage, "cache_read_input_tokens", read);
  const bool has_written = read_count(usage, "cache_creation_input_tokens", written);
  if (has_in || has_read || has_written) {
    std::int64_t prompt = 0;
    if (__builtin_add_overflow(in, read, &prompt) ||
        __builtin_add_overflow(prompt, written, &prompt)) {
      prompt = INT64_MAX;
    }
    s.prompt_tokens = prompt;
    s.has_usage = true;
  }
  if (has_read) cached = read;
}

// The delta {"tool_calls": [CALL]}, CALL {"index": INDEX} plus the members `fill` adds.
template <class F>
json_ptr tool_call_delta(int index, F fill) {
  json_ptr call = made(json_object_new_object());
  add(call.get(), "index", made(json_object_new_int(index)));
  fill(call.get());
  json_ptr calls = made(json_object_new_array());
  if (json_object_array_add(calls.get(), call.get()) != 0) throw std::bad_alloc();
  call.release();
  json_ptr delta = made(json_object_new_object());
  add(delta.get(), "tool_calls", std::move(calls));
  return delta;
}

// The first delta of a tool call: its id, type and name, and empty arguments.
json_ptr tool_call_start(int index, std::string_view id, std::string_view name) {
  return tool_call_delta(index, [&](json_object* call) {
    json_ptr function = made(json_object_new_object());
    add(function.get(), "name", string_value(name));
    add(function.get(), "arguments", string_value(""));
    add(call, "id", string_value(id));
    add(call, "type", string_value("function"));
    add(call, "function", std::move(function));
  });
}

// A later delta of a tool call: a piece of its arguments.
json_ptr tool_call_arguments(int index, std::string_view piece) {
  return tool_call_delta(index, [&](json_object* call) {
    json_ptr function = made(json_object_new_object());
    add(function.get(), "arguments", string_value(piece));
    add(call, "function", std::move(function));
  });
}

std::string_view finish_reason(std::string_view stop_reason) {
  if (stop_reason == "max_tokens" || stop_reason == "model_context_window_exceeded") {
    return "length";
  }
  if (stop_reason == "tool_use") return "tool_calls";
  if (stop_reason == "refusal") return "content_filter";
  return "stop";  // end_turn, stop_sequence, and reasons OpenAI has no name for
}

// One event of an OpenAI-style stream into `s`.
void take_openai_event(const sse_reader::event& e, stream_summary& s) {
  if (e.data == "[DONE]") {
    s.done_seen = true;
    return;
  }
  json_ptr doc = parse_event(e.data);
  if (!doc) return;
  if (json_member(doc.get(), "error") != nullptr) s.error_seen = true;
  json_object* usage = json_member(doc.get(), "usage", json_type_object);
  const bool prompt = read_count(usage, "prompt_tokens", s.prompt_tokens);
  if (read_count(usage, "completion_tokens", s.completion_tokens) || prompt) s.has_usage = true;
  json_object* choices = json_member(doc.get(), "choices", json_type_array);
  if (choices == nullptr || json_object_array_length(choices) == 0) return;
  json_object* delta = json_member(json_object_array_get_idx(choices, 0), "delta");
  const std::string_view text = string_member(delta, "content");
  if (text.empty()) return;
  if (s.keep_text) s.text += text;
  s.first_text_seen = true;
}

// One event of an Anthropic Messages stream into `s`. The event line names the event; its
// data's "type" says the same, and serves without one.
void take_messages_event(const sse_reader::event& e, stream_summary& s) {
  json_ptr doc = parse_event(e.data);
  if (!doc) return;
  const std::string_view type = e.type != "message" ? e.type : string_member(doc.get(), "type");
  if (type == "message_start") {
    json_object* usage = json_member(json_member(doc.get(), "message"), "usage");
    if (read_count(usage, "input_tokens", s.prompt_tokens)) s.has_usage = true;
  } else if (type == "content_block_delta") {
    json_object* delta = json_member(doc.get(), "delta", json_type_object);
    if (string_member(delta, "type") != "text_delta") return;
    const std::string_view text = string_member(delta, "text");
    if (text.empty()) return;
    if (s.keep_text) s.text += text;
    s.first_text_seen = true;
  } else if (type == "message_delta") {
    json_object* usage = json_member(doc.get(), "usage", json_type_object);
    if (read_count(usage, "output_tokens", s.completion_tokens)) s.has_usage = true;
  } else if (type == "message_stop") {
    s.done_seen = true;
  } else if (type == "error") {
    s.error_seen = true;
  }
}

// The events that `bytes` complete, each taken into `s` by `take`; true when they brought the
// first text. Memory running out sets error_seen.
bool read_summary(sse_reader& events, stream_summary& s, std::string_view bytes,
                  void (*take)(const sse_reader::event&, stream_summary&)) {
  const bool had_text = s.first_text_seen;
  try {
    std::vector<sse_reader::event> complete;
    const bool read = events.feed(bytes, complete);
    for (const sse_reader::event& e : complete) take(e, s);
    if (!read) s.error_seen = true;
  } catch (const std::bad_alloc&) {
    s.error_seen = true;
  }
  return !had_text && s.first_text_seen;
}

}  // namespace

bool sse_reader::feed(std::string_view bytes, std::vector<event>& out) {
  try {
    std::size_t i = 0;
    if (last_was_cr_ && !bytes.empty()) {
      last_was_cr_ = false;
      if (bytes[0] == '\n') i = 1;  // the LF of a CRLF cut between two feeds
    }
    while (i < bytes.size()) {
      const std::size_t end = line_end(bytes, i);
      if (end == std::string_view::npos) {
        const std::string_view part = bytes.substr(i);
        if (skip_ == skip::rest_of_event) {
          skip_ = skip::rest_of_line;
        } else if (skip_ == skip::none) {
          if (pending() + part.size() > max_event_bytes) {
            drop_event(skip::rest_of_line);
          } else {
            line_ += part;
          }
        }
        return true;
      }
      take_line(bytes.substr(i, end - i), out);
      i = end + 1;
      if (bytes[end] == '\r') {
        if (i == bytes.size()) {
          last_was_cr_ = true;
        } else if (bytes[i] == '\n') {
          ++i;
        }
      }
    }
    return true;
  } catch (const std::bad_alloc&) {
    // Where in `bytes` this happened is not known: skip to the end of the current event.
    last_was_cr_ = false;
    drop_event(skip::rest_of_line);
    return false;
  }
}

// `part` ends a line: the whole line, or its last piece when the rest is held in line_.
void sse_reader::take_line(std::string_view part, std::vector<event>& out) {
  if (skip_ == skip::rest_of_line) {
    skip_ = skip::rest_of_event;
    return;
  }
  if (skip_ == skip::rest_of_event) {
    if (part.empty()) skip_ = skip::none;
    return;
  }
  if (data_.size() + line_.size() + part.size() > max_event_bytes) {
    drop_event(skip::rest_of_event);
    return;
  }
  std::string_view line = part;
  if (!line_.empty()) {
    line_ += part;
    line = line_;
  }
  if (line.empty()) {
    if (has_data_) out.push_back({type_.empty() ? "message" : std::move(type_), std::move(data_)});
    type_.clear();
    data_.clear();
    has_data_ = false;
  } else if (line.front() != ':') {
    const std::size_t colon = line.find(':');
    const std::string_view field = line.substr(0, colon);
    std::string_view value = colon == std::string_view::npos ? "" : line.substr(colon + 1);
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    if (field == "data") {
      if (has_data_) data_ += '\n';
      data_ += value;
      has_data_ = true;
    } else if (field == "event") {
      type_.assign(value);
    }
  }
  line_.clear();
}

void sse_reader::drop_event(skip next) noexcept {
  // Assigning empty strings gives their memory back, which clear() would keep.
  line_ = std::string();
  data_ = std::string();
  type_ = std::string();
  has_data_ = false;
  skip_ = next;
}

bool openai_stream_reader::feed(std::string_view bytes) {
  return read_summary(events_, summary_, bytes, take_openai_event);
}

bool messages_stream_reader::feed(std::string_view bytes) {
  return read_summary(events_, summary_, bytes, take_messages_event);
}

anthropic_stream_translator::anthropic_stream_translator(std::string_view model, long created,
                                                         bool include_usage)
    : created_(created), include_usage_(include_usage) {
  try {
    model_ = model;
    id_ = "chatcmpl-" + std::to_string(created);
  } catch (const std::bad_alloc&) {
    // Out of memory already: the first feed or finish ends the stream with an error.
    summary_.error_seen = true;
  }
}

void anthropic_stream_translator::feed(std::string_view bytes, std::string& out) {
  if (finished_) return;
  if (summary_.error_seen) {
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

void anthropic_stream_translator::take_event(const sse_reader::event& e, std::string& out) {
  json_ptr doc = parse_event(e.data);
  if (!doc) return;
  // The event line names the event; its data's "type" says the same, and serves without one.
  const std::string_view type = e.type != "message" ? e.type : string_member(doc.get(), "type");
  auto head = [this] { return chunk_head{id_, model_, created_}; };
  auto send_role = [&] { this->send_role(out); };

  if (type == "message_start") {
    if (role_sent_) return;  // a second one, or one after the text began
    json_object* message = json_member(doc.get(), "message", json_type_object);
    if (const std::string_view id = string_member(message, "id"); !id.empty()) id_ = id;
    if (const std::string_view model = string_member(message, "model"); !model.empty()) {
      model_ = model;
    }
    json_object* usage = json_member(message, "usage", json_type_object);
    read_anthropic_prompt(usage, summary_, cached_);
    send_role();
  } else if (type == "content_block_start") {
    take_block_start(doc.get(), out);
  } else if (type == "content_block_delta") {
    json_object* delta = json_member(doc.get(), "delta", json_type_object);
    if (string_member(delta, "type") == "input_json_delta") {
      take_arguments(doc.get(), delta, out);
      return;
    }
    if (string_member(delta, "type") != "text_delta") return;
    const std::string_view text = string_member(delta, "text");
    if (text.empty()) return;
    send_role();
    json_ptr content = made(json_object_new_object());
    add(content.get(), "content", string_value(text));
    append_choice_chunk(out, head(), std::move(content), {});
    if (summary_.keep_text) summary_.text += text;
    summary_.first_text_seen = true;
  } else if (type == "message_delta") {
    json_object* usage = json_member(doc.get(), "usage", json_type_object);
    read_anthropic_prompt(usage, summary_, cached_);
    if (read_count(usage, "output_tokens", summary_.completion_tokens)) summary_.has_usage = true;
    json_object* delta = json_member(doc.get(), "delta", json_type_object);
    json_object* stop = json_member(delta, "stop_reason", json_type_string);
    if (stop == nullptr) return;
    send_role();
    append_choice_chunk(out, head(), made(json_object_new_object()),
                        finish_reason(json_text_of(stop)));
  } else if (type == "message_stop") {
    std::string tail;
    if (include_usage_) append_usage_chunk(tail, head(), summary_, cached_);
    tail += done_event;
    out += tail;
    summary_.done_seen = true;
    finished_ = true;
  } else if (type == "error") {
    json_object* error = json_member(doc.get(), "error", json_type_object);
    std::string_view message = string_member(error, "message");
    std::string_view kind = string_member(error, "type");
    out += error_events(message.empty() ? "the provider reported an error" : message,
                        kind.empty() ? "api_error" : kind);
    summary_.error_seen = true;
    finished_ = true;
  }
}

// A tool_use block's start: the next tool call index, announced with its id and name.
void anthropic_stream_translator::take_block_start(json_object* doc, std::string& out) {
  json_object* block = json_member(doc, "content_block", json_type_object);
  json_object* index = json_member(doc, "index", json_type_int);
  if (string_member(block, "type") != "tool_use" || index == nullptr) return;
  const std::string_view id = string_member(block, "id");
  const std::string_view name = string_member(block, "name");
  if (id.empty() || name.empty()) return;
  const int call = static_cast<int>(tool_blocks_.size());
  tool_blocks_.push_back(json_object_get_int64(index));
  send_role(out);
  append_choice_chunk(out, chunk_head{id_, model_, created_}, tool_call_start(call, id, name), {});
}

// An input_json_delta: a piece of the arguments of the tool call its block started.
void anthropic_stream_translator::take_arguments(json_object* doc, json_object* delta,
                                                 std::string& out) {
  json_object* index = json_member(doc, "index", json_type_int);
  const std::string_view piece = string_member(delta, "partial_json");
  if (index == nullptr || piece.empty()) return;
  const std::int64_t block = json_object_get_int64(index);
  for (std::size_t call = tool_blocks_.size(); call-- > 0;) {
    if (tool_blocks_[call] != block) continue;
    append_choice_chunk(out, chunk_head{id_, model_, created_},
                        tool_call_arguments(static_cast<int>(call), piece), {});
    return;
  }
}

void anthropic_stream_translator::send_role(std::string& out) {
  if (role_sent_) return;
  json_ptr delta = made(json_object_new_object());
  add(delta.get(), "role", string_value("assistant"));
  add(delta.get(), "content", string_value(""));
  append_choice_chunk(out, chunk_head{id_, model_, created_}, std::move(delta), {});
  role_sent_ = true;
}

void anthropic_stream_translator::finish(std::string& out) {
  if (!finished_) end_with_error(out, "the provider's stream ended early");
}

void anthropic_stream_translator::break_off(std::string_view message, std::string& out) {
  if (!finished_) end_with_error(out, message);
}

void anthropic_stream_translator::end_with_error(std::string& out,
                                                 std::string_view message) noexcept {
  finished_ = true;
  summary_.error_seen = true;
  try {
    out += error_events(message, "api_error");
  } catch (const std::bad_alloc&) {
    // Nothing more can be said; the connection's end tells the client.
  }
}

std::string stream_error_events(std::string_view message, std::string_view type) {
  try {
    return error_events(message, type);
  } catch (const std::bad_alloc&) {
    return {};
  }
}

json_ptr openai_error_object(json_ptr message, json_ptr type, std::string_view code) {
  json_ptr inner(json_object_new_object());
  json_ptr outer(json_object_new_object());
  if (!inner || !outer || !json_add(inner.get(), "message", std::move(message)) ||
      !json_add(inner.get(), "type", std::move(type)) ||
      json_object_object_add(inner.get(), "param", nullptr) != 0) {
    return nullptr;
  }
  if (code.empty() ? json_object_object_add(inner.get(), "code", nullptr) != 0
                   : !json_add(inner.get(), "code", json_string(code))) {
    return nullptr;
  }
  if (!json_add(outer.get(), "error", std::move(inner))) return nullptr;
  return outer;
}
