#include "platform/runtime_dir.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace platform {
namespace {

bool IsPrivateDirectory(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 0777) == 0700;
}

}  // namespace

std::string RuntimeDirectory() {
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  if (xdg && xdg[0] == '/' && IsPrivateDirectory(xdg)) return xdg;

  std::string fallback = "/tmp/trell-" + std::to_string(geteuid());
  if (mkdir(fallback.c_str(), 0700) != 0 && errno != EEXIST) return {};
  // An existing folder is only trusted when it is ours and closed to others: anything else could
  // let another user plant or read our sockets.
  return IsPrivateDirectory(fallback) ? fallback : std::string();
}

std::string RuntimePath(const std::string& name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) return {};
  std::string dir = RuntimeDirectory();
  if (dir.empty()) return {};
  std::string path = dir + "/" + name;
  if (path.size() >= sizeof(sockaddr_un::sun_path)) return {};
  return path;
}

}  // namespace platform
