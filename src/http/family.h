// The HTTP door's part of the provider families: how the chat of a family whose API is not
// OpenAI's chat completions is translated, one table per such family. Every other family is
// passed through with "model" replaced; what the daemon knows of a family apart from the door
// is in routing/family.h.
#ifndef DUVUZO_HTTP_FAMILY_H
#define DUVUZO_HTTP_FAMILY_H

#include <memory>
#include <string>
#include <string_view>

#include "common/json.h"
#include "http/stream.h"

enum class provider_family;

/// The translation of one family's chat. Every member is set.
struct chat_translation {
  /// The family's request for the OpenAI chat-completions request `openai` (borrowed), asking
  /// for `model`. Null when out of memory (`error` empty) or when the request cannot be
  /// translated (`error` says why, for a 400).
  json_ptr (*request_body)(json_object* openai, std::string_view model, std::string& error);
  /// OpenAI's chat.completion for the family's 2xx answer `body`, its "created" `created`;
  /// null when `body` is not such an answer.
  json_ptr (*answer)(std::string_view body, long created);
  /// The message of the 502 that answers a 2xx answer `answer` cannot read.
  const char* unreadable_answer;
  /// OpenAI's error object for the family's answer `body` of the non-2xx `status`; null when
  /// out of memory.
  json_ptr (*error_answer)(std::string_view body, int status);
  /// A new translator of the family's event stream, as anthropic_stream_translator takes its
  /// arguments; null when out of memory.
  std::unique_ptr<chat_stream_translator> (*stream)(std::string_view model, long created,
                                                    bool include_usage);
};

/// The translation of `family`'s chat; null for a family that speaks OpenAI's chat completions.
const chat_translation* chat_translation_of(provider_family family);

#endif  // DUVUZO_HTTP_FAMILY_H
