/*
 * Passes the loop's calls to a TaskRunner held by value. The thread that constructs the object
 * counts as the main thread, so call Run there.
 */
#include "browser/main_message_loop_std.h"

namespace client {

MainMessageLoopStd::MainMessageLoopStd() : main_thread_(std::this_thread::get_id()), runner_(nullptr) {
  runner_.QuitOnTerminationSignals();
}

MainMessageLoopStd::~MainMessageLoopStd() = default;

int MainMessageLoopStd::Run() {
  runner_.Run();
  return 0;
}

void MainMessageLoopStd::Quit() { runner_.Quit(); }

void MainMessageLoopStd::PostTask(Task task) { runner_.Post(std::move(task)); }

bool MainMessageLoopStd::IsMainThread() const { return std::this_thread::get_id() == main_thread_; }

}  // namespace client
