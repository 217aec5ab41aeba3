// Request routing: the provider table, interpretation of a client request into a provider
// request, and construction of the client's reply from the provider's response.
#ifndef DUVUZO_ROUTING_ROUTING_H
#define DUVUZO_ROUTING_ROUTING_H

#include <cstddef>
#include <string_view>

#include "common/handles.h"

struct client_conn;

/// One provider: static texts; `models_url` is null for the own service.
struct provider_entry {
  const char* name;
  const char* chat_url;
  const char* models_url;
  const char* default_model;
  bool x_api_key_auth;  ///< "x-api-key" + "anthropic-version" instead of a bearer token
};

/// Thirteen rows in search order, then a terminator whose fields are all null.
inline constexpr std::size_t provider_count = 13;
extern const provider_entry provider_table[provider_count + 1];
/// The own service's command endpoint.
extern const char own_command_url[];
/// Name of the own service's row.
inline constexpr std::string_view own_service_name = "zarnu";

/// The first row whose name equals `name` exactly, or null.
const provider_entry* find_provider(std::string_view name);

/// Answers a model-list request for the own service with the built-in list, or closes `c`.
void send_hardcoded_model_list(client_conn* c);

/// Parses the complete request in c->in_buf and routes it: drops it (closing `c`), answers it
/// with the built-in list, or starts its transfer.
void interpret_request(client_conn* c);

/// The OpenAI-compatible chat body: "messages", "model", then the request's other members.
/// Member values are shared with `request`. Null when an allocation fails.
json_ptr build_openai_body(json_object* request, const provider_entry& row, const char* model);
/// The Anthropic messages body: "model", "max_tokens", the non-system "messages", then the
/// request's other members. Null when an allocation fails.
json_ptr build_anthropic_body(json_object* request, const provider_entry& row,
                              const char* model);

/// Serialises `value` with json-c `flags`, with the value of a top-level "token" member masked.
/// Null when an allocation fails.
c_buf serialize_masked(json_object* value, int flags);
/// The text shown in place of a "token" value in debug dumps.
inline constexpr const char* token_mask = "********";

/// The reply for a failed transfer ("error" reply), sent on `c`.
void send_failure_reply(client_conn* c);
/// The reply for a completed transfer, by request kind, sent on `c`.
void send_provider_reply(client_conn* c);

/// Answer text of an other-provider chat response.
struct answer_text {
  c_buf text;  ///< null only when an allocation failed
  bool is_provider_error = false;
};
answer_text extract_answer_text(const provider_entry& row, const char* body);

/// The {"models": [...]} reply object for a model-list response.
struct model_names {
  json_ptr reply;       ///< null when the body did not parse or an allocation failed
  bool parsed = false;  ///< false: the body is not JSON
};
model_names collect_model_names(const provider_entry& row, const char* body);

/// snprintf into a 1024-byte buffer: the result is cut to at most 1023 bytes.
inline constexpr std::size_t message_buffer_size = 1024;

#endif  // DUVUZO_ROUTING_ROUTING_H
