// Owners of libcurl's handles: easy, multi and share handles and header lists. Header only.
#ifndef DUVUZO_COMMON_CURL_HANDLES_H
#define DUVUZO_COMMON_CURL_HANDLES_H

#include <curl/curl.h>
#include <string.h>

#include <cstring>
#include <memory>

struct easy_cleanup {
  void operator()(CURL* e) const noexcept { curl_easy_cleanup(e); }
};
using easy_ptr = std::unique_ptr<CURL, easy_cleanup>;

/// Header lists carry keys: each line is wiped before the list is freed.
struct slist_free {
  void operator()(curl_slist* l) const noexcept {
    for (curl_slist* n = l; n != nullptr; n = n->next)
      explicit_bzero(n->data, std::strlen(n->data));
    curl_slist_free_all(l);
  }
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

#endif  // DUVUZO_COMMON_CURL_HANDLES_H
