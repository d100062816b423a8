#pragma once

#include <string>

namespace platform {

// The per-user directory for sockets and locks: $XDG_RUNTIME_DIR when it is an absolute directory
// of ours with mode 0700, otherwise /tmp/trell-<uid>, created 0700 and refused when another user
// owns it or its mode is looser. Returns an empty string when no safe directory can be had.
std::string RuntimeDirectory();

// <runtime dir>/<name> for a socket or lock name. Empty when the name is empty, holds a '/', is
// "." or "..", or the path would not fit a Unix socket address.
std::string RuntimePath(const std::string& name);

}  // namespace platform
