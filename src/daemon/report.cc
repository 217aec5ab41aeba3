// Messages of the daemon: standard error in the foreground, syslog once detached.
#include <syslog.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "daemon/daemon.h"

void report_errno(const char* label, int priority) {
  if (foreground_mode()) {
    // perror reads errno, so this must run right after the call that failed. In the foreground the
    // priority is not used.
    perror(label);
  } else {
    syslog(priority, "%s: %s", label, strerror(errno));
  }
}

void report_message(int priority, bool error_prefix, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  if (foreground_mode()) {
    // The "Error: " prefix and the newline are added only for standard error.
    if (error_prefix) fputs("Error: ", stderr);
    vfprintf(stderr, fmt, ap);
    fputc('\n', stderr);
  } else {
    vsyslog(priority, fmt, ap);
  }
  va_end(ap);
}
