// Which request headers carry a credential: what a debug dump masks, and what keeps a libcurl
// handle that sent it from being kept for another transfer. Header only.
#ifndef DUVUZO_COMMON_CREDENTIAL_HEADER_H
#define DUVUZO_COMMON_CREDENTIAL_HEADER_H

#include <strings.h>

#include <string_view>

/// True for a header whose value is a credential: Authorization, Proxy-Authorization, Cookie,
/// x-api-key, api-key, and any name ending in "-key" or "-token" (case ignored).
inline bool is_credential_header(std::string_view name) {
  const auto same = [](std::string_view a, std::string_view b) {
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
  };
  for (std::string_view n : {"authorization", "proxy-authorization", "cookie", "api-key"}) {
    if (same(name, n)) return true;
  }
  // x-api-key, x-goog-api-key, x-auth-token, ...
  for (std::string_view suffix : {"-key", "-token"}) {
    if (name.size() > suffix.size() && same(name.substr(name.size() - suffix.size()), suffix)) {
      return true;
    }
  }
  return false;
}

#endif  // DUVUZO_COMMON_CREDENTIAL_HEADER_H
