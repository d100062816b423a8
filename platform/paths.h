#pragma once

#include <string>

namespace platform {

// The executable's directory with a trailing '/', empty when it cannot be read.
std::string ModuleDirectory();
// The current directory with a '/' appended (so "/" gives "//"), empty when it cannot be read.
std::string WorkingDirectory();
// The user's documents folder (created when missing), without a trailing '/'; empty on failure.
std::string DocumentsDirectory();

// Writes `bytes` as the whole of the file at `path`, readable by the user alone when it is made; a
// symbolic link there is not followed. Empty when it was written, else what failed.
std::string WritePrivateFile(const std::string& path, const std::string& bytes);

}  // namespace platform
