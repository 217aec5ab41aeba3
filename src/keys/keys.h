// The key store: a directory with one file per provider name holding that provider's API
// key, read by the daemon when a request carries no key of its own, and filled by duvuzo-ask.
#ifndef DUVUZO_KEYS_KEYS_H
#define DUVUZO_KEYS_KEYS_H

#include <cstddef>
#include <string>
#include <string_view>

/// Largest key file accepted, in bytes.
inline constexpr std::size_t max_key_file_size = 8192;

/// Where the store is, from the environment's values (null or empty: unset):
/// $CREDENTIALS_DIRECTORY (systemd's LoadCredential=, read-only) when `allow_credentials`,
/// else $XDG_CONFIG_HOME/duvuzo/keys, else $HOME/.config/duvuzo/keys. Empty when none can be
/// formed. The directory may not exist.
inline std::string key_store_path(const char* credentials_directory, const char* xdg_config_home,
                                  const char* home, bool allow_credentials) {
  auto set = [](const char* v) { return v != nullptr && *v != '\0'; };
  if (allow_credentials && set(credentials_directory)) return credentials_directory;
  // The XDG base directory specification ignores a relative value.
  if (set(xdg_config_home) && xdg_config_home[0] == '/') {
    return std::string(xdg_config_home) + "/duvuzo/keys";
  }
  if (set(home)) return std::string(home) + "/.config/duvuzo/keys";
  return {};
}

/// The key in the text of a key file: its first line, without trailing blanks and line ends.
inline std::string_view key_from_file_text(std::string_view text) {
  std::string_view line = text.substr(0, text.find('\n'));
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) {
    line.remove_suffix(1);
  }
  return line;
}

#endif  // DUVUZO_KEYS_KEYS_H
