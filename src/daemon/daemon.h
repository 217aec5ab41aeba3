// Process-wide state, start-up, message routing, the epoll loop and shutdown.
#ifndef DUVUZO_DAEMON_DAEMON_H
#define DUVUZO_DAEMON_DAEMON_H

#include <sys/epoll.h>
#include <sys/types.h>

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

/// 1 when -d/--debug (diagnostics on standard error) or -g/--log (audit lines) was given.
extern int debug_enabled;
extern int log_enabled;
/// Set to 1 by on_shutdown_signal; never reset.
extern volatile sig_atomic_t shutdown_requested;
/// The epoll instance and the timer descriptor that carries libcurl's timeout; -1 before start-up.
extern int epoll_fd;
extern int timer_fd;
/// Descriptors the loop serves, clients and transfer sockets alike: 0..descriptor_table_size-1.
inline constexpr int descriptor_table_size = 1024;

/// What watch_descriptor does with a descriptor's registration in epoll_fd.
enum class watch_op {
  add,            ///< EPOLL_CTL_ADD
  modify,         ///< EPOLL_CTL_MOD
  modify_or_add,  ///< EPOLL_CTL_MOD, then EPOLL_CTL_ADD when it was not registered
  add_or_modify,  ///< EPOLL_CTL_ADD, then EPOLL_CTL_MOD when it was registered already
  remove,         ///< EPOLL_CTL_DEL; a descriptor already gone (EBADF, ENOENT) counts as done
};
/// The one place that registers descriptors with epoll_fd, the descriptor itself as the
/// event's data. Returns 1 when a new registration was made, 0 when an existing one changed
/// (or was removed), -1 with errno set when epoll_ctl failed; what a failure means is the
/// caller's decision.
int watch_descriptor(int fd, std::uint32_t events, watch_op op);

/// One epoll wait's worth of entries.
inline constexpr std::size_t event_batch_size = 1024;
extern epoll_event event_batch[event_batch_size];

/// True when at least one of the two flags is on: messages go to standard error, not syslog.
bool foreground_mode();

/// How long a connection may take to deliver its whole request, unless --request-timeout says.
inline constexpr long default_request_timeout_ms = 30000;

/// Result of option parsing: which run modes the command line selects.
struct run_modes {
  bool debug = false;
  bool log = false;
  bool audit_peer = false;      ///< --audit-peer: the calling program in each audit line
  long connect_timeout_ms = 0;  ///< --connect-timeout; 0: none
  long idle_timeout_s = 0;      ///< --idle-timeout, whole seconds (rounded up); 0: none
  long timeout_ms = 0;          ///< --timeout, the whole transfer; 0: none
  long request_timeout_ms = default_request_timeout_ms;  ///< --request-timeout
  std::vector<std::string> listen;                       ///< --listen ADDRESS:PORT, each as given
  std::vector<std::string> allow_origins;                ///< --allow-origin ORIGIN
  const char* error = nullptr;  ///< a bad option value: the message, and start-up stops
};
/// Parses -d/--debug, -g/--log, --audit-peer, the four time limits, --listen and
/// --allow-origin (both repeatable, their values checked at start-up) with getopt_long;
/// unknown options get the parser's own diagnostic and are otherwise ignored, as are
/// non-option arguments. A time limit must be a positive number of seconds.
run_modes parse_options(int argc, char** argv);
/// Milliseconds for a time limit given in seconds ("30", "2.5"); -1 when the text is not a
/// positive number of at most a day, or rounds to less than a millisecond.
long parse_seconds(const char* text);

/// 1 with --audit-peer (and -g): audit lines name the calling program.
extern int audit_peer_enabled;

/// Reports a failing system call: perror(label) in the foreground, "label: strerror" to syslog
/// at `priority` in daemon mode.
void report_errno(const char* label, int priority);
/// Reports a message: "Error: <text>\n" (when `error_prefix`) or "<text>\n" on standard error in
/// the foreground, "<text>" to syslog at `priority` in daemon mode.
void report_message(int priority, bool error_prefix, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));

/// Detaches: two forks with setsid between, chdir("/"), umask 077, descriptors closed, standard
/// streams on /dev/null, syslog opened. Returns 0 in the detached process, -1 on failure; the
/// intermediate processes exit 0.
int daemonize();

/// Stores 1 into shutdown_requested; async-signal-safe.
void on_shutdown_signal(int signo);

/// Marks `fd` as registered during the current batch, so that later entries of the batch that
/// name it (meant for the descriptor that had the number before) are ignored.
void note_new_descriptor(int fd);

/// The last client connection has closed: once none has been open for a second, the loop gives
/// back what it keeps for speed (kept easy handles, free heap memory).
void note_idle_start();

/// The socket file that this daemon bound: its path and the device and inode it had right
/// after bind. A socket that another daemon bound later at the same path is another inode.
struct own_socket_file {
  const char* path = nullptr;  ///< null: none to remove (a socket that systemd passed)
  dev_t dev = 0;
  ino_t ino = 0;
};
/// True when `path` is a socket at which something accepts a connection (or would, but its
/// backlog is full): a daemon serves it. False for no file, another kind of file, a socket
/// that nobody listens on, or a path too long for an address.
bool socket_is_served(const char* path);
/// The socket now at `path` (just bound); no path when it is not a socket.
own_socket_file note_own_socket(const char* path);
/// Unlinks `file.path` only while it is still that socket; anything else there stays.
void remove_own_socket(const own_socket_file& file);

struct listener;
/// Serves the `count` listeners and their connections until shutdown is requested or the wait
/// fails.
void run_event_loop(const listener* listeners, int count);
/// Closes every connection, removes the socket file while it is still `socket` (see
/// remove_own_socket), releases libcurl and closes the descriptors; the listeners' descriptors
/// are closed here.
void shutdown_daemon(const listener* listeners, int count, const own_socket_file& socket);

/// The whole program: start-up, loop, shutdown. Returns the exit status.
int daemon_main(int argc, char** argv);

#endif  // DUVUZO_DAEMON_DAEMON_H
