// A preload library for allocation-failure tests of the daemon: it fails exactly the Nth heap
// allocation of one client exchange and keeps track of what that exchange left allocated.
//
// Control (environment variables, read once at load):
//   DUVUZO_FAILALLOC_CONTROL  file holding "GEN N": the next connection accepted after GEN
//                             changes opens a window; its Nth allocation fails (N = 0: none).
//   DUVUZO_FAILALLOC_RESULT   file rewritten when the window ends with "GEN COUNT INJECTED":
//                             allocations made in the window, and 1 when the Nth one failed.
//   DUVUZO_FAILALLOC_REPORT   file written at exit: one line per allocation made in any window
//                             and still live, "live GEN SIZE MODULE+OFFSET", then "total K".
//   DUVUZO_FAILALLOC_JSONC    "fail": allocations inside json-c's parser and serialiser may
//                             fail too. By default they are counted but never failed.
//
// When the Nth allocation fails, the call stack is written at once to RESULT.inject ("GEN N",
// then one "MODULE+OFFSET" line per frame), so that a crash can be traced to its call site.
// An Nth allocation made inside json_tokener_parse, json_tokener_parse_ex or one of the
// json_object_to_json_string functions is, by default, not failed but marked: the result line
// then ends in " exempt". json-c 0.16 (Debian 12) does not check all of its allocations there:
// a failure can crash the parser, make it return a document with members missing or strings
// cut short, or make the serialiser return a text with strings cut short, each time with no
// sign of the error.
#include <dlfcn.h>
#include <errno.h>
#include <execinfo.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

extern "C" {
void* __libc_malloc(size_t n);
void* __libc_calloc(size_t n, size_t size);
void* __libc_realloc(void* p, size_t n);
void __libc_free(void* p);
void* __libc_memalign(size_t alignment, size_t n);
}

namespace {

using accept_fn = int (*)(int, sockaddr*, socklen_t*);
using accept4_fn = int (*)(int, sockaddr*, socklen_t*, int);
using close_fn = int (*)(int);
using parse_fn = void* (*)(const char*);
using parse_ex_fn = void* (*)(void*, const char*, int);
using to_string_fn = const char* (*)(void*);
using to_string_ext_fn = const char* (*)(void*, int);
using to_string_length_fn = const char* (*)(void*, int, size_t*);

accept_fn real_accept;
accept4_fn real_accept4;
close_fn real_close;
parse_fn real_parse;
parse_ex_fn real_parse_ex;
to_string_fn real_to_string;
to_string_ext_fn real_to_string_ext;
to_string_length_fn real_to_string_length;

const char* control_path;
const char* result_path;
const char* report_path;
bool jsonc_may_fail = false;
char inject_path[4096];

// Window state; touched only by the thread that accepted (the daemon's loop thread).
bool window_open = false;
int window_fd = -1;
pthread_t window_thread;
unsigned long window_gen = 0;
unsigned long window_target = 0;
unsigned long window_count = 0;
bool window_injected = false;
bool window_exempt = false;
unsigned long last_gen = 0;
int jsonc_depth = 0;

// Allocations made inside a window and not yet freed, keyed by address. Open addressing with
// linear probing and backward-shift deletion; guarded by a spin lock because any thread may
// free a block.
struct entry {
  void* p;
  size_t size;
  unsigned long gen;
  void* caller;
};
constexpr size_t table_size = 1u << 18;
entry table[table_size];
std::atomic<size_t> live{0};
std::atomic_flag table_lock = ATOMIC_FLAG_INIT;
bool table_full = false;

struct lock_guard {
  lock_guard() {
    while (table_lock.test_and_set(std::memory_order_acquire)) {
    }
  }
  ~lock_guard() { table_lock.clear(std::memory_order_release); }
};

size_t slot_of(const void* p) {
  auto v = reinterpret_cast<std::uintptr_t>(p) >> 4;
  return (v * 0x9E3779B97F4A7C15ull) & (table_size - 1);
}

void track(void* p, size_t size, unsigned long gen, void* caller) {
  lock_guard g;
  if (live.load() >= table_size / 2) {
    table_full = true;
    return;
  }
  size_t i = slot_of(p);
  while (table[i].p != nullptr) i = (i + 1) & (table_size - 1);
  table[i] = {p, size, gen, caller};
  live.fetch_add(1);
}

// Removes `p`; returns its entry (p null when it was not tracked).
entry untrack(void* p) {
  entry found{};
  if (p == nullptr || live.load() == 0) return found;
  lock_guard g;
  size_t i = slot_of(p);
  while (table[i].p != nullptr && table[i].p != p) i = (i + 1) & (table_size - 1);
  if (table[i].p == nullptr) return found;
  found = table[i];
  // Backward-shift deletion keeps every remaining entry reachable from its home slot.
  size_t hole = i;
  size_t j = i;
  for (;;) {
    j = (j + 1) & (table_size - 1);
    if (table[j].p == nullptr) break;
    size_t home = slot_of(table[j].p);
    bool movable = hole <= j ? (home <= hole || home > j) : (home <= hole && home > j);
    if (movable) {
      table[hole] = table[j];
      hole = j;
    }
  }
  table[hole] = entry{};
  live.fetch_sub(1);
  return found;
}

bool in_window() { return window_open && pthread_equal(pthread_self(), window_thread); }

void write_all(int fd, const char* text, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, text, n);
    if (w <= 0) return;
    text += w;
    n -= static_cast<size_t>(w);
  }
}

// One "MODULE+OFFSET" line for a code address.
int describe(void* address, char* line, size_t size) {
  Dl_info info{};
  const char* module = "?";
  std::uintptr_t offset = reinterpret_cast<std::uintptr_t>(address);
  if (dladdr(address, &info) != 0 && info.dli_fname != nullptr) {
    module = info.dli_fname;
    offset -= reinterpret_cast<std::uintptr_t>(info.dli_fbase);
  }
  return snprintf(line, size, "%s+0x%lx", module, static_cast<unsigned long>(offset));
}

__attribute__((noinline)) void record_injection() {
  if (inject_path[0] == '\0') return;
  void* frames[24];
  int n = backtrace(frames, 24);
  int fd = open(inject_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  char line[512];
  int len = snprintf(line, sizeof line, "%lu %lu\n", window_gen, window_count);
  write_all(fd, line, static_cast<size_t>(len));
  // Frame 0 is this function, 1 and 2 are next_fails and the allocation function.
  for (int i = 3; i < n; ++i) {
    len = describe(frames[i], line, sizeof line - 1);
    line[len++] = '\n';
    write_all(fd, line, static_cast<size_t>(len));
  }
  real_close(fd);
}

// Counts one allocation attempt; true when this one is to fail.
__attribute__((noinline)) bool next_fails() {
  if (!in_window()) return false;
  ++window_count;
  if (window_count != window_target) return false;
  if (jsonc_depth > 0 && !jsonc_may_fail) {
    window_exempt = true;
    return false;
  }
  window_injected = true;
  record_injection();
  return true;
}

void note(void* p, size_t size, void* caller) {
  if (p != nullptr && in_window()) track(p, size, window_gen, caller);
}

// --- control files (plain system calls only: no stdio, no allocation) ----------------------

unsigned long parse_number(const char*& s) {
  while (*s == ' ' || *s == '\n' || *s == '\t') ++s;
  unsigned long v = 0;
  while (*s >= '0' && *s <= '9') v = v * 10 + static_cast<unsigned long>(*s++ - '0');
  return v;
}

void maybe_open_window(int fd) {
  if (control_path == nullptr || window_open) return;
  int cfd = open(control_path, O_RDONLY | O_CLOEXEC);
  if (cfd < 0) return;
  char buf[64];
  ssize_t n = read(cfd, buf, sizeof buf - 1);
  real_close(cfd);
  if (n <= 0) return;
  buf[n] = '\0';
  const char* s = buf;
  unsigned long gen = parse_number(s);
  unsigned long target = parse_number(s);
  if (gen == 0 || gen == last_gen) return;
  last_gen = gen;
  window_gen = gen;
  window_target = target;
  window_count = 0;
  window_injected = false;
  window_exempt = false;
  window_fd = fd;
  window_thread = pthread_self();
  window_open = true;
}

void close_window() {
  window_open = false;
  window_fd = -1;
  if (result_path == nullptr) return;
  char line[96];
  int n = snprintf(line, sizeof line, "%lu %lu %d%s\n", window_gen, window_count,
                   window_injected ? 1 : 0, window_exempt ? " exempt" : "");
  // Written to a new file and renamed, so a reader never sees half a line.
  char tmp[4096];
  snprintf(tmp, sizeof tmp, "%s.tmp", result_path);
  int fd = open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  write_all(fd, line, static_cast<size_t>(n));
  real_close(fd);
  rename(tmp, result_path);
}

void write_report() {
  if (report_path == nullptr) return;
  int fd = open(report_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  lock_guard g;
  size_t total = 0;
  char line[512];
  for (const entry& e : table) {
    if (e.p == nullptr) continue;
    ++total;
    int n = snprintf(line, sizeof line, "live %lu %zu ", e.gen, e.size);
    n += describe(e.caller, line + n, sizeof line - static_cast<size_t>(n) - 1);
    line[n++] = '\n';
    write_all(fd, line, static_cast<size_t>(n));
  }
  int n = snprintf(line, sizeof line, "total %zu%s\n", total, table_full ? " (table full)" : "");
  write_all(fd, line, static_cast<size_t>(n));
  real_close(fd);
}

__attribute__((constructor)) void init() {
  real_accept = reinterpret_cast<accept_fn>(dlsym(RTLD_NEXT, "accept"));
  real_accept4 = reinterpret_cast<accept4_fn>(dlsym(RTLD_NEXT, "accept4"));
  real_close = reinterpret_cast<close_fn>(dlsym(RTLD_NEXT, "close"));
  control_path = getenv("DUVUZO_FAILALLOC_CONTROL");
  result_path = getenv("DUVUZO_FAILALLOC_RESULT");
  report_path = getenv("DUVUZO_FAILALLOC_REPORT");
  real_parse = reinterpret_cast<parse_fn>(dlsym(RTLD_NEXT, "json_tokener_parse"));
  real_parse_ex = reinterpret_cast<parse_ex_fn>(dlsym(RTLD_NEXT, "json_tokener_parse_ex"));
  real_to_string = reinterpret_cast<to_string_fn>(dlsym(RTLD_NEXT, "json_object_to_json_string"));
  real_to_string_ext =
      reinterpret_cast<to_string_ext_fn>(dlsym(RTLD_NEXT, "json_object_to_json_string_ext"));
  real_to_string_length =
      reinterpret_cast<to_string_length_fn>(dlsym(RTLD_NEXT, "json_object_to_json_string_length"));
  const char* jsonc = getenv("DUVUZO_FAILALLOC_JSONC");
  jsonc_may_fail = jsonc != nullptr && strcmp(jsonc, "fail") == 0;
  if (result_path != nullptr) snprintf(inject_path, sizeof inject_path, "%s.inject", result_path);
  // The first backtrace() loads the unwinder, which allocates: do it now, outside any window.
  void* frame[1];
  backtrace(frame, 1);
  // Registered before any library of the daemon registers its own exit handlers, so this one
  // runs after them: what they release at exit is not reported.
  atexit(write_report);
}

}  // namespace

extern "C" {

void* malloc(size_t n) {
  if (next_fails()) {
    errno = ENOMEM;
    return nullptr;
  }
  void* p = __libc_malloc(n);
  note(p, n, __builtin_return_address(0));
  return p;
}

void* calloc(size_t n, size_t size) {
  if (next_fails()) {
    errno = ENOMEM;
    return nullptr;
  }
  void* p = __libc_calloc(n, size);
  note(p, n * size, __builtin_return_address(0));
  return p;
}

void* realloc(void* old, size_t n) {
  if (old != nullptr && n == 0) {
    untrack(old);
    return __libc_realloc(old, 0);
  }
  if (next_fails()) {
    errno = ENOMEM;
    return nullptr;
  }
  // The block keeps its origin: one from a window stays tracked under that window's number.
  // A block from outside any window is not tracked when it grows inside one.
  entry was = untrack(old);
  void* p = __libc_realloc(old, n);
  if (p == nullptr) {
    if (was.p != nullptr) track(old, was.size, was.gen, was.caller);
    return nullptr;
  }
  if (was.p != nullptr) {
    track(p, n, was.gen, was.caller);
  } else if (old == nullptr) {
    note(p, n, __builtin_return_address(0));
  }
  return p;
}

void* reallocarray(void* old, size_t n, size_t size) {
  size_t total;
  if (__builtin_mul_overflow(n, size, &total)) {
    errno = ENOMEM;
    return nullptr;
  }
  return realloc(old, total);
}

void free(void* p) {
  untrack(p);
  __libc_free(p);
}

void* memalign(size_t alignment, size_t n) {
  if (next_fails()) {
    errno = ENOMEM;
    return nullptr;
  }
  void* p = __libc_memalign(alignment, n);
  note(p, n, __builtin_return_address(0));
  return p;
}

void* aligned_alloc(size_t alignment, size_t n) { return memalign(alignment, n); }

int posix_memalign(void** out, size_t alignment, size_t n) {
  if (alignment < sizeof(void*) || (alignment & (alignment - 1)) != 0) return EINVAL;
  if (next_fails()) return ENOMEM;
  void* p = __libc_memalign(alignment, n);
  if (p == nullptr) return ENOMEM;
  note(p, n, __builtin_return_address(0));
  *out = p;
  return 0;
}

void* valloc(size_t n) { return memalign(static_cast<size_t>(sysconf(_SC_PAGESIZE)), n); }

int accept(int fd, sockaddr* addr, socklen_t* len) {
  int r = real_accept(fd, addr, len);
  if (r >= 0) maybe_open_window(r);
  return r;
}

int accept4(int fd, sockaddr* addr, socklen_t* len, int flags) {
  int r = real_accept4(fd, addr, len, flags);
  if (r >= 0) maybe_open_window(r);
  return r;
}

// json-c's parser and serialiser, marked so that their allocations are not failed.
void* json_tokener_parse(const char* text) {
  ++jsonc_depth;
  void* v = real_parse(text);
  --jsonc_depth;
  return v;
}

void* json_tokener_parse_ex(void* tok, const char* text, int len) {
  ++jsonc_depth;
  void* v = real_parse_ex(tok, text, len);
  --jsonc_depth;
  return v;
}

const char* json_object_to_json_string(void* obj) {
  ++jsonc_depth;
  const char* v = real_to_string(obj);
  --jsonc_depth;
  return v;
}

const char* json_object_to_json_string_ext(void* obj, int flags) {
  ++jsonc_depth;
  const char* v = real_to_string_ext(obj, flags);
  --jsonc_depth;
  return v;
}

const char* json_object_to_json_string_length(void* obj, int flags, size_t* length) {
  ++jsonc_depth;
  const char* v = real_to_string_length(obj, flags, length);
  --jsonc_depth;
  return v;
}

int close(int fd) {
  if (window_open && fd == window_fd && pthread_equal(pthread_self(), window_thread)) {
    close_window();
  }
  return real_close(fd);
}

}  // extern "C"
