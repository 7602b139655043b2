// The task runtime: detached tasks on a pool that grows on demand, and the guard that turns every
// exception of a task into an error text.
//
// A `TaskRuntime` runs each spawned task once on one of its threads. When every thread is busy it
// starts another, so a task may block (a libcurl transfer, a process wait, a dialog) without holding
// up the others; a thread that finds no work for `idle_timeout` ends. Nothing waits for a spawned task
// and nothing cancels it: a task that must stop early watches a `CancelFlag` it was given (cancel.h).
//
// `task_runtime()` is the process-wide runtime, started on first use and never destroyed. Its threads
// may still run when the program ends, so every executable ends with `_exit` after its exit steps:
// static destructors never run under a pool thread that still uses what they tear down. A runtime of
// one's own (tests) waits in its destructor for every task it accepted, queued ones included.
//
// All members are safe to call from any thread, a task of the same runtime included (except the
// destructor). `spawn` never blocks on running tasks and never throws.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>
#include <vector>

#include "util/result.h"

namespace quillark {

// Durations and limits of a runtime.
struct RuntimeOptions {
  // How long a thread waits for work before it ends.
  std::chrono::milliseconds idle_timeout{10'000};
  // Upper bound on threads; beyond it tasks queue until a thread is free. It exists only so that a
  // flood of calls cannot exhaust the process; ordinary use never reaches it.
  std::size_t max_threads = 512;
};

class TaskRuntime {
 public:
  explicit TaskRuntime(RuntimeOptions options = {});
  // Waits until every accepted task has ended and every thread has left.
  ~TaskRuntime();
  TaskRuntime(const TaskRuntime&) = delete;
  TaskRuntime& operator=(const TaskRuntime&) = delete;

  // Runs `task` once on a pool thread, detached. An exception escaping the task is swallowed so the
  // process lives; tasks that answer someone wrap their body in `capture_errors`. Returns false only
  // when no thread exists and none can be started: the task is then dropped without running.
  template <class Fn>
  bool spawn(Fn&& task) {
    // Held through a shared pointer so move-only callables (a lambda owning a unique_ptr) fit the
    // copyable queue entry.
    auto holder = std::make_shared<std::decay_t<Fn>>(std::forward<Fn>(task));
    return spawn_function([holder] { (*holder)(); });
  }

  // Threads alive now (busy or idle).
  std::size_t thread_count() const;
  // Threads waiting for work now.
  std::size_t idle_thread_count() const;

 private:
  struct Pool;
  bool spawn_function(std::function<void()> task);
  static void worker(std::shared_ptr<Pool> pool);

  std::shared_ptr<Pool> pool_;
};

// The process-wide runtime; the first call starts it. Never destroyed (see the header comment).
TaskRuntime& task_runtime();

// Runs every task at the same time on `runtime` and returns when all have ended (a task the runtime
// cannot take runs on the calling thread). The tasks must not throw; they report through what they
// capture. For the fan-outs of one command (probes, pings), whose caller blocks until all answered.
void run_all(std::vector<std::function<void()>> tasks, TaskRuntime& runtime = task_runtime());

// Runs `fn` (returning a Result) and turns any exception it throws into the Result's error: the text of
// std::exception::what(), or "unknown error" for anything else thrown. Lets nothing escape but a
// failure to allocate the error text itself.
template <class Fn>
auto capture_errors(Fn&& fn) -> std::invoke_result_t<Fn> {
  using R = std::invoke_result_t<Fn>;
  static_assert(std::is_same_v<typename R::error_type, std::string>, "capture_errors needs a Result<T>");
  try {
    return std::forward<Fn>(fn)();
  } catch (const std::exception& e) {
    return Err(e.what());
  } catch (...) {
    return Err("unknown error");
  }
}

}  // namespace quillark
