// Client connections: the per-connection record, accepting and closing, and the
// length-prefixed framing in both directions.
#ifndef DUVUZO_CLIENT_CLIENT_H
#define DUVUZO_CLIENT_CLIENT_H

#include <sys/time.h>

#include <cstddef>
#include <cstdint>

#include "client/wire.h"
#include "common/buf.h"
#include "common/curl_handles.h"
#include "common/json.h"
#include "transfer/transfer.h"

struct provider_entry;

/// Everything one connection's single exchange owns. Created zero-filled by accept_client,
/// released only by close_conn.
struct client_conn {
  int fd = -1;
  c_buf in_buf;             ///< prefix, then body + NUL
  std::size_t in_pos = 0;   ///< bytes received in the current stage
  std::size_t in_cap = 0;   ///< size of in_buf
  std::uint32_t body_len = 0;
  int read_stage = 0;       ///< 0: length prefix, 1: body
  easy_ptr easy;            ///< the running transfer, if any
  slist_ptr headers;        ///< the transfer's request headers
  c_buf api_key;            ///< non-empty "token", if any
  c_buf provider_name;
  const provider_entry* provider = nullptr;  ///< row of provider_table, not owned
  char error_buf[CURL_ERROR_SIZE] = {};
  c_buf request_body;
  std::uint8_t is_own_service = 1;
  std::uint8_t is_command = 0;
  std::uint8_t is_list_models = 0;
  response_buffer response;
  c_buf reply_buf;          ///< the whole reply frame
  std::size_t reply_len = 0;
  std::size_t reply_sent = 0;
  c_buf request_id;
  c_buf user_name;
  c_buf model;
  c_buf prompt;
  c_buf error_text;
  timeval started_at = {};
  long status_code = 0;
  json_ptr usage;
  host_queue* host = nullptr;  ///< the host whose limits count this transfer, if any
  bool admitted = false;       ///< handed to libcurl (else waiting in host's queue)
  client_conn* queue_prev = nullptr;
  client_conn* queue_next = nullptr;
  std::uint64_t arrival = 0;  ///< admission order
};

/// Descriptors served: 0..conn_table_size-1. Larger ones are refused at accept.
inline constexpr int conn_table_size = 1024;
/// Record of each open connection, indexed by descriptor; written only by accept_client and
/// close_conn.
extern client_conn* conn_table[conn_table_size];

/// Largest reply payload a 32-bit prefix can announce.
inline constexpr std::uint64_t max_reply_len = 0xFFFFFFFFu;

/// Accepts one connection on `listen_fd`, refuses peers of other users, records the peer's user
/// name and registers the descriptor for input. Failures close the new descriptor silently.
/// Returns the descriptor of the new record in conn_table, or -1 when none was made.
int accept_client(int listen_fd);
/// Releases everything `c` owns (transfer first), unregisters and closes its descriptor and
/// frees the record. Null does nothing. `c` is invalid afterwards.
void close_conn(client_conn* c);

/// One read on a readable client; when the body is complete, stops listening and hands the
/// request to interpret_request. May close `c`.
void on_client_readable(client_conn* c);
/// Builds the reply frame for `n` payload bytes (copied). False when it cannot be allocated or
/// the payload is too long for the prefix; the caller then closes the connection.
bool frame_reply(client_conn* c, const char* payload, std::size_t n);
/// Builds the reply frame from the provider's whole response body, in place: the body moves
/// into reply_buf behind its prefix without being copied, and c->response is left empty. Same
/// contract as frame_reply.
bool frame_response_in_place(client_conn* c);
/// One write of the pending reply. True when nothing more is to be done (written, no reply, or
/// the write failed): the caller closes. False: bytes remain and the descriptor waits for output.
bool flush_reply(client_conn* c);
/// The sending sequence: frame, flush, and close when finished or when framing fails.
void send_reply(client_conn* c, const char* payload, std::size_t n);


#endif  // DUVUZO_CLIENT_CLIENT_H
