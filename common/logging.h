#pragma once

#include <sstream>

namespace client {

enum class LogSeverity { kInfo, kWarning, kError, kFatal };

// One log line to stderr, with severity, source file and line; fatal lines end the process.
class LogMessage {
 public:
  LogMessage(LogSeverity severity, const char* file, int line);
  ~LogMessage();
  std::ostream& stream() { return stream_; }

 private:
  LogSeverity severity_;
  const char* file_;
  int line_;
  std::ostringstream stream_;
};

}  // namespace client

#define TRELL_LOG(severity) ::client::LogMessage(::client::LogSeverity::k##severity, __FILE__, __LINE__).stream()
#define TRELL_CHECK(condition) \
  if (condition) {             \
  } else                       \
    TRELL_LOG(Fatal) << "Check failed: " #condition ". "
