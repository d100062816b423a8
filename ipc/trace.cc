#include "trace.h"

#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

namespace zkc {
namespace {

// Resolved once: the target never changes while the process runs.
struct TraceTarget {
  int fd = -1;
  TraceTarget() {
    const char* value = std::getenv("ZKCIPC_TRACE");
    if (!value || !*value || std::strcmp(value, "0") == 0) return;
    if (std::strcmp(value, "1") == 0) {
      fd = STDERR_FILENO;
      return;
    }
    // Never through a link: one planted at the path would have us append to any file of the user's.
    fd = open(value, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
  }
};

const TraceTarget& Target() {
  static const TraceTarget target;
  return target;
}

}  // namespace

bool TraceEnabled() { return Target().fd >= 0; }

int Trace(const char* format, ...) {
  if (!TraceEnabled()) return 0;
  char line[1024];
  timeval now;
  gettimeofday(&now, nullptr);
  tm local;
  localtime_r(&now.tv_sec, &local);
  int used = std::snprintf(line, sizeof(line), "[%4d-%02d-%02d %02d:%02d:%02d.%03d] ",
                           local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                           local.tm_min, local.tm_sec, static_cast<int>(now.tv_usec / 1000));
  va_list args;
  va_start(args, format);
  int more = std::vsnprintf(line + used, sizeof(line) - used, format, args);
  va_end(args);
  if (more > 0) used += std::min<int>(more, sizeof(line) - 1 - used);
  // One write per line keeps lines whole when several threads trace at once.
  ssize_t ignored = write(Target().fd, line, used);
  (void)ignored;
  return used;
}

}  // namespace zkc
