// One cancellation, shared by a task and whoever may stop it: downloads, relayed chat streams, HTTP
// transfers and MCP event-stream readers all take a `CancelFlag`.
//
// `cancel()` is final and wakes every thread waiting in `wait_until`, so a task pausing between steps
// (a retry back-off, a progress tick) ends its pause at once rather than polling. `notify()` wakes the
// waiters without cancelling, for a task whose wait also ends on a condition of its own (its workers
// finished): the waiter re-checks its predicate. Thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace quillark {

class Cancellation {
 public:
  void cancel() {
    {
      std::lock_guard lock(mu_);
      cancelled_.store(true, std::memory_order_relaxed);
    }
    cv_.notify_all();
  }

  bool cancelled() const { return cancelled_.load(std::memory_order_relaxed); }

  // Wakes the waiters so they re-check their predicates; cancels nothing.
  void notify() const {
    { std::lock_guard lock(mu_); }
    cv_.notify_all();
  }

  // Waits until `deadline`, until cancelled, or until `done()` is true after a `notify()`. True when
  // it returned because of the cancellation or `done()`, false at the deadline.
  template <typename Clock, typename Duration, typename Done>
  bool wait_until(std::chrono::time_point<Clock, Duration> deadline, Done done) const {
    std::unique_lock lock(mu_);
    return cv_.wait_until(lock, deadline, [&] { return cancelled() || done(); });
  }

  template <typename Clock, typename Duration>
  bool wait_until(std::chrono::time_point<Clock, Duration> deadline) const {
    return wait_until(deadline, [] { return false; });
  }

 private:
  std::atomic<bool> cancelled_{false};
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
};

using CancelFlag = std::shared_ptr<Cancellation>;

inline CancelFlag make_cancel_flag() { return std::make_shared<Cancellation>(); }

}  // namespace quillark
