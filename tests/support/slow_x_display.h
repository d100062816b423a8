// The shared X server behind a relay that can take a client's input focus change late: from the
// client's next SetInputFocus on, its requests wait until the test lets them go (or a time runs
// out), while the server's answers and events come back at once. So a busy server behaves that
// takes another client's requests first; a program that counts on its focus change having been
// carried out once it was written, and not once the server answered, is caught there.
#pragma once

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace harness {

class SlowXDisplay {
 public:
  // In front of the display named `server` (":N" of a local server).
  explicit SlowXDisplay(const std::string& server);
  ~SlowXDisplay();
  SlowXDisplay(const SlowXDisplay&) = delete;
  SlowXDisplay& operator=(const SlowXDisplay&) = delete;

  std::string display() const { return ":" + std::to_string(number_); }
  // The next SetInputFocus of any client, and what the client sends after it, wait until Release
  // or for `at_most`.
  void HoldNextFocusChange(std::chrono::milliseconds at_most);
  void Release();

 private:
  void Run();

  std::string server_path_;
  int number_ = -1;
  int listen_fd_ = -1, abstract_fd_ = -1;
  int wake_[2] = {-1, -1};
  std::atomic<bool> armed_{false};
  std::atomic<long> hold_ms_{0};
  std::atomic<bool> released_{false};
  std::thread thread_;
};

}  // namespace harness
