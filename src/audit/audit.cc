// Audit records: the request identifier, start time, model and prompt taken at interpretation,
// the token counts taken when the transfer is drained, and the JSON line written in log mode.
#include "audit/audit.h"

#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "client/client.h"
#include "daemon/daemon.h"
#include "routing/family.h"
#include "routing/routing.h"

namespace {

// The kernel's random source, opened once (open_random_source), or -1.
int random_fd = -1;

/// Fills `out` from the kernel's random source with one read. A source that could not be opened
/// at start-up is tried again here. False when it cannot be opened or gives fewer than 16
/// bytes.
bool read_random_bytes(unsigned char out[16]) {
  if (random_fd < 0) open_random_source();
  if (random_fd < 0) return false;
  return read(random_fd, out, 16) == 16;
}

// Calls `piece` with each text that one message gives the prompt, in order, and returns how
// many: its string "content", or (with `text_parts`) the texts of the text parts of a
// "content" array.
template <class Piece>
std::size_t for_each_text(const json_object* message, bool text_parts, Piece piece) {
  json_object* content = json_member(message, "content");
  if (json_object_is_type(content, json_type_string)) {
    piece(json_text_of(content));
    return 1;
  }
  if (!text_parts || !json_object_is_type(content, json_type_array)) return 0;
  std::size_t count = 0;
  for (std::size_t i = 0; i < json_object_array_length(content); ++i) {
    json_object* part = json_object_array_get_idx(content, i);
    json_object* type = json_member(part, "type", json_type_string);
    json_object* text = json_member(part, "text", json_type_string);
    if (type == nullptr || text == nullptr || json_text_of(type) != "text") continue;
    piece(json_text_of(text));
    ++count;
  }
  return count;
}

/// The model to record: the request's "model" string as it is (even empty), otherwise the
/// provider's default. Null when there is neither or the copy fails.
c_text recorded_model(const json_object* request, const provider_entry* provider) {
  if (json_object* m = json_member(request, "model", json_type_string)) {
    return copy_bytes(json_text_of(m));
  }
  if (provider == nullptr || provider->default_model == nullptr) return {};
  return copy_bytes(provider->default_model);
}

}  // namespace

void open_random_source() {
  if (random_fd < 0) random_fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
}

c_buf format_request_id(const unsigned char random_bytes[16]) {
  unsigned char b[16];
  std::memcpy(b, random_bytes, sizeof b);
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4 (RFC 4122)
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  c_buf text(static_cast<char*>(std::malloc(37)));
  if (!text) return text;
  // Lowercase hex in the 8-4-4-4-12 layout.
  static const char hex[] = "0123456789abcdef";
  char* out = text.get();
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) *out++ = '-';
    *out++ = hex[b[i] >> 4];
    *out++ = hex[b[i] & 0xf];
  }
  *out = '\0';
  return text;
}

joined_prompt join_prompt(const json_object* messages, bool text_parts) {
  joined_prompt out;
  if (!json_object_is_type(messages, json_type_array)) return out;
  // The messages object is only read; json-c's array accessors just lack const.
  auto* array = const_cast<json_object*>(messages);
  const std::size_t n = json_object_array_length(array);

  // First pass: size the text, so that it takes a single allocation. The texts are taken
  // with their lengths: a NUL inside one does not end it.
  std::size_t total = 0;
  bool too_long = false;
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t pieces =
        for_each_text(json_object_array_get_idx(array, i), text_parts, [&](std::string_view t) {
          too_long = too_long || t.size() + 1 > SIZE_MAX - 1 - total;
          if (!too_long) total += t.size() + 1;  // with a line feed after it
        });
    // The last element's last text has no line feed after it.
    if (pieces > 0 && i + 1 == n) --total;
  }
  if (too_long) return out;
  c_buf text(static_cast<char*>(std::malloc(total + 1)));
  if (!text) return out;

  // Second pass: a line feed follows each text except the last one of the last element.
  std::size_t pos = 0;
  for (std::size_t i = 0; i < n; ++i) {
    for_each_text(json_object_array_get_idx(array, i), text_parts, [&](std::string_view t) {
      std::memcpy(text.get() + pos, t.data(), t.size());
      pos += t.size();
      text.get()[pos++] = '\n';
    });
  }
  if (pos > total) --pos;  // the line feed counted out above
  text.get()[pos] = '\0';
  out.present = true;
  out.text = c_text{std::move(text), pos};
  return out;
}

json_ptr usage_from_response(provider_family family, const char* body) {
  if (body == nullptr) return nullptr;
  json_ptr doc = parse_json_text(body);
  return usage_from_document(family, doc.get());
}

json_ptr usage_from_document(provider_family family, json_object* doc) {
  if (!json_object_is_type(doc, json_type_object)) return nullptr;

  const family_ops& ops = ops_of(family);
  const json_object* holder = doc;
  if (ops.usage_member != nullptr) {
    holder = json_member(doc, ops.usage_member, json_type_object);
    if (holder == nullptr) return nullptr;
  }
  json_object* in = json_member(holder, ops.tokens_in_member);
  json_object* out = json_member(holder, ops.tokens_out_member);
  if (in == nullptr || out == nullptr) return nullptr;

  // The counters are shared with the parsed response: each gets one more reference, which the
  // usage object owns, so they outlive the document.
  return usage_object(json_ptr(json_object_get(in)), json_ptr(json_object_get(out)));
}

json_ptr usage_object(json_ptr token_in, json_ptr token_out) {
  json_ptr usage(json_object_new_object());
  if (!usage || !json_add(usage.get(), "token_in", std::move(token_in)) ||
      !json_add(usage.get(), "token_out", std::move(token_out))) {
    return nullptr;
  }
  return usage;
}

void start_audit_record(audit_record& a, const provider_entry* row) {
  unsigned char bytes[16];
  a.request_id = read_random_bytes(bytes) ? format_request_id(bytes) : nullptr;
  gettimeofday(&a.started_at, nullptr);
  a.provider = row != nullptr ? row->name : nullptr;
}

void capture_audit_fields(audit_record& a, const provider_entry* row, json_object* request,
                          bool text_parts) {
  start_audit_record(a, row);
  a.model = recorded_model(request, row);
  joined_prompt prompt = join_prompt(json_member(request, "messages"), text_parts);
  a.prompt = prompt.present ? std::move(prompt.text) : c_text{};
}

bool format_timestamp(const timeval& tv, char out[32]) {
  std::tm parts{};
  const std::time_t seconds = tv.tv_sec;
  if (gmtime_r(&seconds, &parts) == nullptr) return false;
  // Years outside 0..9999 would not fit the fixed 19-character layout.
  if (std::strftime(out, 24, "%Y-%m-%dT%H:%M:%S", &parts) != 19) return false;
  const long millis = static_cast<long>(tv.tv_usec / 1000);
  if (millis < 0 || millis > 999) return false;
  std::snprintf(out + 19, 32 - 19, ".%03ldZ", millis);
  return true;
}

std::int64_t latency_ms(const timeval& start, const timeval& now) {
  // Integer division truncates toward zero, also for a negative microsecond difference.
  return (static_cast<std::int64_t>(now.tv_sec) - start.tv_sec) * 1000 +
         (static_cast<std::int64_t>(now.tv_usec) - start.tv_usec) / 1000;
}

namespace {

// The record's text, kept between records so that writing one allocates nothing once it is
// large enough.
json_text record_line;

// Length of the well-formed UTF-8 sequence that `s` begins with (1 to 4 bytes), or 0 when its
// first byte begins none: a stray continuation byte, an overlong form, a surrogate, a value
// above U+10FFFF or a sequence cut short.
std::size_t utf8_sequence(const unsigned char* s, std::size_t n) {
  const unsigned char b = s[0];
  if (b < 0x80) return 1;
  std::size_t len = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
  if (b >= 0xC2 && b <= 0xDF) {
    len = 2;
  } else if (b >= 0xE0 && b <= 0xEF) {
    len = 3;
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    len = 4;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (n < len || s[1] < lo || s[1] > hi) return 0;
  for (std::size_t i = 2; i < len; ++i) {
    if (s[i] < 0x80 || s[i] > 0xBF) return 0;
  }
  return len;
}

// Rewrites `line` with each byte that begins no well-formed UTF-8 sequence replaced by U+FFFD
// (EF BF BD); a line that is all well formed is left as it is, without a copy. False when out
// of memory.
bool replace_invalid_utf8(json_text& line) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(line.data.get());
  std::size_t i = 0;
  while (i < line.len) {
    const std::size_t n = utf8_sequence(bytes + i, line.len - i);
    if (n == 0) break;
    i += n;
  }
  if (i == line.len) return true;
  json_text fixed;
  if (!fixed.append(line.data.get(), i)) return false;
  while (i < line.len) {
    const std::size_t n = utf8_sequence(bytes + i, line.len - i);
    if (!(n == 0 ? fixed.append("\xEF\xBF\xBD", 3) : fixed.append(line.data.get() + i, n))) {
      return false;
    }
    i += n == 0 ? 1 : n;
  }
  line = std::move(fixed);
  return true;
}

}  // namespace

bool format_audit_line(const audit_fields& f, json_text& out) {
  out.len = 0;
  bool first = true;
  bool ok = true;
  // Each member as json-c's spaced style writes it: "{ ", ", " between members, " }".
  auto key = [&](const char* name) {
    ok = ok && out.append(first ? "{ \"" : ", \"", 3) && out.append(name, std::strlen(name)) &&
         out.append("\": ", 3);
    first = false;
  };
  auto text = [&](const char* name, audit_text value) {
    if (value.data == nullptr) return;
    key(name);
    ok = ok && append_json_string(out, value.data, value.len);
  };
  auto integer = [&](const char* name, std::int64_t value) {
    char digits[24];
    const int n = std::snprintf(digits, sizeof digits, "%" PRId64, value);
    key(name);
    ok = ok && out.append(digits, static_cast<std::size_t>(n));
  };
  auto value = [&](const char* name, json_object* v) {
    if (v == nullptr) return;
    std::size_t n = 0;
    const char* shown = json_object_to_json_string_length(v, JSON_C_TO_STRING_SPACED, &n);
    if (shown == nullptr) return;
    key(name);
    ok = ok && out.append(shown, n);
  };
  auto flag = [&](const char* name) {
    key(name);
    ok = ok && out.append("true", 4);
  };

  text("timestamp", f.timestamp);
  text("request_id", f.request_id);
  text("user", f.user);
  text("provider", f.provider);
  text("model", f.model);
  text("prompt", f.prompt);
  text("response", f.response);
  integer("status_code", static_cast<std::int32_t>(f.status));
  integer("latency_ms", f.latency_ms);
  value("usage", f.usage);
  text("door", f.door);
  text("route", f.route);
  if (f.stream) {
    flag("stream");
    if (f.first_byte_ms >= 0) integer("first_byte_ms", f.first_byte_ms);
    if (f.cancelled) flag("cancelled");
  }
  value("peer", f.peer);  // the calling program, always last
  return ok && out.append(" }\n", 3) && replace_invalid_utf8(out);
}

void emit_audit_record(client_conn* c, audit_record& a, const char* response_text) {
  if (!log_enabled || c == nullptr) return;
  audit_fields f;
  timeval now{};
  gettimeofday(&now, nullptr);
  char stamp[32];
  if (format_timestamp(now, stamp)) f.timestamp = stamp;
  f.request_id = a.request_id.get();
  f.user = c->user_name.get();
  f.provider = a.provider;
  f.model = a.model;
  f.prompt = a.prompt;
  f.response = response_text;
  f.status = a.status;
  gettimeofday(&now, nullptr);
  f.latency_ms = latency_ms(a.started_at, now);
  f.usage = a.usage.get();
  f.door = a.door;
  f.route = a.route;
  f.stream = a.stream;
  f.first_byte_ms = a.first_byte_ms;
  f.cancelled = a.cancelled;
  if (c->peer) confirm_peer(c);
  f.peer = c->peer.get();
  const bool written = format_audit_line(f, record_line);
  a.usage.reset();  // recorded once
  // Out of memory, the record is dropped rather than written in part.
  if (!written) return;
  // One write keeps the record a single uninterrupted line.
  std::fwrite(record_line.data.get(), 1, record_line.len, stderr);
  std::fflush(stderr);
}
