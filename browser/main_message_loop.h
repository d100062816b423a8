#pragma once

#include <functional>

namespace client {

// The loop that runs the main thread and accepts work for it from any thread. Constructing one
// makes it the process-wide loop; destroying it clears that.
class MainMessageLoop {
 public:
  using Task = std::function<void()>;

  static MainMessageLoop* Get();

  virtual ~MainMessageLoop();

  virtual int Run() = 0;
  virtual void Quit() = 0;
  // Tasks run on the main thread, one at a time, in posting order.
  virtual void PostTask(Task task) = 0;
  virtual bool IsMainThread() const = 0;
  // Keyboard routing for modeless dialogs has no counterpart here; kept for the interface.
  virtual void SetModelessDialog(unsigned long window) = 0;

 protected:
  MainMessageLoop();
};

// Runs `task` now when on the main thread, otherwise posts it there.
inline void RunOnMainThread(MainMessageLoop::Task task) {
  MainMessageLoop* loop = MainMessageLoop::Get();
  if (!loop) return;
  if (loop->IsMainThread()) {
    task();
  } else {
    loop->PostTask(std::move(task));
  }
}

}  // namespace client
