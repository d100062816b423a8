#pragma once

#include <thread>

#include "browser/main_message_loop.h"
#include "platform/task_runner.h"

namespace client {

// GTK and WebKit run on the main thread: the engine's UI loop is the main loop.
class MainMessageLoopStd : public MainMessageLoop {
 public:
  MainMessageLoopStd();
  ~MainMessageLoopStd() override;

  int Run() override;
  void Quit() override;
  void PostTask(Task task) override;
  bool IsMainThread() const override;
  void SetModelessDialog(unsigned long) override {}

 private:
  std::thread::id main_thread_;
  platform::TaskRunner runner_;
};

}  // namespace client
