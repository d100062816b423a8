/*
 * Lets one process at a time hold a name, through a non-blocking exclusive flock on a file in the
 * runtime directory. The lock counts and not the file, so one left by a dead process blocks
 * nobody.
 */
#include "platform/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "platform/runtime_dir.h"

namespace platform {

InstanceLockResult AcquireInstanceLock(const std::string& name) {
  std::string path = RuntimePath(name);
  if (path.empty()) return InstanceLockResult::kFailed;
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return errno == EACCES ? InstanceLockResult::kAccessDenied : InstanceLockResult::kFailed;
  if (flock(fd, LOCK_EX | LOCK_NB) == 0) return InstanceLockResult::kAcquired;  // fd stays open
  // Kept because close may change errno.
  int error = errno;
  close(fd);
  if (error == EWOULDBLOCK) return InstanceLockResult::kHeldElsewhere;
  return error == EACCES ? InstanceLockResult::kAccessDenied : InstanceLockResult::kFailed;
}

}  // namespace platform
