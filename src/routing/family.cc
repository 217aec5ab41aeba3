// The provider families' tables: the key header, the framed chat body, where an answer's text,
// model names and token counts are, how a stream ends, the built-in model list, and the
// endpoints of the family's own API.
#include "routing/family.h"

#include <cstdio>

namespace {

slist_ptr bearer_auth(const char* key) {
  char line[message_buffer_size];
  wipe_on_exit wipe{line, sizeof line};
  std::snprintf(line, sizeof line, "Authorization: Bearer %s", key);
  return slist_ptr(curl_slist_append(nullptr, line));
}

slist_ptr anthropic_auth(const char* key) {
  char line[message_buffer_size];
  wipe_on_exit wipe{line, sizeof line};
  std::snprintf(line, sizeof line, "x-api-key: %s", key);
  slist_ptr list(curl_slist_append(nullptr, line));
  if (!list) return nullptr;
  if (curl_slist_append(list.get(), anthropic_version_line) == nullptr) return nullptr;
  return list;
}

// The first element of the array `list`, or null when it is not a non-empty array.
json_object* first_of(json_object* list) {
  if (!json_object_is_type(list, json_type_array) || json_object_array_length(list) == 0) {
    return nullptr;
  }
  return json_object_array_get_idx(list, 0);
}

// "choices"[0]."message"."content"
json_object* choices_answer(json_object* doc) {
  json_object* first = first_of(json_member(doc, "choices"));
  if (first == nullptr) return nullptr;
  return json_member(json_member(first, "message"), "content");
}

// "content"[0]."text"
json_object* content_answer(json_object* doc) {
  json_object* first = first_of(json_member(doc, "content"));
  if (first == nullptr) return nullptr;
  return json_member(first, "text");
}

constexpr api_endpoint openai_endpoints[] = {
    {"chat", "completions", false, api_post, "POST", api_kind::chat},
    {"completions", "", false, api_post, "POST", api_kind::completions},
    {"responses", "", false, api_post, "POST", api_kind::responses},
    {"responses", "", true, api_get | api_post | api_delete, "GET, POST, DELETE",
     api_kind::responses},
    {"embeddings", "", false, api_post, "POST", api_kind::embeddings},
    {"models", "", false, api_get, "GET", api_kind::models},
    {"models", "", true, api_get, "GET", api_kind::models},
};
constexpr const char* openai_served =
    "served: chat/completions, completions, responses, embeddings, models";

constexpr api_endpoint anthropic_endpoints[] = {
    {"messages", "", false, api_post, "POST", api_kind::messages},
    {"messages", "count_tokens", false, api_post, "POST", api_kind::count_tokens},
    {"models", "", false, api_get, "GET", api_kind::models},
    {"models", "", true, api_get, "GET", api_kind::models},
};

// The own service speaks OpenAI's answer, model-list and usage shapes; its framed requests
// pass through but for the key, and its stream has no [DONE].
constexpr family_ops own_ops = {
    .auth_headers = bearer_auth,
    .framed_chat_body = build_own_body,
    .answer_member = choices_answer,
    .model_list_member = "data",
    .model_name_member = "id",
    .usage_member = "usage",
    .tokens_in_member = "prompt_tokens",
    .tokens_out_member = "completion_tokens",
    .stream_ends_with_done = false,
    .builtin_models = hardcoded_model_list,
    .api_chat_suffix = nullptr,  // its own API is not served
    .api_endpoints = {},
    .api_served = nullptr,
};

constexpr family_ops openai_ops = {
    .auth_headers = bearer_auth,
    .framed_chat_body = build_openai_body,
    .answer_member = choices_answer,
    .model_list_member = "data",
    .model_name_member = "id",
    .usage_member = "usage",
    .tokens_in_member = "prompt_tokens",
    .tokens_out_member = "completion_tokens",
    .stream_ends_with_done = true,
    .builtin_models = nullptr,
    .api_chat_suffix = "chat/completions",
    .api_endpoints = openai_endpoints,
    .api_served = openai_served,
};

constexpr family_ops anthropic_ops = {
    .auth_headers = anthropic_auth,
    .framed_chat_body = build_anthropic_body,
    .answer_member = content_answer,
    .model_list_member = "data",
    .model_name_member = "id",
    .usage_member = "usage",
    .tokens_in_member = "input_tokens",
    .tokens_out_member = "output_tokens",
    .stream_ends_with_done = false,  // message_stop ends it
    .builtin_models = nullptr,
    .api_chat_suffix = "messages",
    .api_endpoints = anthropic_endpoints,
    .api_served = "served: messages, messages/count_tokens, models",
};

// OpenAI's chat shapes, with a model list of its own and the token counts at the top level.
constexpr family_ops ollama_ops = {
    .auth_headers = bearer_auth,
    .framed_chat_body = build_openai_body,
    .answer_member = choices_answer,
    .model_list_member = "models",
    .model_name_member = "name",
    .usage_member = nullptr,
    .tokens_in_member = "prompt_eval_count",
    .tokens_out_member = "eval_count",
    .stream_ends_with_done = true,
    .builtin_models = nullptr,
    .api_chat_suffix = "chat/completions",
    .api_endpoints = openai_endpoints,
    .api_served = openai_served,
};

}  // namespace

const family_ops& ops_of(provider_family family) {
  switch (family) {
    case provider_family::own:
      return own_ops;
    case provider_family::openai:
      return openai_ops;
    case provider_family::anthropic:
      return anthropic_ops;
    case provider_family::ollama:
      return ollama_ops;
  }
  return openai_ops;  // not reached: each family has its case (-Wswitch)
}
