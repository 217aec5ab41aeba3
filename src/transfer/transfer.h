// Provider transfers: libcurl's multi interface driven from the epoll loop, admission per
// host, transfer configuration, CA discovery and response collection.
#ifndef DUVUZO_TRANSFER_TRANSFER_H
#define DUVUZO_TRANSFER_TRANSFER_H

#include <sys/timerfd.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

#include "common/buf.h"
#include "common/curl_handles.h"
#include "daemon/daemon.h"
#include "transfer/admission.h"

struct client_conn;
struct provider_entry;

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
/// request body held a key (`body_held_key`: a command, sent whole) is always released:
/// libcurl may keep the last request it sent in the handle's send buffer, and freeing wipes it.
void recycle_easy_handle(easy_ptr easy, bool body_held_key = false);
/// Releases every kept handle: when the daemon goes idle, and before the engine's release.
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
/// Ends the transfer of `c` before libcurl has (a limit the daemon keeps itself ran out):
/// takes what libcurl knows of it, removes it, gives back its place and answers it as failed
/// with `result` and the error text `text`.
void end_transfer(client_conn* c, CURLcode result, const char* text);

/// The total time limit of the transfer of `c` in ms: its request's own (never above the
/// daemon's), else the daemon's; 0: none.
long total_limit_ms(const client_conn* c);
/// The total limit of `c` ran out while it waited for a connection: it leaves the queue and
/// is answered as timed out ("Operation timed out after N milliseconds ...").
void on_queue_deadline(client_conn* c, std::int64_t now_ms);
/// The idle limit of `c` is due: the transfer is answered as timed out when no byte came for
/// that long, else the limit moves on to the last byte's time.
void on_idle_deadline(client_conn* c, std::int64_t now_ms);
/// Starts the limits the daemon keeps for the transfer of `c`, which is being handed to
/// libcurl now: the rest of its total limit (false, with `c` answered as timed out, when
/// nothing is left) and the idle limit.
bool start_transfer_clocks(client_conn* c, bool from_queue);
/// The paused transfer of `c` (its client reads slowly) is not idle: its idle limit stops, and
/// starts anew when the transfer resumes.
void pause_idle_limit(client_conn* c);
void resume_idle_limit(client_conn* c);
/// CURLOPT_XFERINFOFUNCTION with the client as data: notes when a byte of the answer (header
/// or body) last came. Never ends the transfer.
int transfer_progress(void* clientp, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal,
                      curl_off_t ulnow) noexcept;

/// Configures and starts the transfer of `c` to `url`, or queues it behind earlier transfers
/// to the same host. A transfer that cannot be configured retires `c`; one that ends in its
/// first run is answered at once.
void start_transfer(client_conn* c, const char* url);
/// Makes the easy handle of `c` with every option, the header list and the CA store for `url`.
/// False when an allocation failed; what was made stays in `c` for close_conn.
bool configure_transfer(client_conn* c, const char* url);
/// Adds the configured transfer of `c` to the multi handle and gives it its first run; a
/// transfer that libcurl refused, or that a failed run left neither watched nor timed, is
/// answered as failed.
void run_new_transfer(client_conn* c);
/// Removes the transfer of `c` that libcurl could not take or move on, and answers it with the
/// failure reply: `text` when given, else libcurl's error buffer, else libcurl's text for `mc`.
void abandon_transfer(client_conn* c, CURLMcode mc, const char* text = nullptr);

/// One provider host: its transfers in libcurl and those waiting, in arrival order.
struct host_queue {
  char key[128] = {};  ///< "scheme://authority" of its URLs
  std::size_t key_len = 0;
  int running = 0;           ///< transfers handed to libcurl
  bool multiplexed = false;  ///< its last finished transfer used HTTP/2 or HTTP/3
  int waiting = 0;
  client_conn* head = nullptr;  ///< the earliest waiting transfer
  client_conn* tail = nullptr;
};
/// Hands the configured transfer of `c` to libcurl (run_new_transfer) when its host has room
/// and nobody is waiting for it, else queues it behind the earlier ones.
void admit_or_queue(client_conn* c, const char* url);
/// Gives back the place of `c` (admitted or waiting) and admits the waiting transfers that now
/// fit. Called once the transfer of `c` has left the multi handle, or was never added.
void release_transfer_slot(client_conn* c);
/// Records the protocol that the finished transfer of `c` used (CURLINFO_HTTP_VERSION; 0: none).
void note_transfer_protocol(client_conn* c, long http_version);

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

/// The authentication header lines for `key` (non-empty) in the row's style; null when there
/// is no row, the key is empty, or the list cannot be built.
slist_ptr build_auth_headers(const provider_entry* p, const char* key);
/// CURLOPT_WRITEFUNCTION: appends to the response_buffer in `userp`; 0 when it cannot grow or
/// the body would pass its limit (then `exceeded` is set).
std::size_t write_callback(char* data, std::size_t size, std::size_t nmemb, void* userp) noexcept;
/// The limit of an answer's decoded bytes for a request of this kind.
std::size_t answer_limit(bool list_models, bool command);

/// Guards of a plain-HTTP transfer (the local model servers): no proxy, and before every
/// request on its connection, the server's owner checked (CURLOPT_PREREQFUNCTION). Nothing for
/// other URLs.
void guard_local_transfer(client_conn* c, const char* url);
/// The refusal of a local server for `authority` ("localhost:8080"): who serves it when the
/// owner was found (`found`, `uid`), else that nobody could be identified.
void owner_refusal_text(std::string_view authority, bool found, std::uint32_t uid,
                        char (&out)[CURL_ERROR_SIZE]);
/// After a transfer of `c` ended with `result`: the daemon's own reason for a failure (an
/// untrusted server, an answer over its limit) replaces libcurl's text in error_buf; in debug
/// mode, a transfer that went through a proxy says which.
void note_transfer_end(client_conn* c, CURL* easy, CURLcode result);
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
