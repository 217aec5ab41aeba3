// duvuzo-ask: visible escapes for the control characters of text shown on a terminal.
#include "terminal_text.h"

#include <cstddef>
#include <utility>

namespace {

// The length of a UTF-8 character that starts with `lead` and the range of its second byte,
// from the table of well-formed byte sequences in the Unicode Standard (section 3.9, table
// 3-7); length 0 for a byte that starts none.
struct utf8_form {
  std::size_t length;
  unsigned char low, high;
};

utf8_form form_of(unsigned char lead) {
  if (lead >= 0xc2 && lead <= 0xdf) return {2, 0x80, 0xbf};
  if (lead == 0xe0) return {3, 0xa0, 0xbf};
  if (lead == 0xed) return {3, 0x80, 0x9f};  // not the surrogates
  if (lead >= 0xe1 && lead <= 0xef) return {3, 0x80, 0xbf};
  if (lead == 0xf0) return {4, 0x90, 0xbf};
  if (lead >= 0xf1 && lead <= 0xf3) return {4, 0x80, 0xbf};
  if (lead == 0xf4) return {4, 0x80, 0x8f};  // nothing above U+10FFFF
  return {0, 0, 0};
}

// The length of the well-formed character at the start of `s`, or 0 when `s` does not start
// with one; `cut` tells that `s` ends where the rest of the character could still follow.
std::size_t character_length(std::string_view s, bool& cut) {
  cut = false;
  const utf8_form form = form_of(static_cast<unsigned char>(s[0]));
  for (std::size_t i = 1; i < form.length; ++i) {
    if (i == s.size()) {
      cut = true;
      return 0;
    }
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < (i == 1 ? form.low : 0x80) || c > (i == 1 ? form.high : 0xbf)) return 0;
  }
  return form.length;
}

void append_escape(std::string& out, std::string_view prefix, unsigned char value) {
  static constexpr char hex[] = "0123456789abcdef";
  out += prefix;
  out += hex[value >> 4];
  out += hex[value & 0xf];
}

bool is_shown_ascii(unsigned char c) {
  return c < 0x80 && c != 0x7f && (c >= 0x20 || c == '\n' || c == '\t');
}

// Appends the shown form of `s` to `out`; returns the count of bytes taken: all of them when
// `at_end`, else all but a character cut short at the end.
std::size_t escape_onto(std::string_view s, bool at_end, std::string& out) {
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t plain = i;
    while (plain < s.size() && is_shown_ascii(static_cast<unsigned char>(s[plain]))) ++plain;
    out.append(s, i, plain - i);
    i = plain;
    if (i == s.size()) break;
    const unsigned char c = static_cast<unsigned char>(s[i]);
    bool cut = false;
    const std::size_t n = c < 0x80 ? 0 : character_length(s.substr(i), cut);
    if (cut && !at_end) break;
    if (n == 0) {
      // A control, or a lone byte 0x80 to 0x9f, is escaped; a lone byte above stays.
      if (c < 0xa0) {
        append_escape(out, "\\x", c);
      } else {
        out += static_cast<char>(c);
      }
      ++i;
    } else if (c == 0xc2 && static_cast<unsigned char>(s[i + 1]) < 0xa0) {
      append_escape(out, "\\u00", static_cast<unsigned char>(s[i + 1]));
      i += 2;
    } else {
      out.append(s, i, n);
      i += n;
    }
  }
  return i;
}

}  // namespace

std::string terminal_text::feed(std::string_view piece) {
  std::string out;
  if (held_.empty()) {
    held_.assign(piece.substr(escape_onto(piece, false, out)));
    return out;
  }
  std::string text = std::move(held_);
  text.append(piece);
  held_.assign(std::string_view(text).substr(escape_onto(text, false, out)));
  return out;
}

std::string terminal_text::finish() {
  std::string out;
  escape_onto(held_, true, out);
  held_.clear();
  return out;
}

std::string shown_on_terminal(std::string_view text) {
  terminal_text shown;
  std::string out = shown.feed(text);
  out += shown.finish();
  return out;
}
