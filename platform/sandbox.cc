/*
 * Tries bubblewrap out by running it around /bin/true, blocking until it ends, and judges by its
 * exit status.
 */
#include "platform/sandbox.h"

#include <glib.h>
#include <unistd.h>

namespace platform {

bool CanSandboxWebProcesses(std::string* reason) {
  // Checked first, so that a missing program gets a reason of its own.
  if (access(kBubblewrapPath, X_OK) != 0) {
    *reason = std::string(kBubblewrapPath) + " is not installed";
    return false;
  }
  // The namespaces WebKit asks for, around a program that does nothing.
  const char* argv[] = {kBubblewrapPath, "--unshare-uts", "--unshare-ipc", "--unshare-pid", "--unshare-net",
                        "--die-with-parent", "--ro-bind", "/", "/", "--proc", "/proc", "--dev", "/dev", "--",
                        "/bin/true", nullptr};
  gchar* error_output = nullptr;
  gint status = 0;
  GError* error = nullptr;
  bool ran = g_spawn_sync(nullptr, const_cast<gchar**>(argv), nullptr, G_SPAWN_STDOUT_TO_DEV_NULL, nullptr, nullptr,
                          nullptr, &error_output, &status, &error);
  // `ran` only says that the child started; a non-zero exit or a death by signal counts as failure
  // too.
  bool works = ran && g_spawn_check_wait_status(status, nullptr);
  if (!works) {
    // A failed start fills `error`; a program that ran and failed leaves its words in
    // `error_output`.
    std::string said = error ? error->message : (error_output ? error_output : "");
    while (!said.empty() && (said.back() == '\n' || said.back() == ' ')) said.pop_back();
    *reason = "bubblewrap cannot make its namespaces here" + (said.empty() ? std::string() : " (" + said + ")");
  }
  g_clear_error(&error);
  g_free(error_output);
  return works;
}

}  // namespace platform
