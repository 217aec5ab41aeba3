// Helpers shared by the unit tests of JSON translators and stream readers: a JSON value as
// plain text, a parse that reports a broken test input, and feeding bytes in pieces.
#ifndef DUVUZO_TESTS_UNIT_TEST_SUPPORT_H
#define DUVUZO_TESTS_UNIT_TEST_SUPPORT_H

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <random>
#include <string>
#include <string_view>

#include "common/json.h"

namespace test_support {

/// `v` written plainly, "/" unescaped; "<null>" for null.
inline std::string text_of(json_object* v) {
  if (v == nullptr) return "<null>";
  return json_object_to_json_string_ext(v, JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE);
}

/// `text` parsed; a test input that does not parse fails the test.
inline json_ptr parse(std::string_view text) {
  json_ptr v(json_tokener_parse(std::string(text).c_str()));
  EXPECT_NE(v, nullptr) << "test input does not parse: " << text;
  return v;
}

/// Seeds for feed_cut: whole, a byte at a time, and two random splits.
inline constexpr unsigned split_seeds[] = {0, 1, 7, 42};

/// Calls feed(piece) for each piece of `input`: whole (seed 0), a byte at a time (seed 1) or
/// in random pieces, empty ones included (other seeds).
template <class F>
void feed_cut(std::string_view input, unsigned seed, F feed) {
  if (seed == 0) {
    feed(input);
    return;
  }
  std::mt19937 rng(seed);
  std::uniform_int_distribution<std::size_t> size(0, 23);
  for (std::size_t i = 0; i < input.size();) {
    const std::size_t n = std::min(seed == 1 ? 1 : size(rng), input.size() - i);
    feed(input.substr(i, n));
    i += n;
  }
}

}  // namespace test_support

#endif  // DUVUZO_TESTS_UNIT_TEST_SUPPORT_H
