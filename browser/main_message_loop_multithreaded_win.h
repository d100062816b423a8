#pragma once

#include <memory>
#include <thread>

#include "browser/main_message_loop.h"
#include "platform/task_runner.h"

typedef struct _GMainContext GMainContext;

namespace client {

// GTK and WebKit run on a UI thread of their own; the main thread runs only our task queue, on a
// private main context. Tasks posted before Run wait and run first, in order; tasks still queued
// when the loop is destroyed are dropped without running.
class MainMessageLoopMultithreadedWin : public MainMessageLoop {
 public:
  MainMessageLoopMultithreadedWin();
  ~MainMessageLoopMultithreadedWin() override;

  int Run() override;
  void Quit() override;
  void PostTask(Task task) override;
  bool IsMainThread() const override;
  void SetModelessDialog(unsigned long window) override { dialog_window_ = window; }

 private:
  std::thread::id main_thread_;
  unsigned long dialog_window_ = 0;
  GMainContext* context_;
  std::unique_ptr<platform::TaskRunner> runner_;
};

}  // namespace client
