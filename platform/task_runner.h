#pragma once

#include <deque>
#include <functional>
#include <mutex>

typedef struct _GMainContext GMainContext;
typedef struct _GMainLoop GMainLoop;
typedef struct _GSource GSource;

namespace platform {

// A FIFO of tasks drained on the thread that runs a GLib main context. Post is safe from any
// thread; tasks run one at a time in posting order, and a task posted while another runs waits
// for the next turn instead of running nested.
class TaskRunner {
 public:
  using Task = std::function<void()>;

  // Attaches to `context` (null: the default context).
  explicit TaskRunner(GMainContext* context);
  ~TaskRunner();
  TaskRunner(const TaskRunner&) = delete;
  TaskRunner& operator=(const TaskRunner&) = delete;

  void Post(Task task);
  // Runs the context until Quit; Quit is safe from any thread, also before Run.
  void Run();
  void Quit();
  // SIGTERM and SIGINT quit the loop, so that the program shuts down in order.
  void QuitOnTerminationSignals();

  // Called by the context when the queue has work; runs the tasks queued so far.
  void RunPending();

 private:
  GMainContext* context_;
  GMainLoop* loop_;
  GSource* source_;
  int wake_fd_;
  std::mutex lock_;
  std::deque<Task> tasks_;
};

}  // namespace platform
