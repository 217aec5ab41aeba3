// Provider transfers: libcurl's multi interface driven from the epoll loop, admission per
// host, transfer configuration, CA discovery and response collection. A transfer knows no
// client, door, route or audit line: it is given a provider request and reports to the sink
// its owner chose.
#ifndef DUVUZO_TRANSFER_TRANSFER_H
#define DUVUZO_TRANSFER_TRANSFER_H

#include <sys/timerfd.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

#include "common/buf.h"
#include "common/curl_handles.h"
#include "common/deadline_heap.h"
#include "daemon/daemon.h"
#include "transfer/admission.h"

struct host_queue;

/// Most decoded bytes kept of one provider answer, by what it is for: a chat answer (and the
/// text a stream holds for its audit line), one row's model list, a command's answer (passed
/// through whole, often an export), the body of a stream the provider refused. A transfer that
/// brings more fails.
inline constexpr std::size_t max_answer_bytes = std::size_t{64} << 20;
inline constexpr std::size_t max_model_list_bytes = std::size_t{16} << 20;
inline constexpr std::size_t max_command_answer_bytes = std::size_t{256} << 20;
inline constexpr std::size_t max_error_body_bytes = std::size_t{1} << 20;

/// A provider's response body: `data` is null until the first byte, then NUL-terminated.
struct response_buffer {
  c_buf data;
  std::size_t length = 0;
  std::size_t capacity = 0;
  std::size_t limit = max_answer_bytes;  ///< most body bytes taken
  std::size_t exceeded = 0;  ///< the limit the answer went past (the transfer failed); 0: none
};

/// What the provider has answered so far: its status line and headers.
struct transfer_head {
  long status = 0;                     ///< CURLINFO_RESPONSE_CODE; 0: no answer (yet)
  const char* content_type = nullptr;  ///< CURLINFO_CONTENT_TYPE; null: none. Borrowed
  /// The handle, for the response headers a door passes on (curl_easy_nextheader); null: none
  /// (no headers).
  CURL* easy = nullptr;
};
/// How a transfer ended: libcurl's result and the provider's answer as it stood. Borrowed
/// from the handle: valid only during the call that reports it.
struct transfer_end : transfer_head {
  CURLcode result = CURLE_OK;
};

struct transfer;
/// What the owner of a transfer is told, as a table of functions; `transfer::owner` says whose
/// transfer it is.
struct transfer_sink {
  /// The transfer has ended and its handle still exists: what the owner needs of it (status,
  /// content type, headers) is read from `end` now. May be null.
  void (*ended)(transfer& t, const transfer_end& end);
  /// The transfer has left libcurl and given back its place: the owner answers it.
  void (*done)(transfer& t, CURLcode result);
  /// Body bytes of a transfer started with `streamed`, as they come (CURLOPT_WRITEFUNCTION's
  /// contract: `n` to take them, CURL_WRITEFUNC_PAUSE to pause, anything else fails it).
  std::size_t (*body)(transfer& t, const char* data, std::size_t n);
  /// Nobody waits for the transfer any more (its client has gone): when it ends, it is only
  /// released.
  bool (*abandoned)(const transfer& t);
};

/// What a transfer asks the provider.
enum class transfer_method : std::uint8_t { post, get, del };

/// Everything one provider exchange owns. Its owner fills in the request part, then calls
/// start_transfer; the destructor takes the transfer out of libcurl and out of its host's
/// queue before anything it points at is freed.
struct transfer {
  transfer(const transfer_sink& s, void* o) : sink(&s), owner(o) {}
  ~transfer();
  transfer(const transfer&) = delete;
  transfer& operator=(const transfer&) = delete;

  const transfer_sink* sink;
  void* owner;
  int client_fd = -1;  ///< the client it serves, for the debug lines; -1: none of its own
  // The request.
  transfer_method method = transfer_method::post;
  slist_ptr headers;  ///< the request's header lines (the key's among them); Content-Type added
  /// `headers` are sent as they are: no Content-Type is added (a request passed through).
  bool headers_complete = false;
  c_buf body;  ///< POST body (a DELETE may have one), NUL-terminated
  /// Bytes of `body` sent; -1: up to its NUL. A body passed through may hold NUL bytes.
  long body_length = -1;
  c_buf shown_body;             ///< debug mode: the body as the debug dump shows it (a key masked)
  bool streamed = false;        ///< body bytes go to sink->body as they come
  bool body_holds_key = false;  ///< the body carries a key (a command): its handle is not kept
  std::size_t answer_limit = max_answer_bytes;
  long timeout_ms = 0;  ///< the request's own total time limit; 0: the daemon's
  // While it runs.
  easy_ptr easy;
  char error_buf[CURL_ERROR_SIZE] = {};
  /// The daemon's own reason for ending the transfer (note_transfer_end); empty: none.
  char own_error[CURL_ERROR_SIZE] = {};
  response_buffer response;    ///< the collected answer (a stream: a refused stream's body)
  host_queue* host = nullptr;  ///< the host whose limits count this transfer, if any
  bool admitted = false;       ///< handed to libcurl (else waiting in host's queue)
  transfer* queue_prev = nullptr;
  transfer* queue_next = nullptr;
  std::uint64_t arrival = 0;        ///< admission order
  deadline_slot timer;              ///< the queue or idle limit; kind 0: nothing due
  std::int64_t limit_start_ms = 0;  ///< when the total time limit started counting
  std::int64_t last_byte_ms = 0;    ///< when the provider last sent a byte (--idle-timeout)
  std::int64_t bytes_seen = 0;      ///< header and body bytes received by then
  bool idle_paused = false;         ///< the transfer is paused: the provider is not idle
  transfer* live_prev = nullptr;    ///< every transfer alive, for checks of libcurl's pointers
  transfer* live_next = nullptr;
};

/// Daemon-wide libcurl handles, created by init_transfer_engine and released at shutdown.
extern CURLSH* share_handle;
extern CURLM* multi_handle;
/// Descriptors the loop watches for libcurl: 0..curl_socket_marks_size-1, the range of the
/// client table; a socket above it is refused when libcurl opens it.
inline constexpr int curl_socket_marks_size = descriptor_table_size;
extern unsigned char curl_socket_marks[curl_socket_marks_size];

/// Daemon-wide time limits of provider transfers; 0 means none (libcurl's defaults). Set once
/// at start-up from the command line.
struct transfer_time_limits {
  long connect_ms = 0;  ///< CURLOPT_CONNECTTIMEOUT_MS
  long idle_s = 0;      ///< no byte for this long: kept by the daemon's own timer
  long total_ms = 0;    ///< CURLOPT_TIMEOUT_MS
};
extern transfer_time_limits time_limits;

/// Start-up steps of the engine, reported by init_transfer_engine.
enum class engine_init { ok, global_failed, share_failed, multi_failed };
/// curl_global_init_mem (libcurl's allocations counted when they fail), the share handle, then the
/// multi handle with its callbacks and limits. Stops at the first failure and releases nothing: the
/// caller releases what was created.
engine_init init_transfer_engine();
/// The multi handle, then the share handle, then libcurl's global state, once every transfer
/// has been removed. The multi handle's cleanup may still call socket_callback: epoll_fd must
/// still be open.
void release_transfer_engine();

/// An easy handle for a new transfer: a kept one (recycle_easy_handle) when there is one, else
/// a new one; null when out of memory.
easy_ptr take_easy_handle();
/// Keeps the handle of an ended transfer, already out of the multi handle, for a later
/// transfer (reset to libcurl's defaults), or releases it when enough are kept. A handle whose
/// request held a key (`held_key`: in its header lines, or in a command's body) is not kept:
/// libcurl keeps the last request it sent in the handle's send buffer, which a reset leaves
/// as it is. It waits for replace_spent_handles.
void recycle_easy_handle(easy_ptr easy, bool held_key = false);
/// Releases the handles whose requests held a key (freeing wipes what libcurl kept in them)
/// and makes new ones for the pool in their places. The loop calls it once a batch's answers
/// are written, so that neither an answer nor the next request waits for it.
void replace_spent_handles();
/// Whether request header lines carry a key: a line whose name is_credential_header.
bool headers_carry_key(const curl_slist* headers);
/// Releases every kept handle, and the spent ones: when the daemon goes idle, and before the
/// engine's release.
void release_easy_handle_pool();

/// CURLMOPT_SOCKETFUNCTION: keeps epoll registrations and curl_socket_marks in step.
int socket_callback(CURL* easy, curl_socket_t s, int what, void* userp, void* socketp) noexcept;
/// CURLMOPT_TIMERFUNCTION: records libcurl's timeout for apply_pending_timer. Never calls
/// libcurl.
int timer_callback(CURLM* multi, long timeout_ms, void* userp) noexcept;
/// Arms, re-arms or disarms timer_fd for the last timeout libcurl asked for; the loop calls it
/// before every wait. Returns the longest the wait may then take in ms: -1 (no limit), or a
/// bound when timer_fd could not be set and the loop must run on_timer_expired itself.
int apply_pending_timer();
/// The absolute timer_fd setting (TFD_TIMER_ABSTIME, CLOCK_MONOTONIC) for a libcurl timeout
/// asked for at `now`: -1 disarms (all zero), 0 is due at `now`, n ms one-shot at `now` + n.
/// Counting from the request rather than from when the timer is applied keeps libcurl's
/// time-outs exact however long the rest of a batch takes.
itimerspec timer_setting(long timeout_ms, timespec now);
/// epoll interest for a CURL_POLL_* value (empty for CURL_POLL_NONE).
std::uint32_t epoll_events_for(int what);
/// CURL_CSELECT_* bits for epoll event bits; error or hang-up gives CURL_CSELECT_ERR.
int curl_select_bits(std::uint32_t epoll_events);

/// timer_fd expired (its count read): lets libcurl handle time-outs, then drains.
void on_timer_expired();
/// A descriptor marked in curl_socket_marks is ready: hands it to libcurl, then drains.
void on_transfer_socket_ready(int fd, std::uint32_t events);
/// Ends the transfers whose sockets epoll refused to watch during the last libcurl call
/// (the failure reply, "Cannot watch the connection to the provider: ..."). Called after every
/// curl_multi_socket_action.
void fail_unwatched_transfers();
/// Answers every finished transfer that libcurl reports.
void drain_completed_transfers();
/// Ends transfer `t` before libcurl has (a limit the daemon keeps itself ran out): takes what
/// libcurl knows of it, removes it, gives back its place and reports it as failed with
/// `result` and the error text `text`.
void end_transfer(transfer* t, CURLcode result, const char* text);

/// The total time limit of `t` in ms: its request's own (never above the daemon's), else the
/// daemon's; 0: none.
long total_limit_ms(const transfer* t);
/// The total limit of `t` ran out while it waited for a connection: it leaves the queue and
/// is reported as timed out ("Operation timed out after N milliseconds ...").
void on_queue_deadline(transfer* t, std::int64_t now_ms);
/// The idle limit of `t` is due: the transfer is reported as timed out when no byte came for
/// that long, else the limit moves on to the last byte's time.
void on_idle_deadline(transfer* t, std::int64_t now_ms);
/// Starts the limits the daemon keeps for `t`, which is being handed to libcurl now: the rest
/// of its total limit (false, with `t` reported as timed out, when nothing is left) and the
/// idle limit.
bool start_transfer_clocks(transfer* t, bool from_queue);
/// The paused transfer `t` (its client reads slowly) is not idle: its idle limit stops, and
/// starts anew when the transfer resumes.
void pause_idle_limit(transfer* t);
void resume_idle_limit(transfer* t);
/// What the provider of `t` has answered so far; all empty before the first byte of the answer
/// and once the handle has gone. For a sink's `body`, which learns the status there.
transfer_head read_transfer_head(const transfer& t);
/// Resumes `t`, paused by its sink (CURL_WRITEFUNC_PAUSE), once its owner can take bytes
/// again; never from a libcurl callback. Nothing when it has ended.
void resume_transfer(transfer* t);
/// CURLOPT_XFERINFOFUNCTION with the transfer as data: notes when a byte of the answer (header
/// or body) last came. Never ends the transfer.
int transfer_progress(void* clientp, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal,
                      curl_off_t ulnow) noexcept;
/// What the timer of a transfer (transfer::timer) waits for.
enum transfer_deadline : std::uint8_t {
  queue_deadline = 1,  ///< the total limit of a transfer still waiting for a connection
  idle_deadline,       ///< the idle limit of a transfer handed to libcurl
};
/// Puts `t` on the daemon's timer, due at `due_ms` (CLOCK_MONOTONIC ms), replacing what it
/// waited for before; takes it off.
void set_transfer_deadline(transfer* t, transfer_deadline kind, std::int64_t due_ms);
void clear_transfer_deadline(transfer* t);
/// The daemon's own timers of transfers (queue and idle limits): `wait_ms` (-1: none)
/// shortened to the earliest, and acting on those due.
int bound_wait_for_transfer_deadlines(int wait_ms);
void run_due_transfer_deadlines();

/// Configures and starts `t` to `url`, or queues it behind earlier transfers to the same host.
/// False when it cannot be configured (out of memory): nothing is reported, the owner answers.
/// A transfer that ends in its first run is reported at once, before this returns.
bool start_transfer(transfer* t, const char* url);

/// What runs the transfers that start_transfer, resume_transfer and read_transfer_head are
/// given, with their contracts: libcurl in the daemon, or a stand-in with which a test runs a
/// door without a provider (it reports to the sink itself, and its transfers have no handle).
struct transfer_engine {
  bool (*start)(transfer* t, const char* url);
  void (*resume)(transfer* t);
  transfer_head (*head)(const transfer& t);
};
/// libcurl's multi interface driven by the loop: the engine in use from the start.
extern const transfer_engine curl_transfer_engine;
/// Makes `e` (not null, static) the engine in use and returns the one used before, to be put
/// back. For tests: never while a transfer of the other engine is alive.
const transfer_engine* use_transfer_engine(const transfer_engine* e);
/// Makes the easy handle of `t` with every option, the header list and the CA store for `url`.
/// False when an allocation failed; what was made stays in `t` for its destructor.
bool configure_transfer(transfer* t, const char* url);
/// Adds the configured transfer `t` to the multi handle and gives it its first run; a transfer
/// that libcurl refused, or that a failed run left neither watched nor timed, is reported as
/// failed.
void run_new_transfer(transfer* t);
/// Removes transfer `t` that libcurl could not take or move on, and reports it as failed with
/// `text` when given, else libcurl's error buffer, else libcurl's text for `mc`.
void abandon_transfer(transfer* t, CURLMcode mc, const char* text = nullptr);

/// One provider host: its transfers in libcurl and those waiting, in arrival order.
struct host_queue {
  char key[128] = {};  ///< "scheme://authority" of its URLs
  std::size_t key_len = 0;
  int running = 0;           ///< transfers handed to libcurl
  bool multiplexed = false;  ///< its last finished transfer used HTTP/2 or HTTP/3
  int waiting = 0;
  transfer* head = nullptr;  ///< the earliest waiting transfer
  transfer* tail = nullptr;
};
/// Hands the configured transfer `t` to libcurl (run_new_transfer) when its host has room and
/// nobody is waiting for it, else queues it behind the earlier ones.
void admit_or_queue(transfer* t, const char* url);
/// Gives back the place of `t` (admitted or waiting) and admits the waiting transfers that now
/// fit. Called once `t` has left the multi handle, or was never added.
void release_transfer_slot(transfer* t);
/// Records the protocol that the finished transfer `t` used (CURLINFO_HTTP_VERSION; 0: none).
void note_transfer_protocol(transfer* t, long http_version);

/// The "scheme://authority" part of `url` (the whole text when it has no "://").
std::string_view host_key(std::string_view url);
/// While alive, notes whether libcurl registers a socket for `easy` or asks for a timer: what
/// decides whether a failed first run left the new transfer stranded.
class transfer_start_watch {
 public:
  explicit transfer_start_watch(CURL* easy);
  ~transfer_start_watch();
  transfer_start_watch(const transfer_start_watch&) = delete;
  transfer_start_watch& operator=(const transfer_start_watch&) = delete;
  bool moved_on() const;
};

/// CURLOPT_WRITEFUNCTION: appends to the response_buffer in `userp`; 0 when it cannot grow or
/// the body would pass its limit (then `exceeded` is set).
std::size_t write_callback(char* data, std::size_t size, std::size_t nmemb, void* userp) noexcept;
/// CURLOPT_WRITEFUNCTION of a streamed transfer (`userp`): its sink takes the bytes.
std::size_t write_to_sink(char* data, std::size_t size, std::size_t nmemb, void* userp) noexcept;
/// The limit of an answer's decoded bytes for a request of this kind.
std::size_t answer_limit(bool list_models, bool command);

/// Guards of a plain-HTTP transfer (the local model servers): no proxy, and before every
/// request on its connection, the server's owner checked (CURLOPT_PREREQFUNCTION). Nothing for
/// other URLs.
void guard_local_transfer(transfer* t, const char* url);
/// The refusal of a local server for `authority` ("localhost:8080"): who serves it when the
/// owner was found (`found`, `uid`), else that nobody could be identified.
void owner_refusal_text(std::string_view authority, bool found, std::uint32_t uid,
                        char (&out)[CURL_ERROR_SIZE]);
/// After transfer `t` ended with `result`: the daemon's own reason for a failure (an untrusted
/// server, an answer over its limit) replaces libcurl's text in error_buf; in debug mode, a
/// transfer that went through a proxy says which.
void note_transfer_end(transfer* t, CURL* easy, CURLcode result);
/// Capacity for `needed` bytes given the current one: unchanged if enough, else doubled from
/// `capacity` (or 4096) until it suffices. 0 on overflow.
std::size_t grown_capacity(std::size_t capacity, std::size_t needed);

/// True for a regular, non-empty, readable file (stat follows links).
bool ca_file_usable(const char* path);

/// Where the CA store of a transfer comes from.
struct ca_choice {
  enum class kind { none, file, directory };
  kind k = kind::none;
  const char* path = nullptr;    ///< the file or directory (borrowed)
  const char* source = nullptr;  ///< environment variable name for a file from it, else null
  bool fallback_used = false;    ///< no file found: the directory fallback was tried
};
/// The CA discovery order: SSL_CERT_FILE, CURL_CA_BUNDLE, REQUESTS_CA_BUNDLE, the fixed file
/// list, then the two directories. The look-ups are parameters so tests need no real files.
struct ca_probe {
  std::function<const char*(const char*)> getenv;
  std::function<bool(const char*)> file_usable;
  std::function<bool(const char*)> dir_searchable;
};
ca_choice discover_ca(const ca_probe& probe);

#endif  // DUVUZO_TRANSFER_TRANSFER_H
