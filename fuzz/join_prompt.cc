// Fuzz target for prompt joining and the audit line: any JSON value as the "messages" member,
// joined for each door and checked against a direct reading of the rule (the texts in order,
// each followed by a line feed unless it is the last one of the array's last element; string
// contents, and on the HTTP door the texts of text parts); then the prompt in an audit line,
// which must be well-formed UTF-8 that json-c reads back, holding the prompt itself when the
// prompt was well formed.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "audit/audit.h"

namespace {

void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "join_prompt invariant broken: %s\n", what);
  std::abort();
}

// The texts that one message gives the prompt, read directly.
std::string message_texts(json_object* m, bool text_parts, std::size_t& count) {
  count = 0;
  json_object* content = nullptr;
  if (!json_object_is_type(m, json_type_object) ||
      !json_object_object_get_ex(m, "content", &content)) {
    return {};
  }
  if (json_object_is_type(content, json_type_string)) {
    count = 1;
    return std::string(json_text_of(content));
  }
  if (!text_parts || !json_object_is_type(content, json_type_array)) return {};
  std::string out;
  for (std::size_t i = 0; i < json_object_array_length(content); ++i) {
    json_object* part = json_object_array_get_idx(content, i);
    json_object *type = nullptr, *text = nullptr;
    if (!json_object_is_type(part, json_type_object) ||
        !json_object_object_get_ex(part, "type", &type) ||
        !json_object_object_get_ex(part, "text", &text) ||
        !json_object_is_type(type, json_type_string) || json_text_of(type) != "text" ||
        !json_object_is_type(text, json_type_string)) {
      continue;
    }
    if (count++ > 0) out += '\n';
    out += json_text_of(text);
  }
  return out;
}

bool well_formed_utf8(const std::string& s) {
  for (std::size_t i = 0; i < s.size();) {
    const unsigned char b = static_cast<unsigned char>(s[i]);
    std::size_t n = b < 0x80                 ? 1
                    : b >= 0xC2 && b <= 0xDF ? 2
                    : b >= 0xE0 && b <= 0xEF ? 3
                    : b >= 0xF0 && b <= 0xF4 ? 4
                                             : 0;
    if (n == 0 || i + n > s.size()) return false;
    const unsigned char c1 = n > 1 ? static_cast<unsigned char>(s[i + 1]) : 0x80;
    if ((b == 0xE0 && c1 < 0xA0) || (b == 0xED && c1 > 0x9F) || (b == 0xF0 && c1 < 0x90) ||
        (b == 0xF4 && c1 > 0x8F)) {
      return false;
    }
    for (std::size_t k = 1; k < n; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    }
    i += n;
  }
  return true;
}

void check_line(const std::string& prompt) {
  audit_fields f;
  f.prompt = {prompt.data(), prompt.size()};
  json_text line;
  check(format_audit_line(f, line), "no line");
  const std::string text(line.data.get(), line.len);
  check(well_formed_utf8(text), "the line is not well-formed UTF-8");
  json_ptr back(json_tokener_parse(text.c_str()));
  json_object* recorded = nullptr;
  check(json_object_object_get_ex(back.get(), "prompt", &recorded), "the line does not parse");
  if (well_formed_utf8(prompt)) check(json_text_of(recorded) == prompt, "prompt changed");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  json_ptr messages(json_tokener_parse(text.c_str()));
  for (bool text_parts : {false, true}) {
    joined_prompt joined = join_prompt(messages.get(), text_parts);
    if (!json_object_is_type(messages.get(), json_type_array)) {
      check(!joined.present && !joined.text, "a prompt from something that is not an array");
      return 0;
    }
    check(joined.present && joined.text, "no prompt for an array");
    std::string want;
    const std::size_t n = json_object_array_length(messages.get());
    for (std::size_t i = 0; i < n; ++i) {
      std::size_t count = 0;
      want += message_texts(json_object_array_get_idx(messages.get(), i), text_parts, count);
      if (count > 0 && i + 1 < n) want += '\n';
    }
    check(want == joined.text.view(), "prompt differs from the joined contents");
    check_line(want);
  }
  return 0;
}
