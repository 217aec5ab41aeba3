// Fuzz target for reply construction from a provider's response body: answer extraction,
// model-name collection and usage extraction, for the provider family chosen by the first
// byte, plus the replies built around their results.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "audit/audit.h"
#include "routing/routing.h"

namespace {

// Aborts on a broken invariant so the fuzzer records this input as a crash, and the message names
// the check that failed.
void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "provider response invariant broken: %s\n", what);
  std::abort();
}

// The single string member `name` of a serialised reply object.
void check_reply(const char* payload, const char* name, const char* text) {
  check(payload != nullptr, "reply not built");
  json_ptr reply(json_tokener_parse(payload));
  // A payload that json-c cannot parse gives a null reply, which fails the object test. A reply
  // with an extra member also fails, even when the named member holds the right text.
  check(json_object_is_type(reply.get(), json_type_object) &&
            json_object_object_length(reply.get()) == 1,
        "reply is not an object with one member");
  json_object* value = json_member(reply.get(), name);
  check(json_object_is_type(value, json_type_string) &&
            std::strcmp(json_object_get_string(value), text) == 0,
        "reply member does not hold the text");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte picks the provider row modulo provider_count, so every byte value lands on some
  // row. The rest of the input is the body.
  const provider_entry& row = provider_table[data[0] % provider_count];
  // The response buffer is NUL-terminated; the functions read it as a C string.
  std::string body(reinterpret_cast<const char*>(data) + 1, size - 1);
  const char* text = body.c_str();
  // Here doc is json-c's own reading of the body, the reference that the extractors' parse results
  // are compared with below.
  json_ptr doc(json_tokener_parse(text));

  answer_text answer = extract_answer_text(row, text);
  check(answer.text != nullptr, "no answer text");
  // When json-c refuses the body, the answer must be the body's bytes unchanged, up to the first
  // NUL that c_str sees.
  if (!doc) {
    check(std::strcmp(answer.text.get(), text) == 0, "unparsable body not passed on raw");
  }
  if (answer.is_provider_error) {
    // Comparing 16 bytes covers exactly "Provider Error: ". The length bound leaves one byte of
    // message_buffer_size for the terminating NUL.
    check(std::strncmp(answer.text.get(), "Provider Error: ", 16) == 0, "provider error text");
    check(std::strlen(answer.text.get()) <= message_buffer_size - 1, "provider error too long");
  }
  c_buf content = content_reply_payload(answer.text.get());
  check_reply(content.get(), "content", answer.text.get());

  model_names names = collect_model_names(row, text);
  // The equality fails in both directions: the collector parsing what json-c rejects, or rejecting
  // what json-c parses.
  check(names.parsed == (doc != nullptr), "model list parse result differs from json-c's");
  if (names.parsed) {
    check(names.reply != nullptr, "no model list reply");
    check(json_object_object_length(names.reply.get()) == 1, "model list reply members");
    json_object* models = json_member(names.reply.get(), "models");
    check(json_object_is_type(models, json_type_array), "models is not an array");
    for (std::size_t i = 0; i < json_object_array_length(models); ++i) {
      check(json_object_is_type(json_object_array_get_idx(models, i), json_type_string),
            "a model name that is not a string");
    }
    // Serialising and parsing back shows that names taken from arbitrary input still form JSON
    // that json-c accepts.
    c_buf plain = serialize_json(names.reply.get(), JSON_C_TO_STRING_PLAIN);
    check(plain && json_ptr(json_tokener_parse(plain.get())) != nullptr,
          "model list reply does not parse back");
  }

  json_ptr usage = usage_from_response(row.family, text);
  if (usage) {
    // Usage must hold exactly the two members token_in and token_out. Their value types are not
    // checked here.
    check(json_object_object_length(usage.get()) == 2 &&
              json_member(usage.get(), "token_in") != nullptr &&
              json_member(usage.get(), "token_out") != nullptr,
          "usage without both counters");
    check(json_object_to_json_string_ext(usage.get(), JSON_C_TO_STRING_SPACED) != nullptr,
          "usage does not serialise");
  }

  // The same bytes as a transfer library's error text.
  char message[message_buffer_size];
  format_failure_message(text, message);
  // The failure path's prefix is "Provider error: " with a lowercase e, unlike the answer path's
  // "Provider Error: ". Both are compared over their first 16 bytes.
  check(std::strncmp(message, "Provider error: ", 16) == 0, "failure message prefix");
  c_buf failure = failure_reply_payload(message);
  check_reply(failure.get(), "error", message);
  return 0;
}
