// Client connections: the listener and connection records, accepting and closing, the
// daemon's own timers of connections, the caller lookup, and the framed door (the
// length-prefixed framing in both directions).
#ifndef DUVUZO_CLIENT_CLIENT_H
#define DUVUZO_CLIENT_CLIENT_H

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "audit/audit.h"
#include "client/wire.h"
#include "common/buf.h"
#include "common/curl_handles.h"
#include "common/deadline_heap.h"
#include "common/fd.h"
#include "common/json.h"
#include "transfer/transfer.h"

/// The calling process of a connection as it was found at accept (--audit-peer).
struct peer_process {
  unique_fd pidfd;           ///< refers to that process, or is empty
  bool from_socket = false;  ///< the pidfd is the socket's own (SO_PEERPIDFD)
};

struct client_conn;
/// A door: how the bytes of a connection are served. The connection's first bytes choose it,
/// once; the loop and the engine call it without knowing which door it is.
struct door_ops {
  /// The descriptor is readable (or, before the first read, the connection is new).
  void (*readable)(client_conn* c);
  /// Everything queued for the client has been written and more may follow (a stream).
  void (*drained)(client_conn* c);
  /// The exchange has ended and the connection stays open for another (renew_conn): the door
  /// starts over. The loop calls it once the batch is dispatched, outside any event; null for
  /// a door whose connections never stay.
  void (*renew)(client_conn* c);
};
/// A door's own state of a connection, released with the connection, before its buffers.
struct door_state {
  virtual ~door_state() = default;
};

/// The framed door: the length-prefixed JSON protocol (client/framing.cc). Every connection
/// starts with it; its reader hands a connection whose first bytes begin an HTTP request
/// line to the HTTP door.
extern const door_ops framed_door;

/// What a listener's check learnt of an admitted peer.
struct peer_identity {
  sockaddr_storage address{};  ///< the peer's address (TCP), as accept gave it
  socklen_t address_len = 0;
  pid_t pid = 0;            ///< the peer's process, when the socket names it (UNIX sockets)
  std::uint32_t uid = 0;    ///< the user that owns the peer's socket
  std::uint32_t inode = 0;  ///< the peer socket's inode, when known (TCP)
};

/// One socket a client can connect to, and what it offers.
struct listener {
  int fd = -1;
  /// Who may connect: a peer that this refuses is closed before a byte is read.
  bool (*admit)(const listener& l, int fd, peer_identity& who) = nullptr;
  const door_ops* first_door = &framed_door;  ///< the door before the first bytes choose
  bool tcp = false;  ///< a loopback TCP port: the browser rules apply to its requests
  /// Its own address (TCP): a loopback listener is bound to one address, which is every
  /// connection's own end.
  sockaddr_storage address{};
  socklen_t address_len = 0;
  const std::vector<std::string>* allowed_origins = nullptr;  ///< --allow-origin (TCP)
};

/// The first door of a listener that offers only the HTTP door (a TCP port): its first bytes
/// must begin a whole request line, else it is closed without a reply.
extern const door_ops http_only_door;

/// Everything one connection owns, from accept to close: the socket, its buffers, the peer,
/// the door that serves it and that door's state. Created by accept_client, released only by
/// close_conn, which the loop calls for retired records after each batch.
struct client_conn {
  int fd = -1;
  const listener* from = nullptr;  ///< the listener it was accepted on
  const door_ops* door = &framed_door;
  /// The door's own state, if it keeps any: the framed door's framed_request
  /// (client/framed_request.h) once a length prefix has come, the HTTP door's http_exchange.
  std::unique_ptr<door_state> state;
  // Input, as the framed reader gathers it: the first bytes (a length prefix, or the start of
  // an HTTP request line, handed to the HTTP door), then the framed request's body.
  c_buf in_buf;            ///< prefix, then body + NUL
  std::size_t in_pos = 0;  ///< bytes received of the prefix, then of the body
  std::size_t in_cap = 0;  ///< size of in_buf
  // Output: a whole reply frame or response, or a stream's unsent output.
  c_buf reply_buf;
  std::size_t reply_len = 0;
  std::size_t reply_sent = 0;
  std::size_t reply_cap = 0;     ///< size of reply_buf when append_reply made it
  bool reply_more = false;       ///< a stream: more output will be appended
  bool watching_output = false;  ///< the descriptor waits for output (EPOLLOUT)
  // The peer.
  c_buf user_name;
  json_ptr peer;             ///< the calling program (--audit-peer), for the audit line
  peer_process peer_handle;  ///< what vouches for `peer` until the line is written
  audit_record audit;        ///< the audit line of its request (log mode)
  bool watched = false;      ///< the descriptor is registered with epoll
  bool retired = false;      ///< finished: closed by the loop once the batch is dispatched
  client_conn* retired_next = nullptr;
  bool renewing = false;  ///< its exchange ended, it stays: renewed once the batch is dispatched
  client_conn* renew_next = nullptr;
  // The connection's own timer (client/deadline.cc).
  deadline_slot timer;        ///< place on the timer; kind 0: nothing due
  bool request_read = false;  ///< the whole request has come
};

/// Descriptors served: 0..conn_table_size-1. Larger ones are refused at accept, and transfer
/// sockets share the same range.
inline constexpr int conn_table_size = descriptor_table_size;
/// Record of each open connection, indexed by descriptor; written only by accept_client and
/// close_conn.
extern client_conn* conn_table[conn_table_size];
/// Records in conn_table.
extern int open_client_count;
/// Size of the first read of a connection (on the stack): prefix and body of an ordinary
/// request, or the start of an HTTP request.
inline constexpr std::size_t first_read_size = 16384;

/// Largest reply payload a 32-bit prefix can announce.
inline constexpr std::uint64_t max_reply_len = 0xFFFFFFFFu;

/// Accepts one connection on `l`, refuses the peers it does not admit, records the peer's user
/// name and reads what the client has already sent, serving it as far as it goes; the
/// descriptor is registered with epoll for what it waits for. Failures before the record is
/// made close the new descriptor silently. Returns the descriptor of the new record in
/// conn_table (which may already be retired), or -1 when none was made.
int accept_client(const listener& l);
/// The UNIX socket's check: the peer's credentials (SO_PEERCRED) name the daemon's own user.
bool admit_same_user(const listener& l, int fd, peer_identity& who);
/// A TCP listener's check: the kernel (NETLINK_SOCK_DIAG) says the client's socket, in
/// TCP_ESTABLISHED, belongs to the daemon's own user. In debug mode a refusal is reported with
/// the uid when it is known.
bool admit_same_user_tcp(const listener& l, int fd, peer_identity& who);
/// Releases everything `c` owns (the door's state and transfers first), unregisters and closes
/// its descriptor and frees the record. `c` is invalid afterwards. Only the loop calls it, for
/// retired records (close_retired_conns) and at shutdown.
void close_conn(client_conn* c);
/// Marks the exchange of `c` as finished: no more events are dispatched to it and no reply
/// is sent, and the loop closes it once the current batch is dispatched. Idempotent; `c` stays
/// valid until then, so a stage may retire it and go on returning normally.
void retire_conn(client_conn* c);
/// Renews the records renew_conn marked that are not retired (their door's `renew`), then
/// closes every retired record; again, until neither is left, for those marked or retired
/// while closing others (a queued transfer that could not be started, or that ended at once,
/// when a place freed up). Returns how many were closed.
int close_retired_conns();
/// Marks the exchange of `c` as finished with the connection kept open for another (HTTP
/// keep-alive): once the current batch is dispatched, close_retired_conns calls its door's
/// `renew`, unless it was retired meanwhile. Idempotent; the door's state stays as it is until
/// then, so that the stage that calls this (a transfer's sink among them) may go on returning
/// normally.
void renew_conn(client_conn* c);

/// What the timer of a connection (client_conn::timer) waits for.
enum deadline_kind : std::uint8_t {
  request_deadline = 1,  ///< the whole request must have come: the connection is closed
  linger_deadline,       ///< the end of a lingering close after an early answer: closed
};
/// How long a connection may take to deliver its whole request (--request-timeout, ms).
extern long request_timeout_ms;
/// Puts `c` on the daemon's timer, due at `due_ms` (CLOCK_MONOTONIC ms), replacing what it
/// waited for before. A record is on the timer for one thing at a time.
void set_deadline(client_conn* c, deadline_kind kind, std::int64_t due_ms);
/// Takes `c` off the timer; nothing when it is not on it.
void clear_deadline(client_conn* c);
/// `wait_ms` (-1: none), shortened so that the loop's wait ends when the earliest deadline is
/// due.
int bound_wait_for_deadlines(int wait_ms);
/// Acts on every deadline that is due: a connection without its whole request, or at the end
/// of its lingering close, is retired.
void run_due_deadlines();
/// The whole request of `c` has come: its request deadline ends.
void note_request_complete(client_conn* c);
/// Retires the connection that has waited longest without a whole request, to give its
/// descriptor to a new one. False when there is none.
bool evict_oldest_waiting();

/// The calling program of connection `fd` whose credentials name process `pid`: {"pid",
/// "exe", "comm", "unit", "parents", and "verified": false when the process may have been
/// replaced before it was looked at}. A member that cannot be read is left out; null only
/// when out of memory. `handle` gets a pidfd of the process for confirm_peer, unless not
/// `vouch` (nothing can vouch for it: "verified": false is the caller's).
json_ptr describe_peer(int fd, pid_t pid, peer_process& handle, bool vouch = true);
/// The calling program of a TCP connection (--audit-peer): {"uid", "transport": "tcp", then
/// what describe_peer gives for the process of the user that holds the client's socket (found
/// by its inode under /proc), and "verified": false: the kernel names no process on TCP.
/// Null only when out of memory.
json_ptr describe_tcp_peer(const peer_identity& who, peer_process& handle);
/// The process of user `uid` that holds the socket whose inode is `inode`, found under `proc`
/// (/proc); 0 when none is.
pid_t find_socket_holder(const char* proc, std::uint32_t uid, std::uint32_t inode);
/// Called when the audit line is written: adds "verified": false to c->peer (if it has none)
/// unless the pidfd came from SO_PEERPIDFD, so that the process id cannot have been reused,
/// that process still lives, and its executable, read again now, is the one read at accept.
void confirm_peer(client_conn* c);
/// The rule of confirm_peer on what it found.
bool peer_vouched_for(bool pidfd_from_socket, bool alive, std::string_view exe_at_accept,
                      std::string_view exe_now);
/// The process's short name in the text of /proc/PID/stat (between the first '(' and the
/// last ')'); empty when it cannot be found.
std::string_view comm_from_stat(std::string_view stat);
/// The parent's process id in the text of /proc/PID/stat; 0 when it cannot be found.
pid_t parent_from_stat(std::string_view stat);
/// The innermost systemd service or scope in the text of /proc/PID/cgroup; empty when none.
std::string_view unit_from_cgroup(std::string_view cgroup);

/// The framed door's reader: reads a readable client (the first time, right after accepting).
/// Once the first four bytes are a length, it makes the door's state (framed_request) and
/// reads the body into in_buf; when the body is complete, it stops listening and hands the
/// request to interpret_request. Retires `c` when the exchange ends.
void on_client_readable(client_conn* c);
/// Sets what the descriptor of `c` is watched for (0: only error and hang-up), registering it
/// with epoll the first time. False when epoll refused.
bool watch_client(client_conn* c, std::uint32_t events);
/// Builds the reply frame for `n` payload bytes (copied). False when it cannot be allocated or
/// the payload is too long for the prefix; the caller then closes the connection.
bool frame_reply(client_conn* c, const char* payload, std::size_t n);
/// Builds the reply frame from the provider's whole response body `r`, in place: the body
/// moves into reply_buf behind its prefix without being copied, and `r` is left empty. Same
/// contract as frame_reply.
bool frame_response_in_place(client_conn* c, response_buffer& r);
/// One write of the pending reply. True when nothing more is to be done (written, no reply, or
/// the write failed): the caller retires `c`. False: bytes remain and the descriptor waits for
/// output, or (reply_more) everything is out and more will come. Without reply_more, the output
/// is the connection's last: on TCP, its sending side is shut down once it is all out.
bool flush_reply(client_conn* c);
/// Appends `n` bytes to the pending output (a stream), reusing the buffer once all was sent.
/// False when it cannot grow.
bool append_reply(client_conn* c, const char* data, std::size_t n);
/// The sending sequence: frame, flush, and retire when finished or when framing fails.
void send_reply(client_conn* c, const char* payload, std::size_t n);

#endif  // DUVUZO_CLIENT_CLIENT_H
