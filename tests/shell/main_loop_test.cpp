// run_on_main: work from other threads runs on the thread that iterates the default context, in
// order, and never on the posting thread, even while no loop is running (before the loop starts and
// during the exit steps, when the shell's events and replies still arrive from pool threads).
#include "platform/shell/main_loop.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace quillark {
namespace {

void drain_main_context() {
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

TEST(RunOnMain, WorkFromAnotherThreadWaitsForTheLoopAndRunsThereInOrder) {
  const std::thread::id main_id = std::this_thread::get_id();
  std::vector<int> order;
  std::vector<std::thread::id> ran_on;
  std::thread worker([&] {
    // No loop runs now: the work must be queued, not run here.
    for (int i = 0; i < 200; ++i) {
      run_on_main([&, i] {
        order.push_back(i);
        ran_on.push_back(std::this_thread::get_id());
      });
    }
  });
  worker.join();
  EXPECT_TRUE(order.empty()) << "ran on the posting thread while the loop was not running";

  drain_main_context();
  ASSERT_EQ(order.size(), 200u);
  for (int i = 0; i < 200; ++i) {
    EXPECT_EQ(order[i], i);
    EXPECT_EQ(ran_on[i], main_id);
  }
}

TEST(RunOnMain, RunsAtOnceOnTheThreadThatOwnsTheLoop) {
  ASSERT_TRUE(g_main_context_acquire(g_main_context_default()));
  bool ran = false;
  run_on_main([&] { ran = true; });
  EXPECT_TRUE(ran);
  g_main_context_release(g_main_context_default());
  drain_main_context();
}

}  // namespace
}  // namespace quillark
