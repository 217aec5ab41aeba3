// Reading a provider's key from the key store, with the checks that keep a key file that
// others could read, replace or point elsewhere from being used.
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/fd.h"
#include "daemon/daemon.h"
#include "keys/keys.h"

namespace {

std::string store_dir;
bool store_dir_set = false;

void refuse(const char* file, const char* why) {
  report_message(LOG_WARNING, false, "Key file %s/%s refused: %s", store_dir.c_str(), file, why);
}

}  // namespace

void init_key_store(const char* credentials_directory, const char* xdg_config_home,
                    const char* home) {
  store_dir = key_store_path(credentials_directory, xdg_config_home, home, true);
  store_dir_set = !store_dir.empty();
}

bool hide_process_memory() {
  // Keys come with requests as well as from the store, so this holds from the start whether
  // or not a store exists.
  const rlimit no_core{0, 0};
  const bool dumpable_off = prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0;
  return setrlimit(RLIMIT_CORE, &no_core) == 0 && dumpable_off;
}

stored_key read_stored_key(std::string_view provider) {
  stored_key out;
  if (!store_dir_set) return out;
  unique_fd dir(open(store_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return out;  // no store: as if it did not exist
  struct stat st;
  if (fstat(dir.get(), &st) < 0) return out;
  const std::string name(provider);
  if (const char* why = key_dir_problem(st, geteuid())) {
    refuse(name.c_str(), (std::string("its directory: ") + why).c_str());
    return out;
  }
  // O_NONBLOCK: a FIFO planted under the provider's name must not stall the loop in open.
  unique_fd file(openat(dir.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!file.valid()) {
    if (errno == ELOOP) refuse(name.c_str(), "a symbolic link");
    if (errno != ENOENT && errno != ELOOP) refuse(name.c_str(), strerror(errno));
    return out;
  }
  if (fstat(file.get(), &st) < 0) return out;
  if (const char* why = key_file_problem(st, geteuid())) {
    refuse(name.c_str(), why);
    return out;
  }
  char buf[max_key_file_size + 1];
  const ssize_t n = read(file.get(), buf, sizeof buf);
  if (n < 0 || static_cast<std::size_t>(n) > max_key_file_size) {
    refuse(name.c_str(), n < 0 ? strerror(errno) : "larger than 8192 bytes");
    explicit_bzero(buf, sizeof buf);
    return out;
  }
  const key_check key = check_key(key_from_file_text({buf, static_cast<std::size_t>(n)}));
  if (!key.usable) {
    refuse(name.c_str(), "the key holds a control character");
  } else {
    out.key = std::string(key.key);
    out.found = !out.key.empty();
  }
  explicit_bzero(buf, sizeof buf);
  return out;
}
