#pragma once

#include <string>

namespace platform {

// The program's cache folder, with a trailing '/': `<program_directory>cache/` when it is, or can
// be made, a folder of ours that nobody else may write; otherwise $XDG_CACHE_HOME/TrellExternal/
// (~/.cache/TrellExternal/). Hosts that start the program find its log here too.
std::string CacheDirectory(const std::string& program_directory);

// The output of a program started by a host, in its cache folder.
inline constexpr char kProgramLogName[] = "TrellExternal.log";

}  // namespace platform
