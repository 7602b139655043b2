// The engine's lifecycle against the stand-in engine: readiness, reuse, the failure texts, deaths by
// signal, stops, overtaking launches, progress while bars redraw, what the engine is given, and its
// port's claim held for as long as the engine runs.
#include "imagegen/engine/engine_process.h"

#include <signal.h>

#include <chrono>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "imagegen/engine/engine_args.h"
#include "imagegen/fake_sd.h"
#include "platform/port_claim.h"

namespace quillark {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::FakeSdFolder;
using ::testing::HasSubstr;
using testing::process_gone;

// Shortens the waits for the tests: a poll every 50 ms, 3 seconds for one request and 20 seconds
// for the engine to become ready.
ImageEngineTimings fast() {
  ImageEngineTimings t;
  t.poll_pause = 50ms;
  t.request_limit = 3000ms;
  t.ready_limit = 20s;
  return t;
}

// The fields are filled by position. The second and third reappear in the log's first line as
// "master-1-abc · cpu", and model and quantisation together decide whether a running engine is
// reused.
ImageEngineLaunch launch_of(const FakeSdFolder& folder, std::string quant = "Q4_K_M") {
  return {folder.server_path(), "master-1-abc", "cpu", "tiny-sd1", std::move(quant)};
}

// The argument list the launcher builds for a model file, on a port of its choice.
ImageEnginePrepare prepare_with(std::vector<std::string> extra = {}, int* calls = nullptr) {
  // extra is copied into the closure, but calls is a plain pointer, so the counter has to outlive
  // every launch that may run it. Counting happens inside the closure and so shows whether a
  // launch prepared anything at all.
  return [extra, calls]() -> Result<ImageEngineCommand> {
    if (calls) ++*calls;
    // The port is picked when the launch runs the closure, not when the closure is made, so each
    // launch gets a port of its own.
    PortClaim claim = pick_image_engine_port();
    std::vector<std::string> args = {
        "--listen-ip",       "127.0.0.1",         "--listen-port", std::to_string(claim.port()),
        "--diffusion-model", "/models/tiny.gguf", "--steps",       "1"};
    args.insert(args.end(), extra.begin(), extra.end());
    // The port number is already in args as text, so the claim can be moved away now. It travels
    // with the command because the port must stay claimed while the engine runs.
    return ImageEngineCommand{std::move(claim), args};
  };
}

// Collects progress pairs in order of arrival. The sink keeps a pointer to this object, so the
// object must outlive the engine whose output calls it. The lock is there because the sink can run
// while the test's own thread reads seen.
struct Steps {
  std::mutex mu;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> seen;
  ImageProgressSink sink() {
    return [this](std::uint32_t c, std::uint32_t t) {
      std::lock_guard lock(mu);
      seen.emplace_back(c, t);
    };
  }
};

// Whether a claim other than the caller's holds `port` (platform/port_claim.h).
bool claimed_elsewhere(std::uint16_t port) {
  // There are three outcomes: an error, success with an empty optional when somebody else holds
  // the port, and success with a claim. The middle one alone returns true. A claim won here lives
  // in this local variable and ends with the function.
  const Result<std::optional<PortClaim>> claim = claim_port(port);
  EXPECT_TRUE(claim) << claim.error();
  return claim && !*claim;
}

// Polls for up to 400 * 25 ms = 10 seconds, then looks once more so that the result reflects the
// final state.
bool wait_gone(pid_t pid) {
  for (int i = 0; i < 400 && !process_gone(pid); ++i) std::this_thread::sleep_for(25ms);
  return process_gone(pid);
}

TEST(ImageEngine, ReadyThenReusedThenStoppedWithoutAnExitCode) {
  ImageEngineSlots slots;
  FakeSdFolder folder;
  EXPECT_EQ(image_engine_log_lines(slots), std::vector<std::string>{});
  EXPECT_EQ(image_engine_state(slots), ImageEngineStatus{});

  // Counts the runs of the closure. It has to be 1 after the first launch and still 1 after the
  // second, which is how reuse is told from a restart.
  int prepared = 0;
  auto ready = launch_image_engine(slots, launch_of(folder), prepare_with({}, &prepared), {}, fast());
  ASSERT_TRUE(ready) << ready.error();
  EXPECT_TRUE(ready->running);
  EXPECT_TRUE(ready->ready);
  EXPECT_EQ(ready->model, "tiny-sd1");
  EXPECT_EQ(ready->quant, "Q4_K_M");
  EXPECT_GE(ready->port, kImageEngineFirstPort);
  // Comparing the dumped text also fixes the order of the keys, which comparing parsed values
  // would not. The doubled braces are fmt's way of writing one literal brace.
  EXPECT_EQ(
      serialize_image_engine_status(*ready).dump(),
      fmt::format(R"({{"running":true,"ready":true,"model":"tiny-sd1","quant":"Q4_K_M","port":{}}})", ready->port));

  // The same model and quantisation: the running engine, nothing prepared or stopped.
  const auto pid = image_engine_pid(slots);
  ASSERT_TRUE(pid);
  auto again = launch_image_engine(slots, launch_of(folder), prepare_with({}, &prepared), {}, fast());
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, *ready);
  EXPECT_EQ(prepared, 1);
  // An unchanged process id proves that the engine was not quietly replaced by an equal one.
  EXPECT_EQ(image_engine_pid(slots), pid);

  const auto lines = image_engine_log_lines(slots);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "[Quillark] 画图引擎 master-1-abc · cpu");
  // The listen options and "--diffusion-model" are left out of the logged names and "--steps"
  // appears without its value, so neither the address nor the model's path is in this line.
  EXPECT_EQ(lines[1], "[Quillark] 参数：--steps");

  // The port stays claimed while the engine holds it; the stop gives it back.
  EXPECT_TRUE(claimed_elsewhere(ready->port));
  stop_image_engine(slots);
  // Checked as soon as the stop returns: the claim has to be free by then. The end of the process
  // itself is waited for separately on the next line.
  EXPECT_FALSE(claimed_elsewhere(ready->port));
  EXPECT_TRUE(wait_gone(*pid));
  EXPECT_EQ(image_engine_state(slots), ImageEngineStatus{});
  EXPECT_EQ(slots.image_engine_exit_code.get(), std::nullopt);  // a stop records no exit code
  EXPECT_EQ(image_engine_log_lines(slots), lines);              // the log outlives the engine
  stop_image_engine(slots);                                     // an empty slot: nothing happens

  // Readiness requests go to loopback without a user agent.
  for (const json& call : folder.calls()) {
    if (call.contains("path")) {
      EXPECT_FALSE(call.contains("user_agent")) << call.dump();
    }
  }
}

// The model is the same and the quantisation differs, which is enough to rule out reuse. The first
// process must end and the slot must hold another one.
TEST(ImageEngine, AnotherQuantisationStopsTheRunningEngine) {
  ImageEngineSlots slots;
  FakeSdFolder folder;
  ASSERT_TRUE(launch_image_engine(slots, launch_of(folder, "Q4_K_M"), prepare_with(), {}, fast()));
  const auto first = image_engine_pid(slots);
  auto second = launch_image_engine(slots, launch_of(folder, "Q8_0"), prepare_with(), {}, fast());
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->quant, "Q8_0");
  EXPECT_TRUE(wait_gone(*first));
  EXPECT_NE(image_engine_pid(slots), first);
  stop_image_engine(slots);
}

TEST(ImageEngine, FailureTexts) {
  struct Case {
    const char* name;
    json scenario;
    std::string error;  // the whole text, or its start when `prefix`
    bool prefix = false;
  };
  // In the first row the reply has both an error text and the state "empty", and the error text
  // wins. With an empty error the state decides, as in the second row. When the process ends by
  // itself the text quotes the log, its lines joined by newlines with none at the end. The signal
  // row is compared by its start, so what the log quotes there is left open.
  const Case cases[] = {
      {"load error",
       {{"capabilities",
         {{{"body", {{"runtime", {{"error", "bad tensor"}, {"state", "empty"}}}, {"model", {{"path", "/m"}}}}}}}}},
       "画图模型加载失败：bad tensor"},
      {"empty",
       {{"capabilities", {{{"body", {{"runtime", {{"state", "empty"}, {"error", ""}}}}}}}}},
       "画图模型没有加载成功，请查看画图日志"},
      {"exit",
       {{"startup",
         {{{"sleep_ms", 300}}, {{"err", "loading tiny.gguf\nget sd version from file failed\n"}}, {{"exit", 1}}}}},
       "画图引擎退出了。最后的日志：\n[Quillark] 画图引擎 master-1-abc · cpu\n[Quillark] 参数：--steps\n"
       "loading tiny.gguf\nget sd version from file failed"},
      {"signal", {{"startup", {{{"sleep_ms", 300}}, {{"signal", "ABRT"}}}}}, "画图引擎退出了。最后的日志：\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ImageEngineSlots slots;
    // Each row has its own slots and folder, so a launch cannot find an engine or log lines from
    // the row before.
    FakeSdFolder folder(c.scenario);
    auto result = launch_image_engine(slots, launch_of(folder), prepare_with(), {}, fast());
    ASSERT_FALSE(result);
    if (c.prefix) {
      EXPECT_THAT(result.error(), ::testing::StartsWith(c.error));
    } else {
      EXPECT_EQ(result.error(), c.error);
    }
    EXPECT_EQ(image_engine_state(slots), ImageEngineStatus{});
    EXPECT_FALSE(image_engine_pid(slots));
  }
}

TEST(ImageEngine, RepliesThatCountAsReady) {
  // Each reply has status 200 and names neither an error nor the state "empty", the two things
  // that make a launch fail in the test above. A body that is not JSON, or is JSON of another
  // shape, therefore counts as ready.
  const json replies[] = {
      {{"status", 200}, {"body", "not json"}},
      {{"status", 200}, {"body", {{"runtime", {{"state", "loaded"}}}}}},
      {{"status", 200}, {"body", {{"runtime", {{"error", ""}}}}}},
      {{"status", 200}, {"body", json::array()}},
  };
  for (const json& reply : replies) {
    ImageEngineSlots slots;
    // Two refusals first: a 503 while loading is waited out.
    FakeSdFolder folder(
        json{{"capabilities", {{{"status", 503}, {"body", "{}"}}, {{"status", 503}, {"body", "{}"}}, reply}}});
    auto result = launch_image_engine(slots, launch_of(folder), prepare_with(), {}, fast());
    ASSERT_TRUE(result) << reply.dump() << ": " << result.error();
    // One launch gets past both 503 replies, so a refusal leads to another poll after the pause
    // and not to a failure.
    EXPECT_TRUE(result->ready);
    stop_image_engine(slots);
  }
}

TEST(ImageEngine, TimeLimitStopsTheEngine) {
  ImageEngineSlots slots;
  FakeSdFolder folder(json{{"startup", json::array()}});  // never answers
  ImageEngineTimings t = fast();
  // 400 ms takes the place of the usual limit, and one request may use 200 ms of it. The error
  // still speaks of 20 minutes because its wording is fixed and not worked out from this value.
  t.ready_limit = 400ms;
  t.request_limit = 200ms;
  auto result = launch_image_engine(
      slots, launch_of(folder), [&]() -> Result<ImageEngineCommand> { return prepare_with()(); }, {}, t);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "画图引擎 20 分钟还没准备好，已停止");
  // Running out of time has to end the process as well as the wait, or a half-started engine would
  // stay in the slot.
  EXPECT_FALSE(image_engine_pid(slots));
  const auto calls = folder.calls();
  ASSERT_FALSE(calls.empty());
}

TEST(ImageEngine, ASegfaultAfterReadinessLeavesItsExitCode) {
  ImageEngineSlots slots;
  FakeSdFolder folder;
  const auto ready = launch_image_engine(slots, launch_of(folder), prepare_with(), {}, fast());
  ASSERT_TRUE(ready) << ready.error();
  const auto pid = image_engine_pid(slots);
  ASSERT_TRUE(pid);
  // The signal comes from outside the launcher, so for the launcher this is a crash and not a stop
  // it asked for.
  ASSERT_EQ(::kill(*pid, SIGSEGV), 0);
  ImageEngineStatus state = image_engine_state(slots);
  // The end of the process is noticed by asking for the state, so the test keeps asking for up to
  // 10 seconds.
  for (int i = 0; i < 400 && state.running; ++i) {
    std::this_thread::sleep_for(25ms);
    state = image_engine_state(slots);
  }
  EXPECT_EQ(state, ImageEngineStatus{});
  // A death by signal is stored as both a Windows-style code and the signal number. After a
  // requested stop the same slot holds nothing, which is how the two endings are told apart later.
  EXPECT_EQ(slots.image_engine_exit_code.get(), (ExitStatus{0xC0000005u, SIGSEGV}));
  EXPECT_TRUE(process_gone(*pid));
  EXPECT_FALSE(claimed_elsewhere(ready->port));  // an engine found ended gives its port back
}

TEST(ImageEngine, ProgressArrivesWhileBarsRedrawWithCarriageReturnsOnly) {
  ImageEngineSlots slots;
  FakeSdFolder folder(json{{"startup",
                            {{{"out", "|=   | 1/3 - 1.50it/s\r"}},
                             {{"out", "|==  | 2/3 - 1.50it/s\r"}},
                             {{"err", "|==  | 50/100 - 2.0MB/s\r|====| 100/100 - 2.0MB/s\r"}},
                             {{"out", "|=== | 3/3 - 1.50it/s\r"}},
                             {{"sleep_ms", 200}},
                             {{"listen", true}}}}});
  Steps steps;
  auto result = launch_image_engine(slots, launch_of(folder), prepare_with(), steps.sink(), fast());
  ASSERT_TRUE(result) << result.error();
  {
    // The inner block releases the lock before the engine is stopped, since the sink needs the
    // same lock for any late line.
    std::lock_guard lock(steps.mu);
    // The download bars on the error stream add no pairs; the three rated bars arrive in the order
    // they were written.
    EXPECT_EQ(steps.seen, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{1, 3}, {2, 3}, {3, 3}}));
  }
  const auto lines = image_engine_log_lines(slots);
  // The two download bars follow each other, so the 100/100 bar took the place of the 50/100 one
  // and appears once.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "|====| 100/100 - 2.0MB/s"), 1);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "|==  | 50/100 - 2.0MB/s"), 0);
  stop_image_engine(slots);
}

TEST(ImageEngine, ANewerLaunchOvertakesAWaitingOne) {
  ImageEngineSlots slots;
  FakeSdFolder slow(json{{"startup", json::array()}});  // never ready
  FakeSdFolder quick;
  std::promise<void> spawned;
  // A launch blocks until its engine is ready, so the older one needs a thread of its own. If an
  // assertion leaves the test early, the future's destructor waits for that launch before slots
  // and the folders are destroyed.
  auto older = std::async(std::launch::async, [&] {
    return launch_image_engine(slots, launch_of(slow, "Q4_K_M"), prepare_with(), {}, fast());
  });
  // Wait until the older launch holds its engine in the slot.
  for (int i = 0; i < 400 && !image_engine_pid(slots); ++i) std::this_thread::sleep_for(25ms);
  const auto older_pid = image_engine_pid(slots);
  ASSERT_TRUE(older_pid);

  // Another quantisation is asked for, so this launch cannot share the waiting engine and has to
  // replace it.
  auto newer = launch_image_engine(slots, launch_of(quick, "Q8_0"), prepare_with(), {}, fast());
  ASSERT_TRUE(newer) << newer.error();
  const auto result = older.get();
  ASSERT_FALSE(result);
  // The overtaken launch reports that it was cancelled. A plain stop during the wait gives the
  // exit text instead, as the next test shows.
  EXPECT_EQ(result.error(), "已取消");
  EXPECT_TRUE(wait_gone(*older_pid));
  EXPECT_EQ(image_engine_state(slots).quant, "Q8_0");  // the older wait never stopped the newer engine
  stop_image_engine(slots);
}

TEST(ImageEngine, AStopWhileWaitingEndsTheLaunchWithTheExitText) {
  ImageEngineSlots slots;
  // Prints one line and never listens, so the launch is still waiting when the stop comes.
  FakeSdFolder slow(json{{"startup", {{{"out", "loading\n"}}}}});
  auto launch = std::async(std::launch::async,
                           [&] { return launch_image_engine(slots, launch_of(slow), prepare_with(), {}, fast()); });
  for (int i = 0; i < 400 && !image_engine_pid(slots); ++i) std::this_thread::sleep_for(25ms);
  const auto pid = image_engine_pid(slots);
  ASSERT_TRUE(pid);
  // Called from the test's thread while the launch waits on another, so the waiting side has to
  // notice that its engine is gone.
  stop_image_engine(slots);
  const auto result = launch.get();
  ASSERT_FALSE(result);
  // Comparing the start is enough: the stop may come before or after "loading" has reached the
  // log.
  EXPECT_THAT(result.error(), ::testing::StartsWith("画图引擎退出了。最后的日志：\n[Quillark] 画图引擎"));
  EXPECT_TRUE(wait_gone(*pid));
}

TEST(ImageEngine, PrepareAndSpawnFailures) {
  ImageEngineSlots slots;
  FakeSdFolder folder;
  ASSERT_TRUE(launch_image_engine(slots, launch_of(folder, "Q4_K_M"), prepare_with(), {}, fast()));
  const auto pid = image_engine_pid(slots);
  // The old engine is stopped before the files are checked, so a failing check leaves none.
  auto missing = launch_image_engine(
      slots, launch_of(folder, "Q8_0"), []() -> Result<ImageEngineCommand> { return Err("模型还没下载完"); }, {},
      fast());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "模型还没下载完");
  // The running engine is gone although the new one never started. Preparing comes after the old
  // engine has stopped, so a failing check does not bring it back.
  EXPECT_TRUE(wait_gone(*pid));
  EXPECT_FALSE(image_engine_pid(slots));

  ImageEngineLaunch absent = launch_of(folder);
  // Preparing succeeds here, so the failure comes from starting the process and the error has a
  // different opening.
  absent.server_path = (folder.folder() / "engine" / "no-such-server").string();
  auto failed = launch_image_engine(slots, absent, prepare_with(), {}, fast());
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error(), ::testing::StartsWith("画图引擎启动失败：cannot start"));
}

TEST(ImageEngine, ArgumentsReachTheEngineAsGivenAndItListensOnLoopbackOnly) {
  ImageEngineSlots slots;
  FakeSdFolder folder;
  // Spaces, both kinds of quotes and "$(...)" would be split or expanded by a shell. The path
  // arrives unchanged only if the arguments go to the process directly.
  const std::string odd_path = "/models/my \"odd\" model $(touch x) 'q'.gguf";
  std::uint16_t port = 0;
  auto result = launch_image_engine(
      slots, launch_of(folder),
      [&]() -> Result<ImageEngineCommand> {
        PortClaim claim = pick_image_engine_port();
        // Copied out before the claim is moved. The braces below are evaluated from left to right,
        // so asking claim for its port there would read an object that has already been moved
        // from.
        port = claim.port();
        return ImageEngineCommand{
            std::move(claim),
            {"--listen-ip", "127.0.0.1", "--listen-port", std::to_string(port), "--diffusion-model", odd_path}};
      },
      {}, fast());
  ASSERT_TRUE(result) << result.error();
  const auto calls = folder.calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls[0]["argv"],
            json({"--listen-ip", "127.0.0.1", "--listen-port", std::to_string(port), "--diffusion-model", odd_path}));
  // /proc/net/tcp lists the listening socket (state 0A) at 127.0.0.1 (0100007F), nowhere else.
  std::ifstream tcp("/proc/net/tcp");
  std::string line;
  std::vector<std::string> listeners;
  // The table writes ports as four upper-case hex digits: 8790 would be looked up as ":2256".
  const std::string port_hex = fmt::format(":{:04X}", port);
  while (std::getline(tcp, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    // The heading line is read as well, but its fourth field is "st" and so never matches.
    if (state == "0A" && local.ends_with(port_hex)) listeners.push_back(local);
  }
  // One entry and no other: a socket open to all interfaces would be listed as 00000000 with the
  // same port. The address is in the byte order of a little-endian machine, which is why 127 comes
  // last.
  EXPECT_EQ(listeners, std::vector<std::string>{"0100007F" + port_hex});
  stop_image_engine(slots);
}

}  // namespace
}  // namespace quillark
