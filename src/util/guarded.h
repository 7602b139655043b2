// Guarded<T>: a value behind its own mutex.
//
// The only way to reach the value is under the lock, for as long as a callback runs, so a member of
// AppState can never be read half-changed. Callbacks stay short: copy out, change, return. Never call
// into another Guarded from inside a callback (two locks at once invite deadlock).
#pragma once

#include <mutex>
#include <utility>

namespace quillark {

template <class T>
class Guarded {
 public:
  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  // Runs fn(T&) under the lock and returns what it returns.
  template <class Fn>
  decltype(auto) with(Fn&& fn) {
    std::lock_guard lock(mutex_);
    return std::forward<Fn>(fn)(value_);
  }
  template <class Fn>
  decltype(auto) with(Fn&& fn) const {
    std::lock_guard lock(mutex_);
    return std::forward<Fn>(fn)(value_);
  }

  // A copy taken under the lock.
  T get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }

  void set(T value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
  }

 private:
  mutable std::mutex mutex_;
  T value_{};
};

}  // namespace quillark
