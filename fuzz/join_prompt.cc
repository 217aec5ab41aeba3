// Fuzz target for prompt joining: any JSON value as the "messages" member, checked against a
// direct reading of the rule (the string contents in order, each followed by a line feed
// unless it comes from the array's last element).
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  json_ptr messages(json_tokener_parse(text.c_str()));
  joined_prompt joined = join_prompt(messages.get());
  if (!json_object_is_type(messages.get(), json_type_array)) {
    check(!joined.present && !joined.text, "a prompt from something that is not an array");
    return 0;
  }
  check(joined.present && joined.text != nullptr, "no prompt for an array");
  std::string want;
  const std::size_t n = json_object_array_length(messages.get());
  for (std::size_t i = 0; i < n; ++i) {
    json_object* m = json_object_array_get_idx(messages.get(), i);
    json_object* content = nullptr;
    if (!json_object_is_type(m, json_type_object) ||
        !json_object_object_get_ex(m, "content", &content) ||
        !json_object_is_type(content, json_type_string)) {
      continue;
    }
    // The prompt is a C string: a content is taken up to its first NUL.
    want += json_object_get_string(content);
    if (i + 1 < n) want += '\n';
  }
  check(want == joined.text.get(), "prompt differs from the joined contents");
  return 0;
}
