// What a provider transfer may send and keep: the local model servers are reached directly
// and only when a trusted user serves their port; every answer has a size limit; the daemon's
// own reason for ending a transfer reaches the client; a proxy in use is named.
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "daemon/daemon.h"
#include "netdiag/netdiag.h"
#include "transfer/transfer.h"

namespace {

// The authority of the transfer's URL ("localhost:8080").
std::string_view transfer_authority(CURL* easy) {
  char* url = nullptr;
  if (curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &url) != CURLE_OK || url == nullptr) {
    return "the local server";
  }
  std::string_view key = host_key(url);
  const std::size_t scheme_end = key.find("://");
  if (scheme_end != std::string_view::npos) key.remove_prefix(scheme_end + 3);
  return key;
}

// CURLOPT_PREREQFUNCTION of a local transfer: runs once the connection is made or reused,
// before any byte of the request is sent. Any user of the machine can listen on a local port
// that its server left free; the request (and the key in its headers) goes only to a server
// run by a user the daemon trusts.
int check_local_server(void* clientp, char* primary_ip, char* local_ip, int primary_port,
                       int local_port) noexcept {
  auto* t = static_cast<transfer*>(clientp);
  tcp_endpoint server, self;
  socket_owner owner;
  if (endpoint_from_text(primary_ip, primary_port, server) &&
      endpoint_from_text(local_ip, local_port, self) && is_loopback(server)) {
    owner = find_socket_owner(server, self);
  }
  if (owner.found && owner_trusted(owner.uid, netdiag_own_uid, netdiag_uid_min)) {
    return CURL_PREREQFUNC_OK;
  }
  owner_refusal_text(transfer_authority(t->easy.get()), owner.found, owner.uid, t->own_error);
  return CURL_PREREQFUNC_ABORT;
}

// In debug mode: the proxy a transfer went through (its address only: a proxy URL may carry
// credentials).
void note_proxy(const transfer* t, CURL* easy) {
  long used = 0;
  if (curl_easy_getinfo(easy, CURLINFO_USED_PROXY, &used) != CURLE_OK || used == 0) return;
  char* ip = nullptr;
  long port = 0;
  curl_easy_getinfo(easy, CURLINFO_PRIMARY_IP, &ip);
  curl_easy_getinfo(easy, CURLINFO_PRIMARY_PORT, &port);
  const bool v6 = ip != nullptr && std::strchr(ip, ':') != nullptr;
  std::fprintf(stderr, "[DEBUG] Transfer for fd=%d went through proxy %s%s%s:%ld\n", t->client_fd,
               v6 ? "[" : "", ip != nullptr ? ip : "?", v6 ? "]" : "", port);
}

}  // namespace

std::size_t answer_limit(bool list_models, bool command) {
  if (list_models) return max_model_list_bytes;
  return command ? max_command_answer_bytes : max_answer_bytes;
}

void owner_refusal_text(std::string_view authority, bool found, std::uint32_t uid,
                        char (&out)[CURL_ERROR_SIZE]) {
  const int n = static_cast<int>(std::min<std::size_t>(authority.size(), 128));
  if (found) {
    std::snprintf(out, sizeof out, "%.*s is served by uid %" PRIu32 ", not by you", n,
                  authority.data(), uid);
  } else {
    std::snprintf(out, sizeof out, "%.*s is served by no process that can be identified", n,
                  authority.data());
  }
}

void guard_local_transfer(transfer* t, const char* url) {
  t->own_error[0] = '\0';
  if (std::strncmp(url, "http://", 7) != 0) return;
  CURL* easy = t->easy.get();
  // A proxy from the environment would get the request, key included, in clear.
  curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, check_local_server);
  curl_easy_setopt(easy, CURLOPT_PREREQDATA, t);
}

void note_transfer_end(transfer* t, CURL* easy, CURLcode result) {
  if (debug_enabled) note_proxy(t, easy);
  if (result == CURLE_OK) return;
  if (t->own_error[0] != '\0') {
    std::snprintf(t->error_buf, sizeof t->error_buf, "%s", t->own_error);
  } else if (t->response.exceeded != 0) {
    std::snprintf(t->error_buf, sizeof t->error_buf, "the answer exceeds %zu MiB",
                  t->response.exceeded >> 20);
  }
}
