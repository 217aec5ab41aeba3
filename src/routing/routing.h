// Request routing: the provider table, interpretation of a client request into a provider
// request, and construction of the client's reply from the provider's response.
#ifndef DUVUZO_ROUTING_ROUTING_H
#define DUVUZO_ROUTING_ROUTING_H

#include <cstddef>
#include <string_view>

#include "common/buf.h"
#include "common/curl_handles.h"
#include "common/json.h"
#include "keys/keys.h"

struct client_conn;

/// The API a provider speaks; request bodies, answers, model lists, token counters and the key
/// header follow from it (its table: ops_of, routing/family.h).
enum class provider_family {
  own,        ///< the own service: requests and replies passed on, OpenAI's usage names
  openai,     ///< OpenAI-compatible: "choices" answers, "data"/"id" model lists, bearer token
  anthropic,  ///< messages API: "content" answers, "input_tokens", "x-api-key" header
  ollama,     ///< OpenAI-compatible chat; "models"/"name" model lists, top-level eval counts
};

/// One provider: static texts and its family; `models_url` is null for the own service.
struct provider_entry {
  const char* name;
  const char* chat_url;
  const char* models_url;
  const char* default_model;
  provider_family family;
};

/// Thirteen rows in search order, then a terminator whose texts are all null.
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

/// Parses the complete request in c->in_buf and routes it into the door's state
/// (framed_request): drops it (closing `c`), answers it with the built-in list, or starts its
/// transfer.
void interpret_request(client_conn* c);

/// The OpenAI-compatible chat body: "messages", "model", then the request's other members.
/// Member values are shared with `request`; a null `model` means the row's default_model.
/// Null when an allocation fails.
json_ptr build_openai_body(json_object* request, const provider_entry& row, const char* model);
/// The Anthropic messages body: "model", "max_tokens", the non-system "messages", then the
/// request's other members. Null when an allocation fails.
json_ptr build_anthropic_body(json_object* request, const provider_entry& row, const char* model);
/// The own service's body: the request's members but "token", in its order (`row` and `model`
/// are not used). Null when an allocation fails.
json_ptr build_own_body(json_object* request, const provider_entry& row, const char* model);

/// Serialises `value` with json-c `flags`, with the value of a top-level "token" member masked.
/// Null when an allocation fails.
c_buf serialize_masked(json_object* value, int flags);
/// The text shown in place of a "token" value in debug dumps.
inline constexpr const char* token_mask = "********";

struct transfer;
struct transfer_sink;
/// What a provider request is for: its answer's size limit, and whether its body holds a key.
enum class request_kind { chat, model_list, command };
/// The API version sent to the Anthropic family when the client names none.
inline constexpr char anthropic_version_line[] = "anthropic-version: 2023-06-01";
/// The authentication header lines for `key` (non-empty) in the row's style; null when there
/// is no row, the key is empty, or the list cannot be built.
slist_ptr build_auth_headers(const provider_entry* p, const char* key);
/// The key a request for `row` is sent with: the client's own (`client_key`, non-empty), else
/// the stored key, else none (null; also when out of memory). With `stored_first` (the HTTP
/// door, whose clients often carry a placeholder) the stored key wins and the client's is used
/// only when none is stored. In debug mode, says when the stored key is used for the client
/// `fd`.
c_buf choose_provider_key(const provider_entry& row, std::string_view client_key, int fd,
                          bool stored_first = false);
/// Fills in the request part of `t` for `row`: the authentication header lines for `key` (null
/// or empty: none) in the row's style, `body` (a model list is a GET), the answer limit of `kind`,
/// the request's own time limit `timeout_ms` (0: none), and in debug mode the body as the dump
/// shows it (a "token" value masked). False when out of memory.
bool prepare_provider_request(transfer& t, const provider_entry& row, const char* key, c_buf body,
                              request_kind kind, long timeout_ms);
/// The sink of the framed door's transfers: the owner is the client connection, whose state is
/// the framed_request that holds the transfer.
extern const transfer_sink framed_transfer_sink;

/// The reply for a failed transfer ("error" reply), sent on `c`.
void send_failure_reply(client_conn* c);
/// The reply for a completed transfer, by request kind, sent on `c`.
void send_provider_reply(client_conn* c);

/// Answer text of an other-provider chat response.
struct answer_text {
  c_buf text;  ///< null only when an allocation failed
  bool is_provider_error = false;
  json_ptr usage;  ///< with `with_usage`: the token counts (usage_from_document), if any
};
answer_text extract_answer_text(const provider_entry& row, const char* body,
                                bool with_usage = false);

/// The {"models": [...]} reply object for a model-list response.
struct model_names {
  json_ptr reply;       ///< null when the body did not parse or an allocation failed
  bool parsed = false;  ///< false: the body is not JSON
};
model_names collect_model_names(const provider_entry& row, const char* body);

/// snprintf into a 1024-byte buffer: the result is cut to at most 1023 bytes.
inline constexpr std::size_t message_buffer_size = 1024;

// The pure steps behind the entry points above: no connection, no output, no singleton.

/// Heap copy of json-c's text of `value` in style `flags` (JSON_C_TO_STRING_*, "/" escaped);
/// null when an allocation fails.
c_buf serialize_json(json_object* value, int flags);
/// The own service's built-in model list, {"models": ["zai-glm-4.6"]}; null when out of memory.
json_ptr hardcoded_model_list();

/// Outcome of parsing one request body.
enum class parse_status { ok, no_tokener, syntax_error, not_object };
struct parsed_request {
  parse_status status = parse_status::syntax_error;
  json_ptr request;                  ///< the request object, when status is ok
  const char* error_desc = nullptr;  ///< json-c's text for a syntax_error (static)
};
/// One json_tokener_parse_ex call over exactly `body` (default depth 32; `deep`: up to
/// deep_json_depth). Bytes after the first complete value are ignored; the literal null is a
/// syntax_error; any value but an object is not_object.
parsed_request parse_request(std::string_view body, bool deep = false);

/// Routing fields of a parsed request; the texts are borrowed from the request.
struct request_route {
  std::string_view lookup_name;              ///< the "provider" string, else "zarnu"
  const provider_entry* provider = nullptr;  ///< null: the name is not in the table
  bool is_own_service = false;
  bool is_command = false;
  bool is_list_models = false;
  std::string_view api_key;  ///< the "token" string, trimmed (check_key); empty: no key
  bool key_refused = false;  ///< the "token" string holds a control byte: not a usable key
};
request_route route_request(json_object* request);
/// The plain-style provider request body for a routed request (provider found). Null when no
/// body is needed (a model list without "command") or an allocation failed. `request` is not
/// modified; its member values are shared, not copied.
c_buf build_request_body(json_object* request, const request_route& route);
/// The endpoint of a routed request; null when the row has no models endpoint and the request
/// asks for a model list (answered with the built-in list).
const char* request_url(const request_route& route);

/// "Provider error: <curl_error>", cut to at most 1023 bytes.
void format_failure_message(const char* curl_error, char (&out)[message_buffer_size]);
/// The spaced-style failure reply { "error": <message> }; null when out of memory.
c_buf failure_reply_payload(const char* message);
/// The plain-style chat reply {"content":<answer>}; null when out of memory.
c_buf content_reply_payload(const char* answer);

#endif  // DUVUZO_ROUTING_ROUTING_H
