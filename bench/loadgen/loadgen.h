// The benchmark load generator: the workload options its modes share, the figures each run
// reports, and the readers of /proc that give a process's CPU time and resident memory.
#ifndef DUVUZO_BENCH_LOADGEN_H
#define DUVUZO_BENCH_LOADGEN_H

#include <sys/socket.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

/// One run: `clients` requests kept in flight until `count` measured requests have finished
/// (or, with `count` 0, until `duration` seconds have passed). `warmup` requests go first and
/// are not measured. Nothing runs longer than `time_limit` seconds.
struct workload {
  int clients = 1;
  long count = 0;
  double duration = 0;
  long warmup = 0;
  double time_limit = 120;
  std::string body;    ///< the request body, as sent
  std::string expect;  ///< every reply must contain this text within its first 4 KiB
};

/// What one run measured.
struct run_result {
  long ok = 0;
  long errors = 0;
  bool timed_out = false;
  double seconds = 0;                     ///< wall time of the measured phase
  std::vector<std::uint64_t> latency_ns;  ///< one entry per answered measured request
  /// Time to the first byte of the answer's body (HTTP door: after the header block; direct:
  /// libcurl's first write callback), one entry per answered measured request; empty for
  /// the framed door.
  std::vector<std::uint64_t> first_byte_ns;
  std::uint64_t reply_bytes = 0;  ///< payload bytes received in the measured phase
  double cpu_seconds = -1;        ///< user + system time of the measured process
  long peak_rss_kb = -1;          ///< its VmHWM at the end
  long rss_before_kb = -1;        ///< its VmRSS before the measured phase
  long rss_after_kb = -1;         ///< its VmRSS at the end
  std::string first_error;
};

/// Monotonic clock in nanoseconds.
std::uint64_t now_ns();

/// User plus system CPU time of `pid` in seconds (fields utime and stime of /proc/PID/stat);
/// -1 when it cannot be read.
double process_cpu_seconds(pid_t pid);
/// A "Vm..." line of /proc/PID/status in KiB ("VmHWM", "VmRSS"); -1 when missing.
long process_status_kb(pid_t pid, const char* key);
/// Resets the peak resident size of `pid` to its current size (clear_refs "5"); false when
/// that is not permitted.
bool reset_peak_rss(pid_t pid);

/// Which of the daemon's doors the requests go through, and where.
struct daemon_door {
  bool http = false;                 ///< false: framed requests; true: the HTTP door
  std::vector<std::string> headers;  ///< HTTP door: header lines added to each request
  /// HTTP door: "HOST:PORT" ("127.0.0.1:8080", "[::1]:8080") of a TCP listener to connect to
  /// instead of the UNIX socket; it is also the request's Host. Empty: the UNIX socket.
  std::string tcp;
  /// HTTP door: the path each request is posted to (the chat door, or a provider's own API
  /// such as "/openai/v1/responses").
  std::string path = "/v1/chat/completions";
  /// HTTP door: each client keeps its connection for its next request (no "Connection:
  /// close"; a response ends at its Content-Length), as SDKs do. The daemon keeps TCP clients'
  /// connections only.
  bool keep_alive = false;
};

/// Through the daemon: each client connects to `socket_path` (or the door's TCP address),
/// sends one request (the body framed, or inside an HTTP request to the HTTP door) and reads
/// the reply to end of file, again and again. `daemon_pid` 0: found from the UNIX socket.
/// Fails every request, with the reason in `first_error`, when the TCP address is not a
/// numeric HOST:PORT.
run_result run_daemon_clients(const workload& w, const std::string& socket_path, pid_t daemon_pid,
                              const daemon_door& door);

/// The address of "HOST:PORT" or "[HOST]:PORT" with a numeric host; false when it is not one.
bool tcp_address(const std::string& text, sockaddr_storage* addr, socklen_t* len);

/// The HTTP door's request: `POST path` with `Host: host`, the `headers` lines,
/// Content-Length and, unless `keep_alive`, `Connection: close`, then `body`.
std::string http_post_request(std::string_view path, std::string_view host,
                              const std::vector<std::string>& headers, std::string_view body,
                              bool keep_alive = false);
/// The length of the whole HTTP response that begins with `head` (header block and
/// Content-Length body); std::string_view::npos while the header block is incomplete or when
/// it gives no Content-Length.
std::size_t http_response_length(std::string_view head);
/// Where the body of an HTTP response begins in `head` (just after the blank line that ends
/// the header block); std::string_view::npos while the block is incomplete.
std::size_t http_body_offset(std::string_view head);
/// Checks a framed reply of `total` bytes that begins with `head`: complete frame, no
/// "error" member, `expect` within the payload's first bytes. Sets `*payload` to the payload
/// length. Returns what is wrong, empty when nothing is.
std::string check_framed_reply(std::string_view head, std::uint64_t total, std::string_view expect,
                               std::uint64_t* payload);
/// Checks an HTTP response of `total` bytes that begins with `head`: status 200, a body as
/// long as its Content-Length says (when it gives one), no "error" member, `expect` within
/// the body's first bytes. Sets `*body_bytes` to the body length. Returns what is wrong,
/// empty when nothing is.
std::string check_http_response(std::string_view head, std::uint64_t total, std::string_view expect,
                                std::uint64_t* body_bytes);

/// Direct: the same HTTP request with libcurl's multi interface, one thread, keep-alive.
struct direct_target {
  std::string url;
  std::vector<std::string> headers;
  std::string ca_file;
  long max_host_connections = 5;
  long max_total_connections = 50;
};
run_result run_direct_clients(const workload& w, const direct_target& t);

/// Start-up: runs `argv` `runs` times and measures the time to the ready line on standard
/// error (when `wait_line` is not empty) and to the first accepted connection on
/// `socket_path`; for comparison also the time /bin/true and a program that only loads
/// libcurl take to run. Prints one line of figures; returns the process exit status.
int run_startup(const std::string& socket_path, const std::string& wait_line, int runs,
                const std::vector<std::string>& argv);

/// Serves the client protocol with one fixed reply and nothing else, until SIGTERM or
/// `time_limit` seconds: the floor under the daemon's figures. Returns the exit status.
int run_floor_server(const std::string& socket_path, const std::string& reply, double time_limit);

/// The process id of the process that listens on the UNIX socket at `path` (SO_PEERCRED of a
/// connection to it), or 0.
pid_t listener_pid(const std::string& path);

/// Prints one run as a line of key=value fields on standard output.
void print_result(const char* mode, const workload& w, const run_result& r);

#endif  // DUVUZO_BENCH_LOADGEN_H
