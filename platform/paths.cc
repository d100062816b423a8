/*
 * Looks up folders through /proc, getcwd and GLib, and writes whole files, with no state shared
 * between calls. Failure travels in the returned string: the lookups give an empty one, while the
 * writer gives an empty one for success.
 */
#include "platform/paths.h"

#include <glib.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace platform {

std::string ModuleDirectory() {
  char buffer[PATH_MAX];
  // readlink adds no terminating zero, so the string takes its length from the result.
  ssize_t n = readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
  if (n <= 0) return {};
  std::string path(buffer, n);
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

std::string WorkingDirectory() {
  char buffer[PATH_MAX];
  if (!getcwd(buffer, sizeof(buffer))) return {};
  return std::string(buffer) + "/";
}

std::string DocumentsDirectory() {
  const char* special = g_get_user_special_dir(G_USER_DIRECTORY_DOCUMENTS);
  std::string dir = special ? special : std::string(g_get_home_dir()) + "/Documents";
  if (g_mkdir_with_parents(dir.c_str(), 0700) != 0) return {};
  return dir;
}

std::string WritePrivateFile(const std::string& path, const std::string& bytes) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return "cannot write " + path + ": " + std::strerror(errno);
  size_t done = 0;
  // A write may take only part: if 4 of 10 bytes go, the next starts at 4 and asks for 6.
  while (done < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // The message is built before close, which may change errno.
      std::string error = "cannot write " + path + ": " + std::strerror(errno);
      close(fd);
      return error;
    }
    done += static_cast<size_t>(n);
  }
  if (close(fd) != 0) return "cannot write " + path + ": " + std::strerror(errno);
  return {};
}

}  // namespace platform
