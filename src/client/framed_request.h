// The framed door's state of a connection: the request its length prefix announced, where the
// interpreter routed it, and the provider transfer that serves it.
#ifndef DUVUZO_CLIENT_FRAMED_REQUEST_H
#define DUVUZO_CLIENT_FRAMED_REQUEST_H

#include <cstdint>

#include "client/client.h"
#include "common/buf.h"
#include "transfer/transfer.h"

struct provider_entry;

/// The framed door's request. The door's reader makes it once the first four bytes are a
/// length (bytes that begin an HTTP request line go to the HTTP door before); close_conn
/// releases it with the door's state, the transfer first, and the key is wiped.
struct framed_request final : door_state {
  /// The transfer reports to `sink` (framed_transfer_sink) with the connection as its owner.
  framed_request(const transfer_sink& sink, client_conn* c) : xfer(sink, c) {}
  ~framed_request() override { wipe_text(api_key); }

  std::uint32_t body_len = 0;  ///< the length the prefix announced; the body is c->in_buf
  c_buf api_key;               ///< the key the request is sent with; null: none
  const provider_entry* provider = nullptr;  ///< row of provider_table, not owned
  bool is_own_service = false;
  bool is_command = false;
  bool is_list_models = false;
  /// The provider transfer, started by interpret_request; unused when the request is answered
  /// without one (the built-in model list) or dropped. Destroyed before the members above.
  transfer xfer;
};

/// The framed door's state of `c`; only once its reader has made it (c->state is set).
inline framed_request& framed_of(const client_conn* c) {
  return static_cast<framed_request&>(*c->state);
}

#endif  // DUVUZO_CLIENT_FRAMED_REQUEST_H
