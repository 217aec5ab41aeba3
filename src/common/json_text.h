// JSON text written directly, without building json-c values: a growing text, and strings
// escaped exactly as json-c escapes them. Header only.
#ifndef DUVUZO_COMMON_JSON_TEXT_H
#define DUVUZO_COMMON_JSON_TEXT_H

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "common/buf.h"

/// A growing, NUL-terminated text.
struct json_text {
  c_buf data;
  std::size_t len = 0;
  std::size_t cap = 0;

  /// Appends `n` bytes; false when it cannot grow (the text is then unchanged).
  bool append(const char* bytes, std::size_t n) {
    // No object is larger than PTRDIFF_MAX bytes; this also keeps len + n + 1 from wrapping.
    if (n >= static_cast<std::size_t>(PTRDIFF_MAX) - len) return false;
    if (len + n + 1 > cap) {
      std::size_t grown = cap == 0 ? 256 : cap;
      while (grown < len + n + 1) {
        if (grown > static_cast<std::size_t>(-1) / 2) return false;
        grown *= 2;
      }
      void* p = std::realloc(data.get(), grown);
      if (p == nullptr) return false;
      data.release();
      data.reset(static_cast<char*>(p));
      cap = grown;
    }
    if (n > 0) std::memcpy(data.get() + len, bytes, n);
    len += n;
    data.get()[len] = '\0';
    return true;
  }
  bool append(const char* text) { return append(text, std::strlen(text)); }
};

/// Appends the `n` bytes of `text` as a JSON string the way json-c writes one: quoted, with \b
/// \n \r \t \f \" \\ and \/ escaped, other bytes below 0x20 (NUL included) as \u00xx,
/// everything else as it is. False when out of memory.
inline bool append_json_string(json_text& out, const char* text, std::size_t n_bytes) {
  static const char hex[] = "0123456789abcdef";
  if (!out.append("\"", 1)) return false;
  const char* run = text;  // start of the bytes not yet copied
  const char* p = text;
  for (const char* end = text + n_bytes; p != end; ++p) {
    const unsigned char ch = static_cast<unsigned char>(*p);
    char escaped[6] = {'\\'};
    std::size_t n = 2;
    switch (ch) {
      case '\b':
        escaped[1] = 'b';
        break;
      case '\n':
        escaped[1] = 'n';
        break;
      case '\r':
        escaped[1] = 'r';
        break;
      case '\t':
        escaped[1] = 't';
        break;
      case '\f':
        escaped[1] = 'f';
        break;
      case '"':
      case '\\':
      case '/':
        escaped[1] = static_cast<char>(ch);
        break;
      default:
        if (ch >= 0x20) continue;
        std::memcpy(escaped + 1, "u00", 3);
        escaped[4] = hex[ch >> 4];
        escaped[5] = hex[ch & 0xf];
        n = 6;
    }
    if (!out.append(run, static_cast<std::size_t>(p - run)) || !out.append(escaped, n)) {
      return false;
    }
    run = p + 1;
  }
  return out.append(run, static_cast<std::size_t>(p - run)) && out.append("\"", 1);
}

/// The same for the NUL-terminated `text`.
inline bool append_json_string(json_text& out, const char* text) {
  return append_json_string(out, text, std::strlen(text));
}

#endif  // DUVUZO_COMMON_JSON_TEXT_H
