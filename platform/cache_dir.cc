/*
 * Chooses the folder for the program's cache: one beside the program if it passes the ownership
 * checks, otherwise one under the user's cache home, made when needed. The result ends in a slash,
 * so a file name can be appended directly.
 */
#include "platform/cache_dir.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace platform {
namespace {

// Like `mkdir -p` with mode 0700 for what it makes.
bool MakeDirectories(const std::string& path) {
  // Starts at 1 to skip the root slash. For /a/b/c the loop makes /a and /a/b, and the mkdir after
  // it makes the last part.
  for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
    std::string part = path.substr(0, slash);
    if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return false;
  struct stat st;
  // EEXIST is also what a plain file yields, so the type is checked.
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Cookies and the log live here: a folder someone else may write (or has linked elsewhere) could
// have them read or replaced.
bool IsOwnClosedDirectory(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return false;
  // A link fails S_ISDIR after lstat. 022 is the write bits of group and others: mode 0755 passes,
  // 0775 does not.
  return S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 022) == 0 && access(path.c_str(), W_OK) == 0;
}

std::string UserCacheHome() {
  if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg && xdg[0] == '/') return xdg;
  if (const char* home = std::getenv("HOME"); home && home[0] == '/') return std::string(home) + "/.cache";
  if (const passwd* pw = getpwuid(geteuid()); pw && pw->pw_dir) return std::string(pw->pw_dir) + "/.cache";
  return "/tmp/trell-cache-" + std::to_string(geteuid());
}

}  // namespace

std::string CacheDirectory(const std::string& program_directory) {
  if (!program_directory.empty()) {
    std::string preferred = program_directory + (program_directory.back() == '/' ? "" : "/") + "cache";
    if (mkdir(preferred.c_str(), 0700) != 0 && errno != EEXIST) preferred.clear();
    if (!preferred.empty() && IsOwnClosedDirectory(preferred)) return preferred + "/";
  }
  std::string fallback = UserCacheHome() + "/TrellExternal";
  MakeDirectories(fallback);
  return fallback + "/";
}

}  // namespace platform
