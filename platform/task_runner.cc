/*
 * Feeds queued tasks to a GLib main loop through an eventfd. Post queues a task under the lock and
 * makes the descriptor readable; the context then sees the source ready and calls RunPending,
 * which takes the whole queue and runs it on the loop's thread. Quit travels through the same
 * queue, so it keeps its place among the tasks.
 */
#include "platform/task_runner.h"

#include <glib-unix.h>
#include <glib.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <csignal>

namespace platform {
namespace {

struct TaskSource {
  // Must stay first: GLib allocates the whole struct and hands it back as a GSource pointer.
  GSource base;
  TaskRunner* runner;
  gpointer fd_tag;
};

gboolean Prepare(GSource*, gint* timeout) {
  *timeout = -1;
  return FALSE;
}

gboolean Check(GSource* source) {
  auto* self = reinterpret_cast<TaskSource*>(source);
  return (g_source_query_unix_fd(source, self->fd_tag) & G_IO_IN) != 0;
}

gboolean Dispatch(GSource* source, GSourceFunc, gpointer) {
  reinterpret_cast<TaskSource*>(source)->runner->RunPending();
  return G_SOURCE_CONTINUE;
}

GSourceFuncs kTaskSourceFuncs = {Prepare, Check, Dispatch, nullptr, nullptr, nullptr};

}  // namespace

TaskRunner::TaskRunner(GMainContext* context)
    : context_(context ? g_main_context_ref(context) : g_main_context_ref(g_main_context_default())),
      loop_(g_main_loop_new(context_, FALSE)),
      wake_fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  source_ = g_source_new(&kTaskSourceFuncs, sizeof(TaskSource));
  auto* task_source = reinterpret_cast<TaskSource*>(source_);
  task_source->runner = this;
  task_source->fd_tag = g_source_add_unix_fd(source_, wake_fd_, G_IO_IN);
  g_source_set_name(source_, "TaskRunner");
  g_source_attach(source_, context_);
}

TaskRunner::~TaskRunner() {
  // The source leaves the context before its descriptor closes, so the context never polls a
  // closed number. Tasks still queued are dropped without running.
  g_source_destroy(source_);
  g_source_unref(source_);
  g_main_loop_unref(loop_);
  g_main_context_unref(context_);
  close(wake_fd_);
}

void TaskRunner::Post(Task task) {
  bool wake;
  {
    std::lock_guard<std::mutex> lock(lock_);
    // Only the first task of an empty queue wakes the loop: three posts before a drain write once.
    wake = tasks_.empty();
    tasks_.push_back(std::move(task));
  }
  if (wake) {
    uint64_t one = 1;
    ssize_t ignored = write(wake_fd_, &one, sizeof(one));
    (void)ignored;
  }
}

void TaskRunner::RunPending() {
  uint64_t value;
  // Reading resets the counter to zero; otherwise the source would stay ready with nothing queued.
  ssize_t ignored = read(wake_fd_, &value, sizeof(value));
  (void)ignored;
  // Only the tasks queued so far run in this turn; the context's other sources get their turn
  // before tasks those tasks post.
  std::deque<Task> batch;
  {
    std::lock_guard<std::mutex> lock(lock_);
    batch.swap(tasks_);
  }
  while (!batch.empty()) {
    // Runs without the lock, so a task may call Post itself. Its captures go before the next task
    // starts.
    Task task = std::move(batch.front());
    batch.pop_front();
    task();
  }
  std::lock_guard<std::mutex> lock(lock_);
  // An extra write only adds to the counter, and one read clears it all.
  if (!tasks_.empty()) {
    uint64_t one = 1;
    ignored = write(wake_fd_, &one, sizeof(one));
  }
}

void TaskRunner::Run() {
  // GLib asynchronous calls started by tasks then report back to this context.
  g_main_context_push_thread_default(context_);
  g_main_loop_run(loop_);
  g_main_context_pop_thread_default(context_);
}

void TaskRunner::Quit() {
  // Posted rather than immediate, so that a Quit before Run still ends the coming Run.
  GMainLoop* loop = loop_;
  Post([loop] { g_main_loop_quit(loop); });
}

void TaskRunner::QuitOnTerminationSignals() {
  for (int signal_number : {SIGTERM, SIGINT}) {
    // GLib delivers the signal as an ordinary callback of the loop, so taking the queue's mutex in
    // Quit is allowed there.
    GSource* source = g_unix_signal_source_new(signal_number);
    g_source_set_callback(
        source,
        [](gpointer data) -> gboolean {
          static_cast<TaskRunner*>(data)->Quit();
          return G_SOURCE_CONTINUE;
        },
        this, nullptr);
    g_source_attach(source, context_);
    g_source_unref(source);
  }
}

}  // namespace platform
