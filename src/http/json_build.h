// Building json-c values where running out of memory throws std::bad_alloc, for the door's
// translators: each public translator catches it once instead of checking every call.
// Header only.
#ifndef DUVUZO_HTTP_JSON_BUILD_H
#define DUVUZO_HTTP_JSON_BUILD_H

#include <cstdint>
#include <new>
#include <string>
#include <string_view>
#include <utility>

#include "common/json.h"

namespace json_build {

/// `v` owned; throws when it is null (a failed allocation).
inline json_ptr made(json_object* v) {
  if (v == nullptr) throw std::bad_alloc();
  return json_ptr(v);
}
inline json_ptr object() { return made(json_object_new_object()); }
inline json_ptr array() { return made(json_object_new_array()); }
inline json_ptr text(std::string_view s) { return made(json_string(s).release()); }
inline json_ptr integer(std::int64_t n) { return made(json_object_new_int64(n)); }
inline json_ptr boolean(bool b) { return made(json_object_new_boolean(b ? 1 : 0)); }
/// One more reference to the borrowed, non-null `v`.
inline json_ptr share(json_object* v) { return json_ptr(json_object_get(v)); }

/// Sets member `key` of `o` to `v`.
inline void set(json_object* o, const char* key, json_ptr v) {
  if (!json_add(o, key, std::move(v))) throw std::bad_alloc();
}
/// Sets member `key` of `o` to JSON null.
inline void set_null(json_object* o, const char* key) {
  if (json_object_object_add(o, key, nullptr) != 0) throw std::bad_alloc();
}
/// Appends `v` to the array `a`.
inline void push(json_object* a, json_ptr v) {
  if (!v || json_object_array_add(a, v.get()) != 0) throw std::bad_alloc();
  v.release();
}
/// The compact JSON text of `v`, as the door sends JSON ("/" not escaped).
inline std::string json_of(json_object* v) {
  std::size_t n = 0;
  const char* s = json_object_to_json_string_length(
      v, JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE, &n);
  if (s == nullptr) throw std::bad_alloc();
  return std::string(s, n);
}
/// The length of the array `a`; 0 when `a` is not an array (json-c asserts on those).
inline std::size_t length_of(json_object* a) {
  return json_object_is_type(a, json_type_array) ? json_object_array_length(a) : 0;
}
/// The integer member `key` of `o`, 0 when it is missing or not an integer.
inline std::int64_t count_of(json_object* o, const char* key) {
  return json_object_get_int64(json_member(o, key, json_type_int));
}

/// The one JSON object `text` holds (whitespace around it allowed; read strictly), or null
/// when it holds anything else. Throws when out of memory.
inline json_ptr parse_object(std::string_view text) {
  json_tokener* tok = kept_tokener();
  if (tok == nullptr) throw std::bad_alloc();
  // Strict: no single-quoted strings or trailing commas, which json-c takes by default.
  json_tokener_set_flags(tok, JSON_TOKENER_STRICT);
  json_ptr v(json_tokener_parse_ex(tok, text.data(), static_cast<int>(text.size())));
  const bool ok = json_tokener_get_error(tok) == json_tokener_success;
  std::size_t end = json_tokener_get_parse_end(tok);
  json_tokener_set_flags(tok, 0);
  json_tokener_reset(tok);
  if (!ok || !json_object_is_type(v.get(), json_type_object)) return nullptr;
  while (end < text.size() &&
         (text[end] == ' ' || text[end] == '\t' || text[end] == '\n' || text[end] == '\r')) {
    ++end;
  }
  return end == text.size() ? std::move(v) : nullptr;
}

}  // namespace json_build

#endif  // DUVUZO_HTTP_JSON_BUILD_H
