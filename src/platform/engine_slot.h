// EngineSlot<Record>: the one running engine process of a kind (llama-server, sd-server), its launches
// and its spawn generations.
//
// The record (any type with a `Child child` and a `std::uint64_t generation`) sits behind the slot's own
// lock. Every launch takes a number (`begin_launch`); a launch whose number is no longer the newest is
// overtaken and must start nothing more. Every spawn takes a generation (`next_generation`), kept in the
// record and in the engine's log, so waits, watchers and output readers follow only their own engine.
//
// `store` puts a started engine in the slot in one section under the lock: the engine the slot held is
// ended first, and an engine whose launch was overtaken meanwhile is ended instead of stored, so a stop
// can never miss a started engine and an old launch never replaces a newer one. Every end is bounded:
// SIGKILL to the engine's group, a wait of at most `wait`, then a background reaper (`end_engine`), so
// a stop on the main thread never freezes it. The lock is held across that bounded wait only.
//
// Safe from any thread. Callbacks given to `with` must not take another slot's lock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>

#include "platform/process.h"
#include "util/guarded.h"

namespace quillark {

// Ends a child taken out of its slot: SIGKILL to its group, a wait of at most `wait`, then it is left
// to the background reaper (detached, so its output readers still deliver its last lines).
void end_engine(Child& child, std::chrono::milliseconds wait);

template <class Record>
class EngineSlot : public Guarded<std::optional<Record>> {
 public:
  // The newest launch; a launch whose number is no longer the newest is overtaken.
  std::atomic<std::uint64_t> launches{0};
  // The last spawn generation handed out.
  std::atomic<std::uint64_t> spawns{0};

  // A new launch's number; every launch before it is overtaken from now on.
  std::uint64_t begin_launch() { return ++launches; }
  // True once a newer launch than `launch` has begun (0: a launch that is never overtaken).
  bool overtaken(std::uint64_t launch) const { return launch != 0 && launches.load() != launch; }
  // A new spawn generation.
  std::uint64_t next_generation() { return ++spawns; }

  // Under the lock: unless `launch` is overtaken, ends the held engine, then `start()` makes the record
  // that is stored. False when overtaken (nothing started) or when `start` answered none. `start` runs
  // under the lock and must not take another slot's lock.
  bool store(std::uint64_t launch, std::chrono::milliseconds wait,
             const std::function<std::optional<Record>()>& start) {
    return this->with([&](std::optional<Record>& held) {
      if (overtaken(launch)) return false;
      end_held(held, wait);
      std::optional<Record> record = start();
      if (!record) return false;
      held = std::move(record);
      return true;
    });
  }

  // `store` for an engine already started: an overtaken launch's engine is ended instead of stored.
  bool store(std::uint64_t launch, std::chrono::milliseconds wait, Record record) {
    const bool stored = store(launch, wait, [&]() -> std::optional<Record> { return std::move(record); });
    if (!stored && record.child.pid() > 0) end_engine(record.child, wait);
    return stored;
  }

  // Empties the slot and ends the engine it held (see `end_engine`).
  void stop(std::chrono::milliseconds wait) {
    this->with([&](std::optional<Record>& held) { end_held(held, wait); });
  }

  // Empties the slot and ends its engine only while it holds `generation`'s engine.
  void stop_generation(std::uint64_t generation, std::chrono::milliseconds wait) {
    this->with([&](std::optional<Record>& held) {
      if (held && held->generation == generation) end_held(held, wait);
    });
  }

  // True while the slot holds an engine.
  bool holds() const {
    return this->with([](const std::optional<Record>& held) { return held.has_value(); });
  }

 private:
  static void end_held(std::optional<Record>& held, std::chrono::milliseconds wait) {
    if (!held) return;
    Record record = std::move(*held);
    held.reset();
    end_engine(record.child, wait);
  }
};

}  // namespace quillark
