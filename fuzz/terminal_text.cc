// Fuzz target for duvuzo-ask's terminal escaping: any bytes, whole and in pieces. The pieces
// must show as the whole text does, nothing the terminal would take for a control may be left,
// and what is shown must need no escaping any more.
//
// Input: a first byte (the longest piece, 1 to 256 bytes), then the text. The pieces grow from
// one byte to the longest and start again.
#include "ask/terminal_text.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "terminal_text invariant broken: %s\n", what);
  std::abort();
}

std::string shown_in_pieces(std::string_view text, std::size_t longest) {
  terminal_text shown;
  std::string out;
  std::size_t n = 1;
  for (std::size_t i = 0; i < text.size(); n = n % longest + 1) {
    const std::size_t take = std::min(n, text.size() - i);
    out += shown.feed(text.substr(i, take));
    i += take;
  }
  return out + shown.finish();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t longest = std::size_t{data[0]} + 1;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);

  const std::string whole = shown_on_terminal(text);
  check(shown_in_pieces(text, longest) == whole, "the pieces show otherwise than the whole");
  for (std::size_t i = 0; i < whole.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(whole[i]);
    check(c >= 0x20 || c == '\n' || c == '\t', "a C0 control is left");
    check(c != 0x7f, "DEL is left");
    check(c != 0xc2 || i + 1 == whole.size() || static_cast<unsigned char>(whole[i + 1]) >= 0xa0 ||
              static_cast<unsigned char>(whole[i + 1]) < 0x80,
          "a C1 control is left");
  }
  check(shown_on_terminal(whole) == whole, "what is shown needs escaping again");
  return 0;
}
