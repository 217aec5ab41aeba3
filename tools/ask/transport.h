// duvuzo-ask: one exchange with the daemon over its UNIX socket.
#ifndef DUVUZO_TOOLS_ASK_TRANSPORT_H
#define DUVUZO_TOOLS_ASK_TRANSPORT_H

#include <string>
#include <string_view>

enum class exchange_status {
  reply,        ///< one complete reply frame arrived
  no_reply,     ///< the daemon closed the connection before a complete reply
  unreachable,  ///< the socket could not be connected
};

struct exchange_result {
  exchange_status status = exchange_status::no_reply;
  std::string payload;  ///< the reply payload (status reply)
  std::string detail;   ///< what went wrong (other statuses)
};

/// Connects to `socket_path`, sends `request` as one frame and reads one reply frame.
exchange_result exchange_request(const std::string& socket_path, std::string_view request);

#endif  // DUVUZO_TOOLS_ASK_TRANSPORT_H
