// Token counts and plain text of the answers of each provider's own API, whole and streamed,
// and the plain text of their requests, for the audit line.
#include "audit/answer_usage.h"

#include <algorithm>
#include <climits>
#include <initializer_list>
#include <new>
#include <utility>
#include <vector>

#include "audit/audit.h"

namespace {

// The count member `key` of `o`: a non-negative integer, else -1.
std::int64_t count_member(const json_object* o, const char* key) {
  // Asking for json_type_int makes a missing, null or non-integer member come back as nullptr, so
  // all of these map to -1.
  json_object* n = json_member(o, key, json_type_int);
  if (n == nullptr) return -1;
  const std::int64_t v = json_object_get_int64(n);
  return v < 0 ? -1 : v;
}

// `to` takes the count `key` of `usage` when it is given.
void take_count(std::int64_t& to, const json_object* usage, const char* key) {
  // Overwrites `to` only when the count is given, so a later usage object that lacks a key keeps
  // the earlier value.
  if (const std::int64_t v = count_member(usage, key); v >= 0) to = v;
}

std::string_view string_member(const json_object* o, const char* key) {
  return json_text_of(json_member(o, key, json_type_string));
}

json_object* first_choice(const json_object* doc) {
  json_object* choices = json_member(doc, "choices", json_type_array);
  if (choices == nullptr || json_object_array_length(choices) == 0) return nullptr;
  return json_object_array_get_idx(choices, 0);
}

// Calls `piece` with the text of each part of `parts` whose "type" is one of `types`.
template <class Piece>
void for_each_part(json_object* parts, std::initializer_list<std::string_view> types, Piece piece) {
  // A missing or non-array `parts` yields no pieces; parts without a string "text" are also
  // skipped.
  if (!json_object_is_type(parts, json_type_array)) return;
  for (std::size_t i = 0; i < json_object_array_length(parts); ++i) {
    json_object* part = json_object_array_get_idx(parts, i);
    json_object* text = json_member(part, "text", json_type_string);
    const std::string_view type = string_member(part, "type");
    if (text != nullptr && std::find(types.begin(), types.end(), type) != types.end()) {
      piece(json_text_of(text));
    }
  }
}

// Appends the texts of the parts of `parts` whose "type" is one of `types`, joined.
void append_parts(capped_text& out, json_object* parts,
                  std::initializer_list<std::string_view> types) {
  for_each_part(parts, types, [&](std::string_view t) { out.append(t); });
}

// A string member, or the text parts of an array member: the message contents of chat.
void append_content(capped_text& out, json_object* content) {
  if (json_object_is_type(content, json_type_string)) {
    out.append(json_text_of(content));
  } else {
    append_parts(out, content, {"text"});
  }
}

void read_usage(api_kind kind, const json_object* usage, answer_account& a) {
  switch (kind) {
    case api_kind::chat:
    case api_kind::completions:
      take_count(a.input_tokens, usage, "prompt_tokens");
      take_count(a.output_tokens, usage, "completion_tokens");
      break;
    case api_kind::embeddings:
      take_count(a.input_tokens, usage, "prompt_tokens");
      // Embeddings have no output; output becomes 0 only once an input count is known, so
      // account_usage can still return null when the prompt count is missing.
      if (a.input_tokens >= 0) a.output_tokens = 0;
      break;
    case api_kind::messages:
      take_count(a.input_tokens, usage, "input_tokens");
      take_count(a.cache_read_tokens, usage, "cache_read_input_tokens");
      take_count(a.cache_write_tokens, usage, "cache_creation_input_tokens");
      take_count(a.output_tokens, usage, "output_tokens");
      break;
    case api_kind::responses:
      take_count(a.input_tokens, usage, "input_tokens");
      take_count(a.output_tokens, usage, "output_tokens");
      break;
    case api_kind::count_tokens:
    case api_kind::models:
      break;
  }
}

// The answer text of a whole answer `doc`.
void read_answer_text(api_kind kind, json_object* doc, capped_text& out) {
  switch (kind) {
    case api_kind::chat:
      append_content(out, json_member(json_member(first_choice(doc), "message"), "content"));
      break;
    case api_kind::completions:
      out.append(string_member(first_choice(doc), "text"));
      break;
    case api_kind::messages:
      append_parts(out, json_member(doc, "content"), {"text"});
      break;
    case api_kind::responses: {
      // A top-level output_text wins, and the output items are then not read at all.
      if (json_object* text = json_member(doc, "output_text", json_type_string)) {
        out.append(json_text_of(text));
        break;
      }
      json_object* output = json_member(doc, "output", json_type_array);
      for (std::size_t i = 0; output != nullptr && i < json_object_array_length(output); ++i) {
        json_object* item = json_object_array_get_idx(output, i);
        // Only items of type "message" carry answer text; other output items are skipped.
        if (string_member(item, "type") != "message") continue;
        append_parts(out, json_member(item, "content"), {"output_text"});
      }
      break;
    }
    case api_kind::embeddings:
    case api_kind::count_tokens:
    case api_kind::models:
      break;
  }
}

json_ptr parse_object(std::string_view text) {
  // parse_json takes an int length, so a body longer than INT_MAX is refused before the cast.
  if (text.size() > INT_MAX) return nullptr;
  json_ptr v = std::move(parse_json(text.data(), static_cast<int>(text.size())).value);
  // Arrays, scalars and failed parses all become null, so callers only check for an object.
  return json_object_is_type(v.get(), json_type_object) ? std::move(v) : nullptr;
}

// A prompt made of pieces joined with "\n".
struct prompt_builder {
  prompt_text& p;
  // Tracks whether anything was written, so the "\n" goes between pieces and never before the
  // first.
  bool any = false;
  void piece(std::string_view text) {
    if (any) p.text.append("\n");
    p.text.append(text);
    any = p.present = true;
  }
  // A string `value` is one piece; an array gives one per string in it or, with `parts`, per
  // part of one of those types (a string or an array of parts per element).
  void pieces(json_object* value, std::initializer_list<std::string_view> parts) {
    if (json_object_is_type(value, json_type_string)) {
      piece(json_text_of(value));
      return;
    }
    if (!json_object_is_type(value, json_type_array)) return;
    // An array marks the prompt present even if none of its elements yields text.
    p.present = true;
    for (std::size_t i = 0; i < json_object_array_length(value); ++i) {
      json_object* element = json_object_array_get_idx(value, i);
      // An empty type list (completions) takes string elements directly; with types, each
      // element's "content" is read instead.
      if (parts.size() == 0) {
        if (json_object_is_type(element, json_type_string)) piece(json_text_of(element));
        continue;
      }
      json_object* content = json_member(element, "content");
      if (json_object_is_type(content, json_type_string)) {
        piece(json_text_of(content));
      } else {
        for_each_part(content, parts, [&](std::string_view t) { piece(t); });
      }
    }
  }
};

void messages_prompt(const json_object* request, prompt_builder& b) {
  json_object* system = json_member(request, "system");
  if (json_object_is_type(system, json_type_string)) {
    b.piece(json_text_of(system));
  } else {
    for_each_part(system, {"text"}, [&](std::string_view t) { b.piece(t); });
  }
  // The joined messages go in as a single piece after the system text, separated from it by one
  // "\n".
  joined_prompt joined = join_prompt(json_member(request, "messages"), true);
  if (joined.present) b.piece(joined.text.view());
}

void responses_prompt(const json_object* request, prompt_builder& b) {
  if (json_object* instructions = json_member(request, "instructions", json_type_string)) {
    b.piece(json_text_of(instructions));
  }
  b.pieces(json_member(request, "input"), {"input_text", "output_text", "text"});
}

}  // namespace

void capped_text::append(std::string_view piece) noexcept {
  if (cut) return;
  std::size_t n = piece.size();
  // If the text already exceeds the limit, room is 0 and nothing is appended.
  const std::size_t room = limit > text.size() ? limit - text.size() : 0;
  if (n > room) {
    n = room;
    while (n > 0 && (static_cast<unsigned char>(piece[n]) & 0xC0) == 0x80) --n;
    cut = true;
  }
  try {
    text.append(piece.data(), n);
  } catch (const std::bad_alloc&) {
    // A failed allocation is treated like reaching the limit: the text stays as it was and later
    // appends are ignored.
    cut = true;
  }
}

std::int64_t answer_account::token_in() const {
  std::int64_t sum = -1;
  // Only the given counts are added; for example, input 10, cache_read -1 and cache_write 5 give
  // 15.
  for (const std::int64_t n : {input_tokens, cache_read_tokens, cache_write_tokens}) {
    if (n < 0) continue;
    if (sum < 0) {
      sum = n;
    } else if (__builtin_add_overflow(sum, n, &sum)) {
      sum = INT64_MAX;
    }
  }
  return sum;
}

json_ptr account_usage(const answer_account& a) {
  const std::int64_t in = a.token_in();
  // Both sides must be known; otherwise the audit line gets no usage object.
  if (in < 0 || a.output_tokens < 0) return nullptr;
  return usage_object(json_ptr(json_object_new_int64(in)),
                      json_ptr(json_object_new_int64(a.output_tokens)));
}

answer_account read_whole_answer(api_kind kind, std::string_view body,
                                 std::size_t text_limit) noexcept {
  answer_account a;
  a.text.limit = text_limit;
  json_ptr doc = parse_object(body);
  if (!doc) return a;
  read_usage(kind, json_member(doc.get(), "usage", json_type_object), a);
  read_answer_text(kind, doc.get(), a.text);
  // The error message is used only when no answer text was found, so a partial answer is never
  // replaced by it.
  if (a.text.text.empty()) {
    a.text.append(string_member(json_member(doc.get(), "error", json_type_object), "message"));
  }
  return a;
}

answer_stream_account::answer_stream_account(api_kind kind, std::size_t text_limit) : kind_(kind) {
  account_.text.limit = text_limit;
}

void answer_stream_account::take_event(std::string_view type, std::string_view data) noexcept {
  // The [DONE] sentinel is dropped before parsing; it would fail parse_object anyway.
  if (data == "[DONE]") return;
  json_ptr doc = parse_object(data);
  if (!doc) return;
  if (type == "message") {
    // Without an event line, the data's "type" names the event (Responses and Messages send
    // both, the same).
    if (const std::string_view named = string_member(doc.get(), "type"); !named.empty()) {
      type = named;
    }
  }
  take_object(type, doc.get());
}

void answer_stream_account::take_object(std::string_view type, json_object* doc) {
  answer_account& a = account_;
  switch (kind_) {
    case api_kind::chat:
    case api_kind::completions: {
      // Every chunk is checked for usage, and take_count keeps values only when given, so the last
      // chunk carrying usage wins.
      read_usage(kind_, json_member(doc, "usage", json_type_object), a);
      json_object* choice = first_choice(doc);
      a.text.append(kind_ == api_kind::chat ? string_member(json_member(choice, "delta"), "content")
                                            : string_member(choice, "text"));
      break;
    }
    case api_kind::messages:
      if (type == "message_start") {
        // In message_start, usage sits under "message"; in message_delta it is top-level, and its
        // counts replace the earlier ones.
        read_usage(kind_, json_member(json_member(doc, "message"), "usage", json_type_object), a);
      } else if (type == "message_delta") {
        read_usage(kind_, json_member(doc, "usage", json_type_object), a);
      } else if (type == "content_block_delta") {
        json_object* delta = json_member(doc, "delta", json_type_object);
        // Only text_delta blocks add text; other delta types in a content_block_delta are ignored.
        if (string_member(delta, "type") == "text_delta")
          a.text.append(string_member(delta, "text"));
      }
      break;
    case api_kind::responses:
      if (type == "response.output_text.delta") {
        a.text.append(string_member(doc, "delta"));
      } else if (type == "response.completed" || type == "response.incomplete") {
        // Usage is read from the final response object of a completed or incomplete response.
        read_usage(kind_, json_member(json_member(doc, "response"), "usage", json_type_object), a);
      }
      break;
    case api_kind::embeddings:
    case api_kind::count_tokens:
    case api_kind::models:
      break;
  }
}

bool answer_stream_account::feed(std::string_view bytes) noexcept {
  try {
    std::vector<sse_reader::event> events;
    const bool read = events_.feed(bytes, events);
    // Events are collected into a local vector and accounted in order within one feed.
    for (const sse_reader::event& e : events) take_event(e.type, e.data);
    return read;
  } catch (const std::bad_alloc&) {
    // Out of memory reports false; the reader's own false result is passed on the same way.
    return false;
  }
}

prompt_text request_prompt(api_kind kind, const json_object* request,
                           std::size_t text_limit) noexcept {
  prompt_text p;
  p.text.limit = text_limit;
  prompt_builder b{p};
  switch (kind) {
    case api_kind::chat: {
      joined_prompt joined = join_prompt(json_member(request, "messages"), true);
      // Chat takes present from join_prompt directly, not through the builder, so empty joined
      // text can still count as present.
      p.present = joined.present;
      if (joined.present) p.text.append(joined.text.view());
      break;
    }
    case api_kind::completions:
      // An empty type list makes an array prompt contribute only its string elements, one piece
      // each.
      b.pieces(json_member(request, "prompt"), {});
      break;
    case api_kind::messages:
      messages_prompt(request, b);
      break;
    case api_kind::responses:
      responses_prompt(request, b);
      break;
    case api_kind::embeddings:
    case api_kind::count_tokens:
    case api_kind::models:
      break;
  }
  return p;
}
