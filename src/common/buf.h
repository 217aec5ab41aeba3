// Owner of malloc'd text and byte blocks, and the copy that makes one. Header only.
#ifndef DUVUZO_COMMON_BUF_H
#define DUVUZO_COMMON_BUF_H

#include <string.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

struct free_deleter {
  void operator()(void* p) const noexcept { std::free(p); }
};
/// A malloc'd block (text or bytes); allocation failure shows as null, never as an exception.
using c_buf = std::unique_ptr<char, free_deleter>;

/// NUL-terminated heap copy of `s`; null when the allocation fails.
inline c_buf copy_text(std::string_view s) {
  c_buf out(static_cast<char*>(std::malloc(s.size() + 1)));
  if (!out) return out;
  if (!s.empty()) std::memcpy(out.get(), s.data(), s.size());
  out.get()[s.size()] = '\0';
  return out;
}

/// Frees the text `b` after wiping it: for buffers that held a key.
inline void wipe_text(c_buf& b) {
  if (b) explicit_bzero(b.get(), std::strlen(b.get()));
  b.reset();
}
/// Frees the `n`-byte block `b` after wiping it.
inline void wipe_bytes(c_buf& b, std::size_t n) {
  if (b) explicit_bzero(b.get(), n);
  b.reset();
}
/// Wipes `n` bytes at `p` when it goes: for a stack buffer that received a request.
struct wipe_on_exit {
  void* p;
  std::size_t n = 0;
  ~wipe_on_exit() { explicit_bzero(p, n); }
};

/// A malloc'd text that may hold NUL bytes: `len` bytes, then a NUL. Null when absent.
struct c_text {
  c_buf bytes;
  std::size_t len = 0;

  const char* get() const { return bytes.get(); }
  std::string_view view() const { return {bytes.get(), bytes ? len : 0}; }
  explicit operator bool() const { return static_cast<bool>(bytes); }
  void reset() {
    bytes.reset();
    len = 0;
  }
};
/// The same copy of `s` with its length; null when the allocation fails.
inline c_text copy_bytes(std::string_view s) {
  c_text out{copy_text(s), s.size()};
  if (!out.bytes) out.len = 0;
  return out;
}

#endif  // DUVUZO_COMMON_BUF_H
