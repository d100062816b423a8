/*
 * Runs the task queue by passing calls to a TaskRunner on a private GLib context; the constructing
 * thread counts as the main one.
 */
#include "browser/main_message_loop_multithreaded_win.h"

#include <glib.h>

namespace client {

MainMessageLoopMultithreadedWin::MainMessageLoopMultithreadedWin()
    : main_thread_(std::this_thread::get_id()),
      context_(g_main_context_new()),
      runner_(new platform::TaskRunner(context_)) {
  runner_->QuitOnTerminationSignals();
}

MainMessageLoopMultithreadedWin::~MainMessageLoopMultithreadedWin() {
  // The runner was built on context_, so it goes before the reference to that context is given up.
  runner_.reset();
  g_main_context_unref(context_);
}

int MainMessageLoopMultithreadedWin::Run() {
  runner_->Run();
  return 0;
}

void MainMessageLoopMultithreadedWin::Quit() { runner_->Quit(); }

void MainMessageLoopMultithreadedWin::PostTask(Task task) { runner_->Post(std::move(task)); }

bool MainMessageLoopMultithreadedWin::IsMainThread() const {
  return std::this_thread::get_id() == main_thread_;
}

}  // namespace client
