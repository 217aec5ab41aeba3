// The HTTP door's chat translations, by provider family.
#include "http/family.h"

#include <new>

#include "http/http.h"
#include "routing/routing.h"

namespace {

// Nothrow new makes a failed allocation give an empty pointer instead of throwing, which keeps the
// table's rule that `stream` returns null when out of memory.
std::unique_ptr<chat_stream_translator> anthropic_stream(std::string_view model, long created,
                                                         bool include_usage) {
  return std::unique_ptr<chat_stream_translator>(
      new (std::nothrow) anthropic_stream_translator(model, created, include_usage));
}

// Every member is set, as chat_translation requires, so callers can call each one without a null
// check.
constexpr chat_translation anthropic_translation = {
    .request_body = anthropic_request_body,
    .answer = openai_completion_from_anthropic,
    .unreadable_answer = "the provider's answer is not a messages answer",
    .error_answer = openai_error_from_provider,
    .stream = anthropic_stream,
};

}  // namespace

const chat_translation* chat_translation_of(provider_family family) {
  switch (family) {
    // These families speak OpenAI's chat completions, so null tells the caller to pass the body on
    // with only "model" replaced.
    case provider_family::own:
    case provider_family::openai:
    case provider_family::ollama:
      return nullptr;
    case provider_family::anthropic:
      return &anthropic_translation;
  }
  return nullptr;  // not reached: each family has its case (-Wswitch)
}
