// The shared cancellation: a waiter ends at its deadline, at the cancellation, or when its own
// condition holds after a notify; a cancellation is final.

#include "util/cancel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>

namespace quillark {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(Cancellation, WaitEndsAtTheDeadlineWhenNothingHappens) {
  const CancelFlag flag = make_cancel_flag();
  EXPECT_FALSE(flag->wait_until(Clock::now() + 10ms));
  EXPECT_FALSE(flag->cancelled());
}

TEST(Cancellation, CancelWakesEveryWaiterAndStays) {
  const CancelFlag flag = make_cancel_flag();
  const auto far = Clock::now() + 1h;
  auto first = std::async(std::launch::async, [&] { return flag->wait_until(far); });
  auto second = std::async(std::launch::async, [&] { return flag->wait_until(far, [] { return false; }); });
  flag->cancel();
  EXPECT_TRUE(first.get());
  EXPECT_TRUE(second.get());
  EXPECT_TRUE(flag->cancelled());
  EXPECT_TRUE(flag->wait_until(far));  // already cancelled: no wait
}

TEST(Cancellation, NotifyWakesAWaiterWhoseConditionHolds) {
  const CancelFlag flag = make_cancel_flag();
  std::atomic<bool> done{false};
  auto waiter =
      std::async(std::launch::async, [&] { return flag->wait_until(Clock::now() + 1h, [&] { return done.load(); }); });
  done = true;
  flag->notify();
  EXPECT_TRUE(waiter.get());
  EXPECT_FALSE(flag->cancelled());
}

}  // namespace
}  // namespace quillark
