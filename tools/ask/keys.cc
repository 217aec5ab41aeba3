// duvuzo-ask: the pure steps of the key store options: the key read for --set-key, provider
// names, and the daemon's rules for the files and the directory of the store.
#include "keys/keys.h"

#include <string>

#include "ask.h"
#include "routing/routing.h"

new_key key_from_input(std::string_view input) {
  new_key result;
  const std::string_view key = key_from_file_text(input);
  if (key.empty()) {
    result.error = "the key is empty (it is the first line of standard input)";
  } else if (key.size() + 1 > max_key_file_size) {
    result.error = "the key is too long: a key file holds at most " +
                   std::to_string(max_key_file_size) + " bytes, its line end included";
  } else if (has_control_byte(key)) {
    result.error = "the key holds a control character, which the daemon would refuse";
  } else {
    result.key = key;
  }
  return result;
}

bool has_control_byte(std::string_view text) {
  for (unsigned char ch : text) {
    if (ch < 0x20 || ch == 0x7f) return true;
  }
  return false;
}

std::string unknown_provider_error(std::string_view name) {
  if (find_provider(name) != nullptr) return {};
  std::string error = "unknown provider '" + std::string(name) + "'; the known ones are: ";
  for (const provider_entry* row = provider_table; row->name != nullptr; ++row) {
    if (row != provider_table) error += ", ";
    error += row->name;
  }
  return error;
}
