#pragma once

#include <string>

namespace platform {

// The executable's directory with a trailing '/', empty when it cannot be read.
std::string ModuleDirectory();
// The current directory with a '/' appended (so "/" gives "//"), empty when it cannot be read.
std::string WorkingDirectory();
// The user's documents folder (created when missing), without a trailing '/'; empty on failure.
std::string DocumentsDirectory();

}  // namespace platform
