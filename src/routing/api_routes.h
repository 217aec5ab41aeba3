// Each provider's own API at /PROVIDER/v1/ENDPOINT: which requests are served, where they go
// and which are audited. Pure: a method and a path in, a route or a refusal out.
#ifndef DUVUZO_ROUTING_API_ROUTES_H
#define DUVUZO_ROUTING_API_ROUTES_H

#include <string>
#include <string_view>

struct provider_entry;

/// The API an endpoint belongs to, which says how its answers are read for the audit line.
enum class api_kind {
  chat,          ///< chat/completions
  completions,   ///< completions (text completions)
  responses,     ///< responses and everything under responses/
  embeddings,    ///< embeddings
  messages,      ///< anthropic's messages
  count_tokens,  ///< anthropic's messages/count_tokens
  models,        ///< models and models/ID
};

/// The methods an endpoint allows, as bits.
enum api_method : unsigned { api_get = 1, api_post = 2, api_delete = 4 };

/// One endpoint of a family's own API (routing/family.h lists them): its fixed segments,
/// whether an id of one or more segments follows them, and the methods allowed on it.
struct api_endpoint {
  std::string_view first;
  std::string_view second;  ///< empty: a single fixed segment
  bool id_follows;
  unsigned methods;   ///< api_method bits
  const char* allow;  ///< the same as the value of an Allow header
  api_kind kind;
};

/// Where a request to a provider's own API goes, or why it is refused.
struct api_route {
  int status = 0;                       ///< 0: routed; else 400, 404 or 405, with `message`
  std::string message;                  ///< why it is refused (for the error answer)
  const char* allow = nullptr;          ///< with 405: the value of the Allow header ("POST", ...)
  const provider_entry* row = nullptr;  ///< when routed: the provider
  api_kind kind = api_kind::chat;
  std::string endpoint;      ///< "chat/completions", "models/ID": the path after the base
  std::string upstream_url;  ///< the row's API base, `endpoint`, then '?' and the query if any
  bool audited = false;      ///< a POST other than count_tokens: one audit line
};

/// Maps a request to `/ROW/v1/ENDPOINT` onto row ROW's own API. `raw_path` is the request
/// target's path as it was sent, percent escapes not yet decoded: the path is split at its
/// '/' first and each segment decoded after, so an escaped slash (%2F) stays inside its
/// segment (it never matches a fixed segment such as "chat", and inside a model id it is sent
/// on escaped). `query` is the text after '?' (empty: none); it is passed on unchanged.
///
/// Refused with 400, before any lookup: a path that does not begin with '/', an empty segment
/// (a doubled or trailing slash), a broken escape, a "." or ".." segment (also escaped, or
/// hidden inside a segment behind an escaped '/' or '\'), a query with a byte outside
/// printable ASCII or a '#'. 404: a ROW that is not in the provider table or is the own
/// service, a second segment other than "v1", an endpoint not served. 405 (with `allow`): an
/// endpoint served for other methods.
///
/// Served: what the row's family lists (family_ops::api_endpoints). OpenAI-compatible rows (and
/// ollama): POST chat/completions, POST completions, POST responses, GET/POST/DELETE
/// responses/..., POST embeddings, GET models, GET models/ID. anthropic: POST messages, POST
/// messages/count_tokens, GET models, GET models/ID. A model ID may span segments
/// ("models/meta-llama/Llama-3") as the rows' ids hold '/'. Throws std::bad_alloc when memory
/// runs out.
api_route provider_api_route(std::string_view method, std::string_view raw_path,
                             std::string_view query);

/// The base URL of `row`'s own API, ending in '/': its chat URL without the family's
/// api_chat_suffix ("chat/completions"; anthropic: "messages"). Empty for a family without one
/// (the own service), or for a chat URL that does not end so.
std::string provider_api_base(const provider_entry& row);

#endif  // DUVUZO_ROUTING_API_ROUTES_H
