// duvuzo-ask: text from outside (answers, model names, error messages) made safe to show on a
// terminal, whose control sequences could otherwise set its title, write the clipboard or hide
// text.
#ifndef DUVUZO_TOOLS_ASK_TERMINAL_TEXT_H
#define DUVUZO_TOOLS_ASK_TERMINAL_TEXT_H

#include <string>
#include <string_view>

/// Shows the control characters of text bound for a terminal as visible escapes:
///   - C0 controls other than line feed and tab, and DEL, as `\x` and two lowercase hex digits
///     (ESC is `\x1b`, carriage return `\x0d`);
///   - C1 controls, U+0080 to U+009F (C2 80 to C2 9F in UTF-8), as `\u00` and two hex digits
///     (`\u009b`);
///   - a byte 0x80 to 0x9F that is not part of a well-formed UTF-8 character, which a terminal
///     reading 8-bit bytes would take for a C1 control, as `\x` and two hex digits (`\x9b`).
/// Everything else stays as it is, a backslash too: the escapes are for reading, not for
/// decoding. Text may come in pieces that cut a UTF-8 character in two: the start of a
/// character at the end of a piece is held back until the next piece or the end.
class terminal_text {
 public:
  /// The shown form of the bytes held back and `piece`, but for the start of a UTF-8
  /// character at the end, which is held back (at most 3 bytes).
  std::string feed(std::string_view piece);
  /// The shown form of the bytes held back (a character cut short by the end of the text);
  /// nothing is held afterwards.
  std::string finish();

 private:
  std::string held_;
};

/// The shown form of the whole `text`: feed(text), then finish().
std::string shown_on_terminal(std::string_view text);

#endif  // DUVUZO_TOOLS_ASK_TERMINAL_TEXT_H
