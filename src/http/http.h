// The HTTP door: an OpenAI-compatible HTTP/1.1 interface on the daemon's socket. Most of this
// header is its pure parts (recognising the door, reading one request with libhttp-parser, the
// route table, planning a request, translating bodies for the Anthropic family, writing
// responses), which take values and return values; the door on a connection is at the end,
// and its files are http/exchange.cc (the HTTP/1.1 exchange), http/routes.cc, http/chat.cc,
// http/models.cc and http/stream_door.cc.
#ifndef DUVUZO_HTTP_HTTP_H
#define DUVUZO_HTTP_HTTP_H

#include <http_parser.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/credential_header.h"
#include "common/json.h"
#include "routing/api_routes.h"

struct provider_entry;

/// Largest header block (request line and header lines) accepted: larger gets 431.
inline constexpr std::size_t max_http_header_bytes = 64 * 1024;
/// Largest body accepted (Content-Length or chunked): larger gets 413.
inline constexpr std::size_t max_http_body_bytes = 10485760;

/// True when the first four bytes of a connection begin an HTTP/1.1 request line ("GET ",
/// "POST", "HEAD", "PUT ", "DELE", "OPTI", "PATC"): the connection is served as HTTP. Any
/// other four bytes are a framed length prefix.
bool is_http_start(const unsigned char first[4]);
/// True when the first four bytes may begin a request line that is_http_start does not know
/// (another method, a lowercase one, the HTTP/2 preface): a letter, then token characters or
/// a space. As a framed length they would be far above the largest request.
bool may_be_http_start(const unsigned char first[4]);

/// Longest method token looked for at the start of a request line.
inline constexpr std::size_t max_method_length = 32;
/// What the first bytes of a connection that may_be_http_start accepted turn out to be.
enum class request_start {
  need_more,       ///< undecided: more bytes are needed
  http,            ///< a method the reader knows: the reader takes the bytes
  unknown_method,  ///< "TOKEN SP TARGET SP HTTP/1.x" with a method nobody knows: 501
  http2_preface,   ///< "PRI * HTTP/2.0": an HTTP/2 client with prior knowledge
  not_http,        ///< anything else: closed without an answer, as a bad frame is
};
/// Classifies the bytes received so far (the first line need not be complete).
request_start classify_request_start(std::string_view bytes);
/// The same for a listener that offers only the HTTP door: the first line, known method or not,
/// must have the form "METHOD SP TARGET SP HTTP/1.x" before it counts as HTTP (http or
/// unknown_method); the HTTP/2 preface and anything else are not_http.
request_start classify_http_only_start(std::string_view bytes);

/// Decodes the %XX escapes of `text` into `out` (other bytes as they are; '+' stays '+').
/// False when a '%' is not followed by two hex digits.
bool percent_decode(std::string_view text, std::string& out);

/// True for the headers of a provider's answer that clients act on and that the chat door
/// passes on: Retry-After, retry-after-ms, x-ratelimit-*, anthropic-ratelimit-*, x-request-id,
/// request-id (any case).
bool is_passed_provider_header(std::string_view name);
/// Appends "name: value\r\n" to `out` when is_passed_provider_header(name) and the value holds
/// no CR, LF or NUL; returns whether it did.
bool append_passed_header(std::string& out, std::string_view name, std::string_view value);

/// An error the daemon answers itself: HTTP status and OpenAI's error object members.
struct http_error {
  int status = 0;       ///< 0: no error
  std::string message;  ///< "error"."message"
  std::string type;     ///< "error"."type", e.g. "invalid_request_error"
  std::string code;     ///< "error"."code", e.g. "model_not_found"; empty: JSON null
  /// With 405: the Allow header's value (static text); null: the route table's methods.
  const char* allow = nullptr;

  /// 500, "out of memory". Its texts fit in std::string's inline buffer: setting them
  /// allocates nothing, so this cannot fail in turn.
  void set_out_of_memory() noexcept {
    status = 500;
    message = "out of memory";
    type = "server_error";
    code.clear();
    allow = nullptr;
  }
};

/// One HTTP request read incrementally from any split of its bytes. Owns its parser.
class http_request_reader {
 public:
  http_request_reader();
  /// Wipes the header values (keys among them) before they are freed.
  ~http_request_reader();
  http_request_reader(const http_request_reader&) = delete;
  http_request_reader& operator=(const http_request_reader&) = delete;

  /// Feeds the next bytes. Returns how many were taken; after the request is complete, or
  /// after an error, no more are taken.
  std::size_t feed(const char* data, std::size_t n);
  /// The whole request has been read (on_message_complete).
  bool complete() const { return complete_; }
  /// The whole request has been read and its client may send another on the same connection:
  /// HTTP/1.1 without "Connection: close".
  bool keep_alive() const;
  /// The request cannot be served: 400 (not HTTP), 413 (body), 431 (headers), 500 (out of
  /// memory). Status 0: none.
  const http_error& error() const { return error_; }
  /// The client sent "Expect: 100-continue" and the headers are complete without an error:
  /// the caller may send "HTTP/1.1 100 Continue" once (then calls continue_sent()).
  bool wants_continue() const { return wants_continue_ && !continue_sent_ && !error_.status; }
  void continue_sent() { continue_sent_ = true; }

  // The request, once complete.
  std::string_view method() const { return method_; }  ///< "GET", "POST", ...
  std::string_view path() const { return path_; }      ///< URL path, decoded, no query
  /// The URL path as it was sent, percent escapes not decoded, no query.
  std::string_view raw_path() const { return raw_path_; }
  std::string_view query() const { return query_; }  ///< after '?', without it
  /// The value of the "Authorization: Bearer VALUE" header, empty when absent or not Bearer.
  std::string_view bearer() const { return bearer_; }
  /// The "X-Duvuzo-Timeout" header's text, trimmed; empty when absent or empty.
  std::string_view timeout_header() const { return timeout_; }
  /// The request has an "X-Duvuzo-Timeout" header, even an empty one.
  bool timeout_given() const { return timeout_given_; }
  std::string_view body() const { return body_; }
  /// Every header in order, names as sent (for the debug dump).
  const std::vector<std::pair<std::string, std::string>>& headers() const { return headers_; }

 private:
  friend struct http_reader_callbacks;
  http_parser parser_;
  http_parser_settings settings_;
  std::string method_, url_, path_, raw_path_, query_, bearer_, timeout_, body_;
  std::vector<std::pair<std::string, std::string>> headers_;
  std::size_t header_bytes_ = 0;
  bool in_value_ = false;
  bool complete_ = false;
  bool wants_continue_ = false;
  bool continue_sent_ = false;
  bool timeout_given_ = false;
  http_error error_;
};

/// What a complete request asks for.
enum class http_action {
  chat,
  models_one,    ///< GET /v1/models?provider=NAME
  models_all,    ///< GET /v1/models
  model_get,     ///< GET /v1/models/PROVIDER/MODEL: one model of the row's list
  options,       ///< OPTIONS *: what the door serves
  messages,      ///< POST /v1/messages: Anthropic's Messages API, on any row but the own service
  count_tokens,  ///< POST /v1/messages/count_tokens: the anthropic row's
  api,           ///< /PROVIDER/v1/...: the row's own API, passed through (provider_api_route)
};

/// True for the actions of the Messages routes.
constexpr bool is_messages_action(http_action a) {
  return a == http_action::messages || a == http_action::count_tokens;
}

/// One route of the HTTP door: a method and a path, and the action it plans. What serves each
/// action is the door's (http/routes.cc).
struct http_route {
  std::string_view method;
  std::string_view path;
  bool below;  ///< matches a path below `path` ("PATH/..."), not `path` itself
  http_action action;
};
/// The door's routes, matched in order.
inline constexpr http_route http_routes[] = {
    {"POST", "/v1/chat/completions", false, http_action::chat},
    {"GET", "/v1/models", false, http_action::models_all},
    {"GET", "/v1/models", true, http_action::model_get},
    {"POST", "/v1/messages", false, http_action::messages},
    {"POST", "/v1/messages/count_tokens", false, http_action::count_tokens},
};
/// The route of `method` and `path`; null when none has both, with `allowed` set to the
/// methods of the routes whose path matches ("GET", "GET, POST"; empty: no route has the path).
const http_route* match_route(std::string_view method, std::string_view path, std::string& allowed);
/// True for the paths of the Messages routes, whose errors (the door's own and translated
/// ones) are in Anthropic's shape, whatever the method.
bool answers_in_messages_shape(std::string_view path);

/// The plan for one request, or the error to answer with.
struct http_plan {
  http_error error;  ///< status 0: the plan below holds
  http_action action = http_action::chat;
  const provider_entry* provider = nullptr;  ///< the row (chat, models_one)
  std::string model;           ///< the provider's model name (chat); the asked id (model_get)
  std::string body;            ///< the provider request body (chat), already translated
  bool stream = false;         ///< "stream": true in the chat body
  bool include_usage = false;  ///< "stream_options"."include_usage" is true
  std::string key;             ///< the Bearer key (trimmed, checked); empty: none given
  long timeout_ms = 0;         ///< X-Duvuzo-Timeout; 0: none asked for
  json_ptr request;            ///< the parsed chat body, kept for the audit record (chat)
  // The Messages routes.
  bool key_as_bearer = false;  ///< the client's key came as a Bearer value, not as x-api-key
  /// For the anthropic row: the request header lines passed on ("anthropic-version: V", one
  /// "anthropic-beta: V" for each such header), anthropic-version's default when none came.
  std::vector<std::string> forwarded;
  api_route api;  ///< where the request goes (api)
};

/// The error that the request line and headers alone decide (unknown path, method, key,
/// time-out, provider of a model listing), once the headers are complete; status 0: none.
/// A client that asked "Expect: 100-continue" gets it instead of the interim response.
http_error http_head_error(const http_request_reader& request);

/// True when the raw request path `raw_path` is under /ROW/v1 for a row of the provider table
/// (its first segment decoded names the row, its second is "v1"): a provider's own API.
bool is_provider_api_path(std::string_view raw_path);

/// Plans a complete request: a path under /ROW/v1 (is_provider_api_path) is routed by
/// provider_api_route, whose refusal is the plan's error; otherwise the method and path pick
/// the action (405 for a known path with another method, 404 for any other path; OPTIONS * is
/// answered with what the door allows; GET /v1/models/PROVIDER/MODEL looks the id up in the
/// row's list; the Messages routes take their key from x-api-key or Bearer and are planned as
/// http/planning.h says); a chat body must be a JSON object with a string "model"
/// ("PROVIDER/MODEL", split at the first '/', or "PROVIDER" for the row's default) and an array
/// "messages" (400 otherwise); an unknown provider gives 404; a Bearer value holding a control
/// character gives 400; a bad X-Duvuzo-Timeout gives 400. The chat body for an OpenAI-compatible
/// row or the own service is the client's with "model" replaced; for the families that
/// chat_translation_of names (the Anthropic family) it is translated. A reader's error is the
/// plan's error; an incomplete request gives 400; running out of memory gives 500.
http_plan plan_http_request(const http_request_reader& request);

/// The Anthropic messages request for an OpenAI chat-completions request `openai`: "model",
/// "max_tokens" (the request's "max_tokens", else "max_completion_tokens", else 4096), the
/// system messages' text joined into a top-level "system", the other messages with their text
/// and image_url parts as text and image blocks, an assistant's "tool_calls" as tool_use
/// blocks (arguments parsed; empty or missing: {}), consecutive "tool" messages as one user
/// message of tool_result blocks, "stream" when asked, "temperature", "top_p", "stop" as
/// "stop_sequences", "user" as "metadata"."user_id", function "tools" and "tool_choice" (with
/// "parallel_tool_calls": false as "disable_parallel_tool_use"). Other members are dropped.
/// Null when out of memory (`error` empty) or when the request cannot be translated: `error`
/// then says why, for a 400 (arguments that are not a JSON object, a tool message without
/// "tool_call_id", an image URL that is neither data: base64 nor http(s)).
json_ptr anthropic_request_body(json_object* openai, std::string_view model, std::string& error);

/// The OpenAI chat.completion object for an Anthropic messages answer `body` (id, "object",
/// "created" = `created`, model, one choice with the joined text blocks as "content", the
/// tool_use blocks as "tool_calls" (content null when there is no text), thinking blocks left
/// out, the finish_reason mapped from "stop_reason", usage with prompt tokens counting the
/// cache reads and writes, completion and total tokens, and "prompt_tokens_details"."cached_tokens"
/// when the answer gives cache reads). Null when the body is not such an answer.
json_ptr openai_completion_from_anthropic(std::string_view body, long created);
/// OpenAI's tool call {"id", "type": "function", "function": {"name", "arguments"}} for an
/// Anthropic tool_use block, its "input" written as the arguments text ("{}" when absent);
/// null when the block has no string "id" and "name". Throws std::bad_alloc when memory runs
/// out (for the translators, which catch it).
json_ptr openai_tool_call(json_object* block);
/// OpenAI's error object carrying the message of an Anthropic error answer `body` (or the
/// body's text when it has none), for a provider status `status`.
json_ptr openai_error_from_provider(std::string_view body, int status);

/// The OpenAI model list for `provider`'s model names: {"object": "list", "data": [{"id":
/// "PROVIDER/MODEL", "object": "model", "created": 0, "owned_by": "PROVIDER"}, ...]}.
/// `names` is an array of strings, or an object whose "models" member is one (as
/// collect_model_names and hardcoded_model_list give); anything else adds none.
/// Appends to `list` (made when null). False when out of memory.
bool add_models_to_list(json_ptr& list, std::string_view provider, json_object* names);

/// The member of `list`'s "data" array (as add_models_to_list makes it) whose "id" is `id`,
/// borrowed; null when there is none.
json_object* find_model_in_list(json_object* list, std::string_view id);

/// The text of OpenAI's error object for `e`: {"error": {"message", "type", "param": null,
/// "code"}}. Empty when out of memory.
std::string error_body(const http_error& e);
/// A whole HTTP/1.1 response: status line, "Content-Type" (none when `content_type` is empty),
/// "Content-Length", "Connection: close", `extra_headers` (each "Name: value\r\n"), the blank
/// line, the body. Empty when out of memory.
std::string http_response(int status, std::string_view content_type, std::string_view body,
                          std::string_view extra_headers = {});
/// Turns the whole response `response` (as http_response makes it) into one that keeps the
/// connection open: its "Connection: close" line becomes "Connection: keep-alive" and
/// "Keep-Alive: timeout=`timeout_s`". False, with `response` unchanged, when its head has no
/// such line.
bool keep_alive_head(std::string& response, long timeout_s);
/// The reason phrase of `status` ("OK", "Not Found", ...; "Unknown" for a status it does not
/// know).
const char* http_reason(int status);

// The door on a connection (http/door.cc): the I/O shell around the parts above.

struct client_conn;
/// Starts serving `c` as HTTP with the `n` bytes read so far, whose first four begin a request
/// line: the HTTP door takes the connection for the rest of its life.
void start_http_door(client_conn* c, const char* bytes, std::size_t n);
/// After an early answer (the request was not read to its end: 413, 431, a refused method),
/// what the client still sends is read and dropped for at most this long and this much
/// before the connection closes, so that the client reads the answer instead of a reset.
inline constexpr long linger_time_ms = 2000;
inline constexpr std::size_t max_linger_bytes = 64u << 20;
/// Unsent output above which a streaming transfer is paused (CURL_WRITEFUNC_PAUSE).
inline constexpr std::size_t max_stream_backlog = 256 * 1024;

#endif  // DUVUZO_HTTP_HTTP_H
