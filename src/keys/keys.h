// The key store: a directory with one file per provider name holding that provider's API
// key, read by the daemon when a request carries no key of its own, and filled by duvuzo-ask.
#ifndef DUVUZO_KEYS_KEYS_H
#define DUVUZO_KEYS_KEYS_H

#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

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
  // A relative XDG_CONFIG_HOME is not a place to look: it is ignored, as XDG directories are.
  if (set(xdg_config_home) && xdg_config_home[0] == '/') {
    return std::string(xdg_config_home) + "/duvuzo/keys";
  }
  if (set(home)) return std::string(home) + "/.config/duvuzo/keys";
  return {};
}

/// A provider key as it may go into a header line: `key` without its trailing blanks and line
/// ends (keys never end in whitespace). `usable` is false when what remains still holds a
/// control byte (below 0x20, or 0x7f), which could split or break the header. The same rule
/// holds wherever a key comes from: a request, the key store, an HTTP Bearer value.
struct key_check {
  std::string_view key;
  bool usable = true;
};
inline key_check check_key(std::string_view key) {
  key_check out;
  std::size_t n = key.size();
  while (n > 0 &&
         (key[n - 1] == ' ' || key[n - 1] == '\t' || key[n - 1] == '\r' || key[n - 1] == '\n')) {
    --n;
  }
  out.key = key.substr(0, n);
  for (unsigned char ch : out.key) {
    if (ch < 0x20 || ch == 0x7f) out.usable = false;
  }
  return out;
}

/// The key in the text of a key file: its first line, without trailing blanks and line ends.
inline std::string_view key_from_file_text(std::string_view text) {
  std::string_view line = text.substr(0, text.find('\n'));
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) {
    line.remove_suffix(1);
  }
  return line;
}

// The daemon's side (keys/store.cc).

/// Fixes where the store is, from the environment's values (see key_store_path).
void init_key_store(const char* credentials_directory, const char* xdg_config_home,
                    const char* home);
/// Keeps other processes of the user from reading the daemon's memory, where keys pass: the
/// process is made non-dumpable (no ptrace attach, no /proc/PID/mem for them) and its core
/// file size limit 0. Called first at start-up. False when either setting failed.
bool hide_process_memory();

/// A key read from the store; the text is wiped when it goes.
struct stored_key {
  std::string key;
  bool found = false;
  stored_key() = default;
  stored_key(stored_key&& o) noexcept : key(std::move(o.key)), found(o.found) {}
  stored_key(const stored_key&) = delete;
  stored_key& operator=(const stored_key&) = delete;
  ~stored_key() { explicit_bzero(key.data(), key.size()); }
};
/// The stored key of `provider`, read now (a replaced file is used at once). Not found when
/// there is no store or no file; a file or store that fails the checks (key_file_problem,
/// key_dir_problem, a symbolic link) is reported by name, never by content, and not found.
stored_key read_stored_key(std::string_view provider);

/// Why a key file with status `st` (from lstat or fstat) must not be used by `owner`, or
/// null: a symbolic link, not a regular file, another owner, any access for group or others,
/// over max_key_file_size. duvuzo-ask warns about the same files that the daemon refuses.
inline const char* key_file_problem(const struct stat& st, uid_t owner) {
  if (S_ISLNK(st.st_mode)) return "a symbolic link";
  if (!S_ISREG(st.st_mode)) return "not a regular file";
  if (st.st_uid != owner) return "not owned by this user";
  if (st.st_mode & (S_IRWXG | S_IRWXO)) return "group or others have access to it (chmod 600)";
  if (st.st_size > static_cast<off_t>(max_key_file_size)) return "larger than 8192 bytes";
  return nullptr;
}
/// Why a store directory with status `st` must not be used by `owner`, or null: not a
/// directory, another owner (who could replace a key file, or open the directory to others at
/// any time), or writable by group or others (who could replace a key file).
inline const char* key_dir_problem(const struct stat& st, uid_t owner) {
  if (!S_ISDIR(st.st_mode)) return "not a directory";
  if (st.st_uid != owner) return "not owned by this user";
  if (st.st_mode & (S_IWGRP | S_IWOTH)) return "group or others can write to it (chmod 700)";
  return nullptr;
}

#endif  // DUVUZO_KEYS_KEYS_H
