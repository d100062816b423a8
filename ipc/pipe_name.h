#pragma once

#include <cstdint>
#include <string>

namespace zkc {

// The socket path of a pipe name given in the wide form; empty when the name cannot be mapped.
std::string SocketPathForName(const wchar_t* name);
// The narrow form is taken as text in the locale's character set, which is UTF-8 here.
std::string SocketPathForName(const char* name);

// Connection ids: a process-wide counter that skips 0 and the invalid value and never repeats.
uint32_t NextConnectionId();

}  // namespace zkc
