// The shared engine slot with real children: store, replacement, an overtaken launch, stops that leave
// nothing running.
#include "platform/engine_slot.h"

#include <signal.h>

#include <gtest/gtest.h>

#include <thread>

namespace quillark {
namespace {

using namespace std::chrono_literals;

struct Engine {
  Child child;
  std::uint64_t generation = 0;
};

constexpr std::chrono::milliseconds kWait = 2s;

// A child that runs until it is killed: it and its group-mate (a grandchild) both sleep.
Child sleeper() {
  SpawnOptions options;
  options.argv = {"/bin/sh", "-c", "sleep 300 & exec sleep 300"};
  options.stdout_mode = OutputMode::discard;
  options.stderr_mode = OutputMode::discard;
  Result<Child> child = spawn(options);
  EXPECT_TRUE(child) << child.error();
  return child ? std::move(*child) : Child();
}

// True once no process of the group `pgid` is left (the reaper may take a moment after a detach).
bool group_gone(pid_t pgid) {
  for (int i = 0; i < 400; ++i) {
    if (::kill(-pgid, 0) != 0 && errno == ESRCH) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

Engine engine_of(EngineSlot<Engine>& slot) { return Engine{sleeper(), slot.next_generation()}; }

TEST(EngineSlot, StoreReplaceAndStopLeaveNothingRunning) {
  EngineSlot<Engine> slot;
  const std::uint64_t first_launch = slot.begin_launch();
  Engine first = engine_of(slot);
  const pid_t first_pid = first.child.pid();
  ASSERT_TRUE(slot.store(first_launch, kWait, std::move(first)));
  EXPECT_TRUE(slot.holds());

  // A newer launch replaces it: the old engine's whole group ends.
  const std::uint64_t second_launch = slot.begin_launch();
  Engine second = engine_of(slot);
  const pid_t second_pid = second.child.pid();
  const std::uint64_t second_generation = second.generation;
  ASSERT_TRUE(slot.store(second_launch, kWait, std::move(second)));
  EXPECT_TRUE(group_gone(first_pid));
  EXPECT_EQ(::kill(-second_pid, 0), 0);

  // Stopping another generation leaves it; stopping its own ends it.
  slot.stop_generation(second_generation + 1, kWait);
  EXPECT_TRUE(slot.holds());
  slot.stop_generation(second_generation, kWait);
  EXPECT_FALSE(slot.holds());
  EXPECT_TRUE(group_gone(second_pid));

  slot.stop(kWait);  // an empty slot: nothing happens
  EXPECT_FALSE(slot.holds());
}

TEST(EngineSlot, AnOvertakenLaunchEndsItsEngineInsteadOfStoringIt) {
  EngineSlot<Engine> slot;
  const std::uint64_t old_launch = slot.begin_launch();
  const std::uint64_t new_launch = slot.begin_launch();
  EXPECT_TRUE(slot.overtaken(old_launch));
  EXPECT_FALSE(slot.overtaken(new_launch));
  EXPECT_FALSE(slot.overtaken(0));

  ASSERT_TRUE(slot.store(new_launch, kWait, engine_of(slot)));
  const pid_t kept = slot.with([](std::optional<Engine>& held) { return held->child.pid(); });

  Engine late = engine_of(slot);
  const pid_t late_pid = late.child.pid();
  EXPECT_FALSE(slot.store(old_launch, kWait, std::move(late)));
  EXPECT_TRUE(group_gone(late_pid));
  EXPECT_EQ(slot.with([](std::optional<Engine>& held) { return held->child.pid(); }), kept);

  // The start callback never runs for an overtaken launch; an empty answer stores nothing.
  bool started = false;
  EXPECT_FALSE(slot.store(old_launch, kWait, [&]() -> std::optional<Engine> {
    started = true;
    return std::nullopt;
  }));
  EXPECT_FALSE(started);
  EXPECT_FALSE(slot.store(new_launch, kWait, [&]() -> std::optional<Engine> { return std::nullopt; }));
  EXPECT_FALSE(slot.holds());  // the held engine was ended before the failed start
  EXPECT_TRUE(group_gone(kept));
}

}  // namespace
}  // namespace quillark
