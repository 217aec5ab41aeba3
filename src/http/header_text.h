// Comparing and trimming the names and values of HTTP headers (RFC 9110). Header only.
#ifndef DUVUZO_HTTP_HEADER_TEXT_H
#define DUVUZO_HTTP_HEADER_TEXT_H

#include <strings.h>

#include <cstring>
#include <string_view>

/// `a` equals `b`, ASCII letters compared without regard to case.
inline bool same_text_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}
/// `s` begins with `prefix`, ASCII letters compared without regard to case.
inline bool starts_with_ignoring_case(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && same_text_ignoring_case(s.substr(0, prefix.size()), prefix);
}
/// `s` without the spaces and tabs around it.
inline std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}
/// A token character: what header names and methods are made of.
inline bool is_token_char(unsigned char ch) {
  return (ch >= '0' && ch <= '9') || (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') ||
         (ch != '\0' && std::strchr("!#$%&'*+-.^_`|~", ch) != nullptr);
}
/// A non-empty token, as a header name must be.
inline bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char ch : s) {
    if (!is_token_char(ch)) return false;
  }
  return true;
}

#endif  // DUVUZO_HTTP_HEADER_TEXT_H
