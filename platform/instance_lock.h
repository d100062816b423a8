#pragma once

#include <string>

namespace platform {

enum class InstanceLockResult { kAcquired, kHeldElsewhere, kAccessDenied, kFailed };

// Takes an exclusive lock on <runtime dir>/<name>, held open until the process exits.
InstanceLockResult AcquireInstanceLock(const std::string& name);

}  // namespace platform
