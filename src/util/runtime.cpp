#include "util/runtime.h"

#include <deque>
#include <system_error>
#include <thread>

namespace quillark {

// The shared part of a runtime. Each thread holds it through a shared pointer, so the last thread to
// leave may outlive the TaskRuntime object itself without touching freed memory.
struct TaskRuntime::Pool {
  explicit Pool(RuntimeOptions o) : options(o) {}

  const RuntimeOptions options;
  mutable std::mutex mutex;
  std::condition_variable work_ready;  // a task was queued, or the runtime is stopping
  std::condition_variable all_gone;    // the last thread left
  std::deque<std::function<void()>> queue;
  std::size_t threads = 0;  // alive
  std::size_t idle = 0;     // waiting for work
  bool stopping = false;
};

namespace {

void run_swallowing(std::function<void()>& task) {
  try {
    task();
  } catch (...) {
    // A task that answers someone reports its failure itself (capture_errors); here nothing is left
    // to tell, and an exception must never end the process.
  }
}

}  // namespace

void TaskRuntime::worker(std::shared_ptr<Pool> pool) {
  std::unique_lock lock(pool->mutex);
  for (;;) {
    if (pool->queue.empty()) {
      if (pool->stopping) break;
      ++pool->idle;
      bool woke = pool->work_ready.wait_for(lock, pool->options.idle_timeout,
                                            [&] { return !pool->queue.empty() || pool->stopping; });
      --pool->idle;
      if (!woke) break;  // idle for the whole timeout: retire
      continue;
    }
    std::function<void()> task = std::move(pool->queue.front());
    pool->queue.pop_front();
    lock.unlock();
    run_swallowing(task);
    task = nullptr;  // the task's captures are released outside the lock
    lock.lock();
  }
  --pool->threads;
  if (pool->threads == 0) pool->all_gone.notify_all();
}

TaskRuntime::TaskRuntime(RuntimeOptions options) : pool_(std::make_shared<Pool>(options)) {}

TaskRuntime::~TaskRuntime() {
  std::unique_lock lock(pool_->mutex);
  pool_->stopping = true;
  pool_->work_ready.notify_all();
  pool_->all_gone.wait(lock, [&] { return pool_->threads == 0; });
}

bool TaskRuntime::spawn_function(std::function<void()> task) {
  std::lock_guard lock(pool_->mutex);
  // Every queued task needs an idle thread of its own, or a new one: a task that blocks must never
  // keep a later one waiting.
  bool need_thread = pool_->queue.size() + 1 > pool_->idle && pool_->threads < pool_->options.max_threads;
  if (need_thread) {
    try {
      std::thread(worker, pool_).detach();
      ++pool_->threads;
    } catch (const std::system_error&) {
      if (pool_->threads == 0) return false;  // nobody would ever run it
      // Otherwise a busy thread takes it when it is free.
    }
  }
  pool_->queue.push_back(std::move(task));
  pool_->work_ready.notify_one();
  return true;
}

std::size_t TaskRuntime::thread_count() const {
  std::lock_guard lock(pool_->mutex);
  return pool_->threads;
}

std::size_t TaskRuntime::idle_thread_count() const {
  std::lock_guard lock(pool_->mutex);
  return pool_->idle;
}

TaskRuntime& task_runtime() {
  // Deliberately leaked: pool threads may run until the process's _exit.
  static TaskRuntime* const runtime = new TaskRuntime();
  return *runtime;
}

void run_all(std::vector<std::function<void()>> tasks, TaskRuntime& runtime) {
  struct Join {
    std::mutex mutex;
    std::condition_variable done;
    std::size_t left = 0;
  };
  auto join = std::make_shared<Join>();
  join->left = tasks.size();
  auto finish = [join] {
    std::lock_guard lock(join->mutex);
    if (--join->left == 0) join->done.notify_all();
  };
  for (auto& task : tasks) {
    auto run = [task = std::move(task), finish]() mutable {
      run_swallowing(task);
      finish();
    };
    if (!runtime.spawn(run)) run();
  }
  std::unique_lock lock(join->mutex);
  join->done.wait(lock, [&] { return join->left == 0; });
}

}  // namespace quillark
