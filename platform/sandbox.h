#pragma once

#include <string>

namespace platform {

// Where WebKit looks for bubblewrap; it has no other.
inline constexpr char kBubblewrapPath[] = "/usr/bin/bwrap";

// Whether bubblewrap can make here the namespaces WebKit puts a web process in. WebKit ends the
// whole program when a sandboxed web process cannot start, so this is asked once, before any
// starts. On false, `reason` says why in a sentence.
bool CanSandboxWebProcesses(std::string* reason);

}  // namespace platform
