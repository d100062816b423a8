#pragma once

namespace zkc {

// Whether any trace target is configured; callers skip formatting when it is not.
bool TraceEnabled();

// One trace line: "[YYYY-MM-DD hh:mm:ss.mmm] " then the formatted message, to stderr when
// ZKCIPC_TRACE=1, appended to the file it names when it holds a path, dropped when unset.
// Returns the number of characters of the line.
int Trace(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace zkc
