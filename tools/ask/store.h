// duvuzo-ask: the key store on disk: reading a new key from standard input, and storing,
// removing and listing key files. Messages go to standard error, never with a key in them.
#ifndef DUVUZO_TOOLS_ASK_STORE_H
#define DUVUZO_TOOLS_ASK_STORE_H

#include <string>
#include <string_view>

#include "ask.h"

/// Reads the key for `provider` from standard input (see key_from_input). When standard input
/// is a terminal, turns its echo off while reading, after a prompt on standard error.
new_key read_new_key(std::string_view provider);

/// Stores `key` for `provider` in the directory `store`, creating it and its missing parents
/// with mode 0700, through a temporary file of mode 0600 renamed over the key file. Returns the
/// exit status.
int store_key(const std::string& store, const std::string& provider, std::string_view key);

/// Removes the key file of `provider` from `store`; one that does not exist is a failure.
/// Returns the exit status.
int forget_key(const std::string& store, const std::string& provider);

/// Prints the providers with a key file in `store`, in the provider table's order, and warns
/// about the files (and the directory) the daemon refuses. Returns the exit status.
int list_keys(const std::string& store);

#endif  // DUVUZO_TOOLS_ASK_STORE_H
