// duvuzo-ask: what a reply payload turns into on standard output and standard error.
#include <string>

#include "ask.h"
#include "common/json.h"

namespace {

// A string as it is; any other value as its JSON text.
std::string text_of(json_object* value) {
  if (json_object_is_type(value, json_type_string)) {
    return std::string(json_object_get_string(value),
                       static_cast<size_t>(json_object_get_string_len(value)));
  }
  return json_object_to_json_string_ext(value,
                                        JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE);
}

std::string as_line(std::string text) {
  if (text.empty() || text.back() != '\n') text += '\n';
  return text;
}

std::string model_lines(json_object* models) {
  std::string out;
  size_t n = json_object_array_length(models);
  for (size_t i = 0; i < n; ++i) {
    json_object* name = json_object_array_get_idx(models, i);
    if (name != nullptr) out += text_of(name) + '\n';
  }
  return out;
}

}  // namespace

rendered_reply render_reply(ask_mode mode, bool raw, std::string_view payload) {
  rendered_reply r;
  json_ptr reply(json_tokener_parse(std::string(payload).c_str()));
  json_object* error = json_member(reply.get(), "error");
  if (raw || mode == ask_mode::command) {
    r.out = std::string(payload);
    r.status = error != nullptr ? exit_error_reply : exit_success;
    return r;
  }
  if (error != nullptr) {
    r.err = as_line("duvuzo-ask: " + text_of(error));
    r.status = exit_error_reply;
    return r;
  }
  json_object* models = json_member(reply.get(), "models");
  json_object* content = json_member(reply.get(), "content");
  if (mode == ask_mode::list_models && json_object_is_type(models, json_type_array)) {
    r.out = model_lines(models);
  } else if (mode == ask_mode::chat && content != nullptr) {
    r.out = as_line(text_of(content));
  } else {
    r.out = as_line(std::string(payload));  // a shape this command does not know: as it came
  }
  return r;
}
