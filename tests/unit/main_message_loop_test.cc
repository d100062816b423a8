/*
 * Runs one set of checks against two kinds of main loop, and one more against the multithreaded
 * kind alone. Tests queue tasks, enter Run on the constructing thread and compare what the tasks
 * recorded after a Quit ended it. Each parameter carries a factory, not a loop, because
 * constructing a loop also makes it the process-wide one; so every test builds its own and
 * destroys it before the next.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "browser/main_message_loop_multithreaded_win.h"
#include "browser/main_message_loop_std.h"

namespace client {
namespace {

using LoopFactory = std::function<std::unique_ptr<MainMessageLoop>()>;

struct LoopCase {
  const char* name;
  // GoogleTest finds this friend by argument type and prints the case's name instead of the
  // struct's bytes.
  friend void PrintTo(const LoopCase& c, std::ostream* os) { *os << c.name; }
  LoopFactory make;
};

class MainMessageLoopTest : public ::testing::TestWithParam<LoopCase> {};

TEST_P(MainMessageLoopTest, TasksPostedBeforeRunRunFirstInOrder) {
  auto loop = GetParam().make();
  std::vector<int> order;
  for (int i = 0; i < 5; ++i) loop->PostTask([&order, i] { order.push_back(i); });
  // The quit is queued behind the five, so Run cannot return before they have run.
  loop->PostTask([&] { loop->Quit(); });
  EXPECT_EQ(loop->Run(), 0);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST_P(MainMessageLoopTest, TaskPostedInsideATaskRunsAfterItNeverNested) {
  auto loop = GetParam().make();
  std::vector<std::string> order;
  loop->PostTask([&] {
    order.push_back("outer begin");
    loop->PostTask([&] {
      order.push_back("inner");
      loop->Quit();
    });
    order.push_back("outer end");
  });
  loop->PostTask([&] { order.push_back("second"); });
  loop->Run();
  // "second" was queued before the outer task began, so "inner" lands behind it; a nested run
  // would put "inner" before "outer end".
  EXPECT_EQ(order, (std::vector<std::string>{"outer begin", "outer end", "second", "inner"}));
}

TEST_P(MainMessageLoopTest, QuitFromAnotherThreadEndsRunWithZero) {
  auto loop = GetParam().make();
  bool started = false;
  loop->PostTask([&] {
    started = true;
    // Started from a task, so the loop is already running when Quit comes.
    std::thread([&] { loop->Quit(); }).detach();
  });
  EXPECT_EQ(loop->Run(), 0);
  EXPECT_TRUE(started);
}

TEST_P(MainMessageLoopTest, IsMainThreadOnlyOnTheConstructingThread) {
  auto loop = GetParam().make();
  EXPECT_TRUE(loop->IsMainThread());
  // Starts as true, so only the other thread's answer can make it false.
  bool elsewhere = true;
  std::thread([&] { elsewhere = loop->IsMainThread(); }).join();
  EXPECT_FALSE(elsewhere);
  bool in_task = false;
  loop->PostTask([&] {
    in_task = loop->IsMainThread();
    loop->Quit();
  });
  loop->Run();
  EXPECT_TRUE(in_task);
}

TEST_P(MainMessageLoopTest, TasksFromManyThreadsAllRunInPerThreadOrder) {
  auto loop = GetParam().make();
  constexpr int kThreads = 4, kTasks = 2000;
  std::vector<std::vector<int>> seen(kThreads);
  // A plain int is enough: the posters only post, and the counting happens in tasks on the loop's
  // thread.
  int done = 0;
  std::vector<std::thread> posters;
  for (int t = 0; t < kThreads; ++t) {
    posters.emplace_back([&, t] {
      for (int i = 0; i < kTasks; ++i) {
        loop->PostTask([&, t, i] {
          seen[t].push_back(i);
          if (++done == kThreads * kTasks) loop->Quit();
        });
      }
    });
  }
  // Posting and running overlap here; the 8000th task (4 * 2000) quits.
  loop->Run();
  for (auto& p : posters) p.join();
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(seen[t].size(), static_cast<size_t>(kTasks));
    for (int i = 0; i < kTasks; ++i) ASSERT_EQ(seen[t][i], i);
  }
}

TEST_P(MainMessageLoopTest, ConstructingMakesItTheProcessWideLoop) {
  {
    auto loop = GetParam().make();
    EXPECT_EQ(MainMessageLoop::Get(), loop.get());
  }
  EXPECT_EQ(MainMessageLoop::Get(), nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Loops, MainMessageLoopTest,
    ::testing::Values(LoopCase{"Std", [] { return std::unique_ptr<MainMessageLoop>(new MainMessageLoopStd()); }},
                      LoopCase{"Multithreaded",
                               [] { return std::unique_ptr<MainMessageLoop>(new MainMessageLoopMultithreadedWin()); }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MultithreadedLoop, TasksLeftAfterRunAreDroppedWithoutRunning) {
  bool ran = false;
  {
    MainMessageLoopMultithreadedWin loop;
    loop.PostTask([&] { loop.Quit(); });
    loop.Run();
    // Posted once Run has returned, so only the destructor still meets this task.
    loop.PostTask([&] { ran = true; });
  }
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace client
