// Finding a CA certificate store for a transfer: environment variables, well-known bundle
// files, then certificate directories.
#include <sys/stat.h>
#include <unistd.h>

#include "transfer/transfer.h"

bool ca_file_usable(const char* path) {
  struct stat st;
  if (stat(path, &st) != 0) return false;
  if (!S_ISREG(st.st_mode)) return false;
  if (st.st_size == 0) return false;
  return access(path, R_OK) == 0;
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
