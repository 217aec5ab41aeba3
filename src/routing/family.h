// Provider families: what the daemon knows of each API it speaks, one constant table per
// family. A new family is one more table here (and, if the HTTP door must translate its chat,
// one more translation in http/family.h).
#ifndef DUVUZO_ROUTING_FAMILY_H
#define DUVUZO_ROUTING_FAMILY_H

#include <span>

#include "common/curl_handles.h"
#include "common/json.h"
#include "routing/api_routes.h"
#include "routing/routing.h"

/// One family's API. Every function and text is set in every table, but where a null has a
/// meaning of its own.
struct family_ops {
  /// The authentication header lines for `key` (non-empty); null when the list cannot be made.
  slist_ptr (*auth_headers)(const char* key);
  /// The framed door's chat body for the client's `request` (member values shared), as
  /// build_openai_body takes its arguments. Null when an allocation fails.
  json_ptr (*framed_chat_body)(json_object* request, const provider_entry& row, const char* model);
  /// The answer value of a parsed chat answer `doc` (borrowed); null when `doc` does not have
  /// the family's shape.
  json_object* (*answer_member)(json_object* doc);
  /// A model list: the array member of the answer, and each entry's name member.
  const char* model_list_member;
  const char* model_name_member;
  /// Token counts: the object holding them (null: the answer itself), and their members.
  const char* usage_member;
  const char* tokens_in_member;
  const char* tokens_out_member;
  /// The family's event stream of a chat answer ends with "data: [DONE]".
  bool stream_ends_with_done;
  /// The built-in model list of a row of this family with no models endpoint
  /// ({"models": [...]}, null when out of memory); null: the family has none.
  json_ptr (*builtin_models)();
  /// The family's own API at /PROVIDER/v1/ (api_routes.h): the end of a row's chat URL that
  /// its base is cut from (null: the family has no own API served), the endpoints served in
  /// the order they are matched, and the list of them a 404 names.
  const char* api_chat_suffix;
  std::span<const api_endpoint> api_endpoints;
  const char* api_served;
};

/// The table of `family`.
const family_ops& ops_of(provider_family family);

#endif  // DUVUZO_ROUTING_FAMILY_H
