// Owners for the C resources the daemon holds: heap blocks from malloc, json-c
// values, libcurl handles and file descriptors. Header only.
#ifndef DUVUZO_COMMON_HANDLES_H
#define DUVUZO_COMMON_HANDLES_H

#include <curl/curl.h>
#include <json-c/json.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>
#include <utility>

struct free_deleter {
  void operator()(void* p) const noexcept { std::free(p); }
};
/// A malloc'd block (text or bytes); allocation failure shows as null, never as an exception.
using c_buf = std::unique_ptr<char, free_deleter>;

struct json_put {
  void operator()(json_object* j) const noexcept { json_object_put(j); }
};
/// One owned reference to a json-c value.
using json_ptr = std::unique_ptr<json_object, json_put>;

struct tokener_free {
  void operator()(json_tokener* t) const noexcept { json_tokener_free(t); }
};
using tokener_ptr = std::unique_ptr<json_tokener, tokener_free>;

struct easy_cleanup {
  void operator()(CURL* e) const noexcept { curl_easy_cleanup(e); }
};
using easy_ptr = std::unique_ptr<CURL, easy_cleanup>;

struct slist_free {
  void operator()(curl_slist* l) const noexcept { curl_slist_free_all(l); }
};
using slist_ptr = std::unique_ptr<curl_slist, slist_free>;

struct multi_cleanup {
  void operator()(CURLM* m) const noexcept { curl_multi_cleanup(m); }
};
using multi_ptr = std::unique_ptr<CURLM, multi_cleanup>;

struct share_cleanup {
  void operator()(CURLSH* s) const noexcept { curl_share_cleanup(s); }
};
using share_ptr = std::unique_ptr<CURLSH, share_cleanup>;

/// Move-only owner of a file descriptor; -1 means empty (0 is a valid descriptor).
class unique_fd {
 public:
  unique_fd() = default;
  explicit unique_fd(int fd) : fd_(fd) {}
  unique_fd(unique_fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  unique_fd& operator=(unique_fd&& o) noexcept {
    reset(std::exchange(o.fd_, -1));
    return *this;
  }
  unique_fd(const unique_fd&) = delete;
  unique_fd& operator=(const unique_fd&) = delete;
  ~unique_fd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  /// Gives up ownership without closing.
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

/// NUL-terminated heap copy of `s`; null when the allocation fails.
inline c_buf copy_text(std::string_view s) {
  c_buf out(static_cast<char*>(std::malloc(s.size() + 1)));
  if (!out) return out;
  if (!s.empty()) std::memcpy(out.get(), s.data(), s.size());
  out.get()[s.size()] = '\0';
  return out;
}

#endif  // DUVUZO_COMMON_HANDLES_H
