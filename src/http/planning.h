// The planner's steps that its files share: http/plan.cc (the route, the head, the chat body)
// and http/plan_messages.cc (the Messages routes). Pure; each step that can refuse the request
// sets plan.error and throws std::bad_alloc when memory runs out (plan_http_request and
// http_head_error catch it).
#ifndef DUVUZO_HTTP_PLANNING_H
#define DUVUZO_HTTP_PLANNING_H

#include <string>
#include <string_view>

#include "common/json.h"
#include "http/http.h"

/// The door's 400 with `message`.
http_error invalid_request(std::string message);

/// The text of `value` as sent to a provider (plain, '/' unescaped) into `out`; false when
/// out of memory.
bool provider_text(json_object* value, std::string& out);

/// The body as a JSON object, parsed deep enough for tool parameter schemas; null when it is
/// not one (plan.error: 400).
json_ptr plan_body_object(std::string_view body, http_plan& plan);

/// plan.provider and plan.model from the body's "model": "PROVIDER/MODEL" split at the first
/// '/', or "PROVIDER" (or "PROVIDER/") for the row's default model. False with plan.error set
/// when it is missing or not a non-empty string (400) or names no provider (404).
bool plan_model(json_object* body, http_plan& plan);

/// The key and the passed-on headers of a Messages route: the x-api-key value, else the
/// Bearer value (key_as_bearer), checked as keys are (400 for a control character); every
/// anthropic-version and anthropic-beta header (400 for a control character in one), with
/// anthropic_version_line when the client gave no version.
void plan_messages_head(const http_request_reader& request, http_plan& plan);

/// The body of a Messages route: a JSON object with a "model" (plan_model). For the anthropic
/// row, the client's body with only "model" rewritten; for the other rows but the own service,
/// POST /v1/messages translated into a chat-completions request (chat_request_from_messages;
/// a request it refuses is a 400), streaming when "stream" is true, with usage asked for.
/// The own service has no Messages API, and only the anthropic row counts tokens: 404.
void plan_messages_body(const http_request_reader& request, http_plan& plan);

#endif  // DUVUZO_HTTP_PLANNING_H
