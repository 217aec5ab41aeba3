// json-c values: their owners, reading a member, and adding an owned member. Header only.
#ifndef DUVUZO_COMMON_JSON_H
#define DUVUZO_COMMON_JSON_H

#include <json-c/json.h>
#include <json-c/printbuf.h>
#include <string.h>

#include <cstddef>
#include <memory>
#include <string_view>
#include <utility>

struct json_put {
  void operator()(json_object* j) const noexcept { json_object_put(j); }
};
/// One owned reference to a json-c value.
using json_ptr = std::unique_ptr<json_object, json_put>;

struct tokener_free {
  void operator()(json_tokener* t) const noexcept { json_tokener_free(t); }
};
using tokener_ptr = std::unique_ptr<json_tokener, tokener_free>;

/// The process's one kept tokener, reset and ready for a new text; null when it cannot be made
/// (out of memory), and a later call tries again. Making a tokener allocates its state stack,
/// so parsers reuse this one instead: take it, parse one text, and call json_tokener_reset
/// when done, which also drops what a failed parse left in it. Single-threaded use only.
inline json_tokener* kept_tokener() {
  static tokener_ptr tok;
  if (!tok) {
    tok.reset(json_tokener_new());
  } else {
    json_tokener_reset(tok.get());
  }
  return tok.get();
}

/// The nesting a deep tokener accepts: far beyond what real tool parameter schemas reach
/// (json-c's default of 32 is not).
inline constexpr int deep_json_depth = 256;
/// The same for a second kept tokener that accepts nesting up to deep_json_depth.
inline json_tokener* kept_deep_tokener() {
  static tokener_ptr tok;
  if (!tok) {
    tok.reset(json_tokener_new_ex(deep_json_depth));
  } else {
    json_tokener_reset(tok.get());
  }
  return tok.get();
}

/// One value parsed with the kept tokener, and json-c's verdict on the text.
struct json_parsed {
  json_ptr value;  ///< null unless `error` is json_tokener_success (and for the literal null)
  json_tokener_error error = json_tokener_success;
  bool no_tokener = false;  ///< the kept tokener could not be made: out of memory
};
/// Parses `len` bytes of `text` (-1: up to and including its NUL) with the kept tokener, and
/// leaves the tokener reset. What follows the first value is not looked at. `deep`: the deep
/// tokener parses it (nesting up to deep_json_depth instead of json-c's default).
inline json_parsed parse_json(const char* text, int len, bool deep = false) {
  json_parsed out;
  json_tokener* tok = deep ? kept_deep_tokener() : kept_tokener();
  if (tok == nullptr) {
    out.no_tokener = true;
    return out;
  }
  out.value.reset(json_tokener_parse_ex(tok, text, len));
  out.error = json_tokener_get_error(tok);
  if (out.error != json_tokener_success) out.value.reset();
  json_tokener_reset(tok);
  return out;
}

/// What json_tokener_parse gives for the NUL-terminated `text` (null for a text that is not
/// one JSON value, and for the literal null), made with the kept tokener.
inline json_ptr parse_json_text(const char* text) { return std::move(parse_json(text, -1).value); }

/// Wipes the bytes of the string value `s` (a key) in place, before its object is freed; does
/// nothing for another value.
inline void wipe_json_string(json_object* s) {
  if (!json_object_is_type(s, json_type_string)) return;
  explicit_bzero(const_cast<char*>(json_object_get_string(s)),
                 static_cast<std::size_t>(json_object_get_string_len(s)));
}
/// Wipes what the kept tokener (`deep`: the deep one) holds of the last text it parsed (its
/// string buffer), after a text that held a key.
inline void wipe_kept_tokener(bool deep = false) {
  json_tokener* tok = deep ? kept_deep_tokener() : kept_tokener();
  if (tok != nullptr && tok->pb != nullptr && tok->pb->buf != nullptr) {
    explicit_bzero(tok->pb->buf, static_cast<std::size_t>(tok->pb->size));
  }
}

/// The text of the string value `s`, borrowed (empty for a value that is not a string).
inline std::string_view json_text_of(json_object* s) {
  return {json_object_get_string(s), static_cast<std::size_t>(json_object_get_string_len(s))};
}
/// A new string value holding `text` (NUL bytes included); null when out of memory.
inline json_ptr json_string(std::string_view text) {
  return json_ptr(json_object_new_string_len(text.data(), static_cast<int>(text.size())));
}

/// The value of member `key` of `o`, borrowed; null when `o` is not an object or the member is
/// missing or JSON null.
inline json_object* json_member(const json_object* o, const char* key) {
  json_object* value = nullptr;
  if (!json_object_object_get_ex(o, key, &value)) return nullptr;
  return value;
}

/// The same, and null as well when the member's value is not of `type`.
inline json_object* json_member(const json_object* o, const char* key, json_type type) {
  json_object* value = json_member(o, key);
  return json_object_is_type(value, type) ? value : nullptr;
}

/// Adds `value` to the object `o` as member `key`; true when `o` took it. A null `value` adds
/// nothing and gives false: here it stands for a failed allocation, not for JSON null.
inline bool json_add(json_object* o, const char* key, json_ptr value) {
  if (!value || json_object_object_add(o, key, value.get()) != 0) return false;
  value.release();
  return true;
}

#endif  // DUVUZO_COMMON_JSON_H
