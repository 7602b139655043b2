#include "util/runtime.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "util/cancel.h"

namespace quillark {
namespace {

using namespace std::chrono_literals;

// A generous bound for waits that end early in a passing test; it only limits how long a broken
// runtime can hang the suite.
constexpr auto kLimit = 10s;

// Waits until `done` holds, or kLimit passes.
template <class Pred>
bool eventually(Pred done) {
  auto deadline = std::chrono::steady_clock::now() + kLimit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Counts down to zero; waiters wake when it gets there.
class Latch {
 public:
  explicit Latch(int n) : count_(n) {}
  void arrive() {
    std::lock_guard lock(mutex_);
    if (--count_ == 0) zero_.notify_all();
  }
  bool wait() {
    std::unique_lock lock(mutex_);
    return zero_.wait_for(lock, kLimit, [&] { return count_ <= 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable zero_;
  int count_;
};

TEST(TaskRuntime, BlockingTasksRunAtTheSameTime) {
  // Each task blocks until all of them have started: this ends only when the pool grew to hold
  // every one at once.
  constexpr int kTasks = 16;
  TaskRuntime runtime;
  Latch started(kTasks);
  Latch finished(kTasks);
  std::atomic<int> met{0};
  for (int i = 0; i < kTasks; ++i) {
    ASSERT_TRUE(runtime.spawn([&] {
      started.arrive();
      if (started.wait()) ++met;
      finished.arrive();
    }));
  }
  ASSERT_TRUE(finished.wait());
  EXPECT_EQ(met.load(), kTasks);
  EXPECT_GE(runtime.thread_count(), static_cast<std::size_t>(kTasks));
}

TEST(TaskRuntime, AnIdleThreadTakesTheNextTask) {
  TaskRuntime runtime({.idle_timeout = 10s});
  std::set<std::thread::id> threads;
  for (int i = 0; i < 4; ++i) {
    Latch done(1);
    runtime.spawn([&] {
      threads.insert(std::this_thread::get_id());
      done.arrive();
    });
    ASSERT_TRUE(done.wait());
    // The next task goes out only once the thread waits for work again: a fixed pause would start a
    // second thread on a loaded machine where the first has not got back yet.
    ASSERT_TRUE(eventually([&] { return runtime.idle_thread_count() == 1; }));
  }
  EXPECT_EQ(threads.size(), 1u);
  EXPECT_EQ(runtime.thread_count(), 1u);
}

TEST(TaskRuntime, IdleThreadsRetireAndThePoolStartsAgainOnDemand) {
  TaskRuntime runtime({.idle_timeout = 20ms});
  Latch done(1);
  runtime.spawn([&] { done.arrive(); });
  ASSERT_TRUE(done.wait());
  EXPECT_TRUE(eventually([&] { return runtime.thread_count() == 0; }));

  Latch again(1);
  runtime.spawn([&] { again.arrive(); });
  EXPECT_TRUE(again.wait());
}

TEST(TaskRuntime, AtTheThreadLimitTasksQueueUntilAThreadIsFree) {
  TaskRuntime runtime({.idle_timeout = 10s, .max_threads = 1});
  Cancellation release;
  std::atomic<bool> second_ran{false};
  Latch done(1);
  runtime.spawn([&] { release.wait_until(std::chrono::steady_clock::now() + kLimit); });
  runtime.spawn([&] {
    second_ran = true;
    done.arrive();
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(second_ran.load());
  EXPECT_EQ(runtime.thread_count(), 1u);
  release.cancel();
  EXPECT_TRUE(done.wait());
}

TEST(TaskRuntime, AnEscapingExceptionLeavesTheProcessAndThePoolAlive) {
  TaskRuntime runtime;
  runtime.spawn([] { throw std::runtime_error("boom"); });
  runtime.spawn([] { throw 42; });
  Latch done(1);
  runtime.spawn([&] { done.arrive(); });
  EXPECT_TRUE(done.wait());
}

TEST(TaskRuntime, DestructorWaitsForEveryAcceptedTask) {
  std::atomic<int> ran{0};
  {
    TaskRuntime runtime({.idle_timeout = 10s, .max_threads = 2});
    for (int i = 0; i < 6; ++i) {
      runtime.spawn([&] {
        std::this_thread::sleep_for(5ms);
        ++ran;
      });
    }
  }
  EXPECT_EQ(ran.load(), 6);
}

TEST(TaskRuntime, MoveOnlyTasksAreAccepted) {
  TaskRuntime runtime;
  auto owned = std::make_unique<int>(7);
  std::atomic<int> seen{0};
  Latch done(1);
  runtime.spawn([owned = std::move(owned), &seen, &done] {
    seen = *owned;
    done.arrive();
  });
  ASSERT_TRUE(done.wait());
  EXPECT_EQ(seen.load(), 7);
}

TEST(TaskRuntime, TheProcessWideRuntimeIsOneAndRuns) {
  EXPECT_EQ(&task_runtime(), &task_runtime());
  Latch done(1);
  task_runtime().spawn([&] { done.arrive(); });
  EXPECT_TRUE(done.wait());
}

TEST(CaptureErrors, ExceptionsBecomeTheErrorText) {
  auto value = capture_errors([]() -> Result<int> { return 5; });
  EXPECT_EQ(value, Result<int>(5));

  auto error = capture_errors([]() -> Result<int> { return Err("已取消"); });
  EXPECT_EQ(error.error(), "已取消");

  auto thrown = capture_errors([]() -> Result<int> { throw std::runtime_error("disk gone"); });
  EXPECT_EQ(thrown.error(), "disk gone");

  auto odd = capture_errors([]() -> Result<std::string> { throw 3; });
  EXPECT_EQ(odd.error(), "unknown error");
}

}  // namespace
}  // namespace quillark
