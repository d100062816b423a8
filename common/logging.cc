/*
 * Collects a log line in a stream and writes it in the destructor, which for TRELL_LOG's temporary
 * runs at the end of the statement.
 */
#include "common/logging.h"

#include <unistd.h>

#include <cstdlib>
#include <string>

namespace client {

LogMessage::LogMessage(LogSeverity severity, const char* file, int line)
    : severity_(severity), file_(file), line_(line) {}

LogMessage::~LogMessage() {
  static const char* const kNames[] = {"INFO", "WARNING", "ERROR", "FATAL"};
  std::string base = file_;
  // Without a slash, npos + 1 wraps to 0 and the whole name is kept.
  base = base.substr(base.find_last_of('/') + 1);
  std::string text = "[" + std::to_string(getpid()) + ":" + kNames[static_cast<int>(severity_)] + ":" +
                     base + "(" + std::to_string(line_) + ")] " + stream_.str() + "\n";
  ssize_t ignored = write(STDERR_FILENO, text.data(), text.size());
  (void)ignored;
  if (severity_ == LogSeverity::kFatal) std::abort();
}

}  // namespace client
