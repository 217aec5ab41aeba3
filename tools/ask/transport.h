// duvuzo-ask: one exchange with the daemon over its UNIX socket.
#ifndef DUVUZO_TOOLS_ASK_TRANSPORT_H
#define DUVUZO_TOOLS_ASK_TRANSPORT_H

#include <functional>
#include <string>
#include <string_view>

#include "ask.h"

enum class exchange_status {
  reply,        ///< one complete reply frame (or response head) arrived
  no_reply,     ///< the daemon closed the connection before a complete reply
  unreachable,  ///< the socket could not be connected
  foreign,      ///< another user (neither this one nor root) serves the socket: nothing sent
};

struct exchange_result {
  exchange_status status = exchange_status::no_reply;
  std::string payload;  ///< the reply payload (status reply)
  std::string detail;   ///< what went wrong (other statuses)
};

/// Each exchange connects to `socket_path` and, before it sends a byte, checks who serves the
/// socket (SO_PEERCRED): only this user's (effective) uid or root may, since the request may
/// carry a key and always carries the prompt.

/// Connects to `socket_path`, sends `request` as one frame and reads one reply frame.
exchange_result exchange_request(const std::string& socket_path, std::string_view request);

/// Connects to `socket_path`, sends `request` (a whole HTTP request) and reads the response
/// until the daemon closes the connection (or `on_body` says stop). Status reply once a
/// complete head came, whatever became of the body; no_reply when the connection ended
/// before that or the head cannot be read.
exchange_result exchange_http(const std::string& socket_path, std::string_view request,
                              const body_handler& on_body);

#endif  // DUVUZO_TOOLS_ASK_TRANSPORT_H
