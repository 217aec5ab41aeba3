// Finding a CA certificate store for a transfer: environment variables, well-known bundle
// files, then certificate directories.
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "transfer/transfer.h"

namespace {

// The last file found usable and what stat said of it then. Every transfer looks its CA store
// up anew, but a file whose stat is unchanged (same file, owner, mode, size and times) needs
// no second access() check: one stat per transfer instead of two calls.
struct usable_file_memo {
  char path[512] = {};
  struct stat st = {};
  bool valid = false;

  bool same(const char* p, const struct stat& now) const {
    return valid && std::strcmp(path, p) == 0 && now.st_dev == st.st_dev &&
           now.st_ino == st.st_ino && now.st_mode == st.st_mode && now.st_uid == st.st_uid &&
           now.st_gid == st.st_gid && now.st_size == st.st_size &&
           now.st_mtim.tv_sec == st.st_mtim.tv_sec && now.st_mtim.tv_nsec == st.st_mtim.tv_nsec &&
           now.st_ctim.tv_sec == st.st_ctim.tv_sec && now.st_ctim.tv_nsec == st.st_ctim.tv_nsec;
  }
  void remember(const char* p, const struct stat& now) {
    valid = std::strlen(p) < sizeof path;
    if (!valid) return;
    std::strcpy(path, p);
    st = now;
  }
};
usable_file_memo last_usable;

}  // namespace

bool ca_file_usable(const char* path) {
  struct stat st;
  if (stat(path, &st) != 0) return false;
  if (!S_ISREG(st.st_mode)) return false;
  if (st.st_size == 0) return false;
  if (last_usable.same(path, st)) return true;
  if (access(path, R_OK) != 0) return false;
  last_usable.remember(path, st);
  return true;
}

ca_choice discover_ca(const ca_probe& probe) {
  static const char* const variables[] = {"SSL_CERT_FILE", "CURL_CA_BUNDLE", "REQUESTS_CA_BUNDLE"};
  static const char* const files[] = {
      "/etc/ssl/certs/ca-certificates.crt",
      "/usr/lib/ssl/cert.pem",
      "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",
      "/etc/pki/tls/certs/ca-bundle.crt",
      "/etc/ssl/cert.pem",
      "/etc/ssl1.1/cert.pem",
      "/etc/ssl/ca-bundle.pem",
      "/usr/local/share/certs/ca-root-nss.crt",
  };
  static const char* const directories[] = {"/etc/ssl/certs", "/etc/pki/tls/certs"};

  ca_choice choice;
  for (const char* name : variables) {
    const char* value = probe.getenv(name);
    if (value != nullptr && probe.file_usable(value)) {
      choice.k = ca_choice::kind::file;
      choice.path = value;
      choice.source = name;
      return choice;
    }
  }
  for (const char* path : files) {
    if (probe.file_usable(path)) {
      choice.k = ca_choice::kind::file;
      choice.path = path;
      return choice;
    }
  }
  choice.fallback_used = true;
  for (const char* dir : directories) {
    if (probe.dir_searchable(dir)) {
      choice.k = ca_choice::kind::directory;
      choice.path = dir;
      return choice;
    }
  }
  return choice;
}
