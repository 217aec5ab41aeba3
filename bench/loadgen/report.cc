// Figures of a run: clocks, per-process readings from /proc, percentiles and the output line.
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "common/fd.h"
#include "loadgen/loadgen.h"

std::uint64_t now_ns() {
  timespec ts{};
  // The monotonic clock keeps intervals immune to wall-clock changes.
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000u +
         static_cast<std::uint64_t>(ts.tv_nsec);
}

// Returns -1 when the stat line cannot be read. Otherwise it gives user plus system time in
// seconds; for example, 150 ticks at 100 ticks per second gives 1.5.
double process_cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return -1;
  // The command name in field 2 may hold blanks and parentheses: count from the last ')'.
  std::size_t close = line.rfind(')');
  if (close == std::string::npos) return -1;
  // Skips the ") " so that the first token read is field 3.
  std::istringstream fields(line.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  // Fields 3.. follow; utime and stime are fields 14 and 15.
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Reads the number after "key:", such as "VmRSS:    1234 kB", which gives 1234. Returns -1 when
// the key is absent. Requiring ':' right after the key stops one key from matching a longer one
// that starts with it.
long process_status_kb(pid_t pid, const char* key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  const std::size_t key_len = std::strlen(key);
  while (std::getline(in, line)) {
    if (line.compare(0, key_len, key) == 0 && line.size() > key_len && line[key_len] == ':') {
      return std::strtol(line.c_str() + key_len + 1, nullptr, 10);
    }
  }
  return -1;
}

bool reset_peak_rss(pid_t pid) {
  std::ofstream out("/proc/" + std::to_string(pid) + "/clear_refs");
  // Writing 5 to clear_refs resets the process's peak resident set size. The result is false when
  // the file could not be opened or written.
  out << "5\n";
  out.flush();
  return static_cast<bool>(out);
}

pid_t listener_pid(const std::string& path) {
  sockaddr_un addr{};
  // Leaves room for the terminating NUL copied below.
  if (path.size() >= sizeof addr.sun_path) return 0;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  unique_fd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return 0;
  // Each failure returns 0, which callers take as "no listener yet".
  if (connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return 0;
  // The peer credentials of a connected UNIX socket are those of the process that listened.
  ucred cred{};
  socklen_t len = sizeof cred;
  if (getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return 0;
  return cred.pid;
}

namespace {

// Nearest-rank percentile of sorted values, in microseconds.
double percentile_us(const std::vector<std::uint64_t>& sorted, double p) {
  if (sorted.empty()) return 0;
  // Nearest rank: with 10 values, p=90 gives rank 9, which is sorted[8]. The clamp turns rank 0
  // into 1 and keeps p=100 on the largest value.
  auto rank = static_cast<std::size_t>(std::ceil(p / 100.0 * static_cast<double>(sorted.size())));
  rank = std::clamp<std::size_t>(rank, 1, sorted.size());
  return static_cast<double>(sorted[rank - 1]) / 1000.0;
}

}  // namespace

void print_result(const char* mode, const workload& w, const run_result& r) {
  // Sorts a copy, so the result's own order is left as it was.
  std::vector<std::uint64_t> sorted = r.latency_ns;
  std::sort(sorted.begin(), sorted.end());
  // Only successful requests count toward the rate.
  const double rps = r.seconds > 0 ? static_cast<double>(r.ok) / r.seconds : 0;
  std::printf("mode=%s clients=%d ok=%ld errors=%ld timed_out=%d seconds=%.3f rps=%.1f", mode,
              w.clients, r.ok, r.errors, r.timed_out ? 1 : 0, r.seconds, rps);
  std::printf(" p50_us=%.1f p90_us=%.1f p99_us=%.1f max_us=%.1f", percentile_us(sorted, 50),
              percentile_us(sorted, 90), percentile_us(sorted, 99), percentile_us(sorted, 100));
  if (!r.first_byte_ns.empty()) {
    std::vector<std::uint64_t> first = r.first_byte_ns;
    std::sort(first.begin(), first.end());
    std::printf(" ttfb_p50_us=%.1f ttfb_p90_us=%.1f ttfb_p99_us=%.1f", percentile_us(first, 50),
                percentile_us(first, 90), percentile_us(first, 99));
  }
  const double mbps =
      r.seconds > 0 ? static_cast<double>(r.reply_bytes) / r.seconds / 1048576.0 : 0;
  std::printf(" reply_bytes=%llu reply_mib_s=%.1f", static_cast<unsigned long long>(r.reply_bytes),
              mbps);
  // A negative CPU reading means none was taken, so the CPU figures are left out.
  if (r.cpu_seconds >= 0) {
    const double per_req = r.ok > 0 ? r.cpu_seconds / static_cast<double>(r.ok) * 1e6 : 0;
    std::printf(" cpu_s=%.2f cpu_us_per_req=%.1f", r.cpu_seconds, per_req);
  }
  std::printf(" rss_before_kb=%ld rss_after_kb=%ld peak_rss_kb=%ld", r.rss_before_kb,
              r.rss_after_kb, r.peak_rss_kb);
  if (!r.first_error.empty()) {
    std::string e = r.first_error;
    // Blanks become underscores so that the line stays space-separated key=value pairs.
    std::replace(e.begin(), e.end(), ' ', '_');
    std::printf(" first_error=%s", e.c_str());
  }
  std::printf("\n");
  std::fflush(stdout);
}
