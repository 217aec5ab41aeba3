// Unit tests of duvuzo-ask's terminal escaping: which bytes of outside text show as escapes,
// and that text cut into pieces anywhere shows as the whole text does.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "ask/terminal_text.h"

namespace {

using namespace std::string_view_literals;

struct shown_case {
  const char* what;
  std::string_view text;
  std::string_view shown;
};

const shown_case shown_cases[] = {
    {"plain text, line feed and tab", "a b\tc\n", "a b\tc\n"},
    {"title set", "\x1b]0;title\x07", "\\x1b]0;title\\x07"},
    {"clipboard write", "\x1b]52;c;aGk=\x07", "\\x1b]52;c;aGk=\\x07"},
    {"hidden text", "\x1b[8msecret\x1b[0m", "\\x1b[8msecret\\x1b[0m"},
    {"carriage return, NUL, DEL", "x\r\0y\x7f"sv, "x\\x0d\\x00y\\x7f"},
    {"C1 controls", "\xc2\x80\xc2\x9b[2J\xc2\x9d", "\\u0080\\u009b[2J\\u009d"},
    {"no-break space is no control", "\xc2\xa0\xc2\x9f", "\xc2\xa0\\u009f"},
    {"characters of 2, 3 and 4 bytes", "\xc3\xa9 \xc4\x9b \xe2\x82\xac \xf0\x9d\x84\x9e",
     "\xc3\xa9 \xc4\x9b \xe2\x82\xac \xf0\x9d\x84\x9e"},
    {"lone bytes: C1 range escaped, others kept", "\x9b\xa9\xff", "\\x9b\xa9\xff"},
    {"overlong ESC", "\xc0\x9b", "\xc0\\x9b"},
    {"overlong CSI of 3 bytes", "\xe0\x82\x9b", "\xe0\\x82\\x9b"},
    {"surrogate", "\xed\xa0\x80", "\xed\xa0\\x80"},
    {"above U+10FFFF", "\xf4\x90\x80\x80", "\xf4\\x90\\x80\\x80"},
    {"character cut short by the end", "a\xe2\x82", "a\xe2\\x82"},
    {"lead before a control", "\xc2\x1b", "\xc2\\x1b"},
    {"a backslash stays", "\\x1b \\u009b", "\\x1b \\u009b"},
    {"nothing", "", ""},
};

TEST(TerminalText, ControlCharactersShowAsEscapes) {
  for (const shown_case& tc : shown_cases) {
    SCOPED_TRACE(tc.what);
    EXPECT_EQ(shown_on_terminal(tc.text), tc.shown);
  }
}

// A streamed answer comes in pieces that may cut a character anywhere: the pieces together
// show as the whole text, whether cut once at any place or byte by byte.
TEST(TerminalText, PiecesShowAsTheWholeText) {
  for (const shown_case& tc : shown_cases) {
    SCOPED_TRACE(tc.what);
    for (std::size_t cut = 0; cut <= tc.text.size(); ++cut) {
      SCOPED_TRACE(cut);
      terminal_text shown;
      std::string out = shown.feed(tc.text.substr(0, cut));
      out += shown.feed(tc.text.substr(cut));
      out += shown.finish();
      EXPECT_EQ(out, tc.shown);
    }
    terminal_text shown;
    std::string out;
    for (char c : tc.text) out += shown.feed(std::string_view(&c, 1));
    out += shown.finish();
    EXPECT_EQ(out, tc.shown);
  }
}

TEST(TerminalText, HoldsBackOnlyTheStartOfACharacter) {
  terminal_text shown;
  EXPECT_EQ(shown.feed("ok \xc2"), "ok ");
  EXPECT_EQ(shown.feed("\x9b"), "\\u009b");
  EXPECT_EQ(shown.feed("\xf0\x9d\x84"), "");
  EXPECT_EQ(shown.feed("\x9e\x1b"), "\xf0\x9d\x84\x9e\\x1b");
  EXPECT_EQ(shown.feed("\xe2"), "");
  EXPECT_EQ(shown.finish(), "\xe2");
  EXPECT_EQ(shown.finish(), "");
}

}  // namespace
