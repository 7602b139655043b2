// The dispatcher with handlers of test bodies attached to real table names.
#include "commands/dispatch.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/app_state.h"
#include "util/cancel.h"

namespace quillark {
namespace {

using namespace std::chrono_literals;

constexpr auto kLimit = 10s;  // bounds waits that end early in a passing test

// Keeps each emitted event as an object with its name and payload. The mutex is needed because
// handlers of asynchronous commands can emit from another thread while the test reads.
class RecordingHost final : public CommandHost {
 public:
  void emit(std::string_view name, Json payload) override {
    std::lock_guard lock(mutex_);
    events_.push_back({{"event", std::string(name)}, {"payload", std::move(payload)}});
  }
  // Returns a copy made under the lock, so the caller can look through it while further events
  // come in.
  std::vector<Json> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  std::mutex mutex_;
  std::vector<Json> events_;
};

// Collects the replies of several calls in the order they arrive.
class Replies {
 public:
  Responder responder(std::string tag) {
    // The callback keeps a pointer to this object, so the object must outlive every responder made
    // from it. The tag is stored with the reply because arrival order alone does not tell which
    // call was answered.
    return Responder([this, tag = std::move(tag)](Result<Json> reply) {
      std::lock_guard lock(mutex_);
      arrived_.push_back({tag, std::move(reply)});
      changed_.notify_all();
    });
  }
  // Waits for `n` replies; false when they do not come within kLimit.
  bool wait(std::size_t n) {
    std::unique_lock lock(mutex_);
    // The count is checked before sleeping and after each wake-up, so replies that came before the
    // wait are not missed and a spurious wake-up does no harm. `n` is the total since the start,
    // not the number of new replies.
    return changed_.wait_for(lock, kLimit, [&] { return arrived_.size() >= n; });
  }
  std::vector<std::pair<std::string, Result<Json>>> arrived() {
    std::lock_guard lock(mutex_);
    return arrived_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::pair<std::string, Result<Json>>> arrived_;
};

class DispatcherTest : public ::testing::Test {
 protected:
  // Build the dispatcher after attaching; the runtime is declared last so it ends first, waiting for
  // the tasks that use the members above it.
  Dispatcher& dispatcher() {
    // Built on the first call and reused afterwards, so all calls in one test go through the same
    // dispatcher.
    if (!dispatcher_) dispatcher_.emplace(state_, host_, registry_, runtime_);
    return *dispatcher_;
  }

  AppState state_{Settings{}};
  RecordingHost host_;
  CommandRegistry registry_;
  Replies replies_;
  TaskRuntime runtime_;
  std::optional<Dispatcher> dispatcher_;
};

TEST_F(DispatcherTest, NamesOutsideTheTableAreRefusedUnanswered) {
  // The correct name has a handler, so the variants below are refused for their spelling and not
  // for want of one.
  registry_.attach("get_autostart", [](CommandContext&) -> Result<Json> { return true; });
  for (const char* name : {"nope", "Get_autostart", "GET_AUTOSTART", "get_autostart ", " get_autostart",
                           "get-autostart", "getautostart", ""}) {
    // Answering would be an error here: a refused name returns false and leaves the responder
    // unused, so that the caller can still reply in its own way.
    Responder reply([](Result<Json>) { ADD_FAILURE() << "answered"; });
    EXPECT_FALSE(dispatcher().dispatch_command(name, Json::object(), reply)) << '"' << name << '"';
    EXPECT_FALSE(reply.answered());
  }
  EXPECT_EQ(command_not_found("get-autostart"), "Command get-autostart not found");
  // The name is repeated exactly, trailing space included, which explains the two spaces before
  // "not".
  EXPECT_EQ(command_not_found("get_autostart "), "Command get_autostart  not found");
}

TEST_F(DispatcherTest, ATableCommandWithoutAHandlerIsRefusedToo) {
  // One responder serves all the names; it would record a failure if any of these calls answered
  // it.
  Responder reply([](Result<Json>) { ADD_FAILURE() << "answered"; });
  for (const char* name : {"get_autostart", "start_model", "mcp_config", "lora_dir_path", "set_window_theme"}) {
    EXPECT_FALSE(dispatcher().dispatch_command(name, Json::object(), reply)) << name;
  }
  EXPECT_FALSE(reply.answered());
}

TEST_F(DispatcherTest, ASyncCommandRunsOnTheCallingThreadAndAnswersBeforeReturning) {
  std::thread::id ran_on;
  registry_.attach("set_autostart", [&](CommandContext& ctx) -> Result<Json> {
    ran_on = std::this_thread::get_id();
    // Compares addresses: the handler must work on the application's own state and not on a copy
    // of it.
    EXPECT_EQ(&ctx.state, &state_);
    return ctx.args.get<bool>("on");
  });
  ASSERT_TRUE(dispatcher().dispatch_command("set_autostart", {{"on", true}}, replies_.responder("a")));
  // Read without waiting on purpose. If the command were run on a task, the reply could still be
  // missing here and the count would be 0.
  auto arrived = replies_.arrived();
  ASSERT_EQ(arrived.size(), 1u);
  EXPECT_EQ(arrived[0].second, Result<Json>(true));
  EXPECT_EQ(ran_on, std::this_thread::get_id());
}

TEST_F(DispatcherTest, TwoAsyncCallsAnswerInTheOrderTheyFinish) {
  // The first call cannot finish before the answer of the second has arrived: its answer must come
  // second.
  std::atomic<int> started{0};
  registry_.attach("api_models", [&](CommandContext& ctx) -> Result<Json> {
    // Both calls can be in the handler at the same time, hence the atomic counter.
    ++started;
    const std::string& url = ctx.args.get<std::string>("baseUrl");
    // Blocks the slow call until one reply is in, which can only be the fast one. This needs two
    // tasks running side by side; if they ran one after the other, the wait would end after kLimit
    // and the call would answer with the error.
    if (url == "http://slow" && !replies_.wait(1)) return Err("the second call was never answered");
    return Json::array({url});
  });
  EXPECT_TRUE(dispatcher().dispatch_command("api_models", {{"baseUrl", "http://slow"}, {"key", ""}},
                                            replies_.responder("slow")));
  EXPECT_TRUE(dispatcher().dispatch_command("api_models", {{"baseUrl", "http://fast"}, {"key", ""}},
                                            replies_.responder("fast")));
  ASSERT_TRUE(replies_.wait(2));
  auto arrived = replies_.arrived();
  EXPECT_EQ(arrived[0].first, "fast");
  EXPECT_EQ(arrived[0].second, Result<Json>(Json::array({"http://fast"})));
  EXPECT_EQ(arrived[1].first, "slow");
  EXPECT_EQ(arrived[1].second, Result<Json>(Json::array({"http://slow"})));
  EXPECT_EQ(started.load(), 2);
}

TEST_F(DispatcherTest, AnAsyncCallReturnsAtOnceWhileItsTaskRuns) {
  // Serves as a gate: the handler sleeps until the test cancels it.
  Cancellation release;
  registry_.attach("live_stats", [&](CommandContext&) -> Result<Json> {
    // The deadline keeps a failing test from hanging for ever.
    release.wait_until(std::chrono::steady_clock::now() + kLimit);
    return Json::object();
  });
  ASSERT_TRUE(dispatcher().dispatch_command("live_stats", Json::object(), replies_.responder("stats")));
  EXPECT_TRUE(replies_.arrived().empty());  // the task is still waiting
  // Must come after the check above, since opening the gate lets the reply arrive at any moment.
  release.cancel();
  EXPECT_TRUE(replies_.wait(1));
}

TEST_F(DispatcherTest, WhatAHandlerThrowsBecomesTheErrorTextAndServingGoesOn) {
  registry_.attach("get_autostart", [](CommandContext&) -> Result<Json> { throw std::runtime_error("注册表坏了"); });
  // Not derived from `std::exception`, so there is no message to pass on and the reply is the
  // fixed text "unknown error".
  registry_.attach("pick_folder", [](CommandContext&) -> Result<Json> { throw 42; });
  registry_.attach("is_portable", [](CommandContext&) -> Result<Json> { return false; });
  // A handler reading its arguments wrongly is a coding fault; it too becomes an error, not a crash.
  registry_.attach("open_url", [](CommandContext& ctx) -> Result<Json> { return ctx.args.get<bool>("url"); });

  ASSERT_TRUE(dispatcher().dispatch_command("get_autostart", Json::object(), replies_.responder("sync")));
  ASSERT_TRUE(dispatcher().dispatch_command("pick_folder", Json::object(), replies_.responder("async")));
  // One of the two calls is answered from a task, so its reply has to be awaited before the test
  // goes on.
  ASSERT_TRUE(replies_.wait(2));
  ASSERT_TRUE(dispatcher().dispatch_command("open_url", {{"url", "https://x"}}, replies_.responder("misread")));
  ASSERT_TRUE(dispatcher().dispatch_command("is_portable", Json::object(), replies_.responder("after")));

  // Looked up by tag, so the checks do not depend on which reply came first. A missing reply makes
  // `at` throw, which fails the test.
  std::map<std::string, Result<Json>> by_tag;
  for (auto& [tag, reply] : replies_.arrived()) by_tag.emplace(tag, reply);
  EXPECT_EQ(by_tag.at("sync").error(), "注册表坏了");
  EXPECT_EQ(by_tag.at("async").error(), "unknown error");
  EXPECT_EQ(by_tag.at("misread").error(), "argument `url` of command `open_url` read as the wrong type");
  EXPECT_EQ(by_tag.at("after"), Result<Json>(false));
}

TEST_F(DispatcherTest, BadArgumentsAreAnsweredBeforeTheHandlerRuns) {
  // Atomic because the handler of the asynchronous command would count from another thread.
  std::atomic<int> ran{0};
  // clang-format off
  registry_.attach("start_model", [&](CommandContext&) -> Result<Json> { ++ran; return nullptr; });
  registry_.attach("set_autostart", [&](CommandContext&) -> Result<Json> { ++ran; return true; });
  // clang-format on

  // Asynchronous: accepted at once, refused from its task.
  ASSERT_TRUE(dispatcher().dispatch_command("start_model", {{"path", "m"}, {"ctx", -1}}, replies_.responder("start")));
  // Waiting here, before the second call, fixes the order of the replies, so index 0 below is
  // surely the one for start_model.
  ASSERT_TRUE(replies_.wait(1));
  // Synchronous: refused inside the call.
  ASSERT_TRUE(dispatcher().dispatch_command("set_autostart", {{"on", "true"}}, replies_.responder("autostart")));
  auto arrived = replies_.arrived();
  ASSERT_EQ(arrived.size(), 2u);
  EXPECT_EQ(arrived[0].second.error(),
            "invalid args `ctx` for command `start_model`: invalid value: integer `-1`, expected u32");
  EXPECT_EQ(arrived[1].second.error(),
            "invalid args `on` for command `set_autostart`: invalid type: string \"true\", expected a boolean");
  EXPECT_EQ(ran.load(), 0);
}

TEST_F(DispatcherTest, HandlersEmitEventsAndReportRecordFaultsInTheArgumentForm) {
  registry_.attach("save_settings", [](CommandContext& ctx) -> Result<Json> {
    ctx.host.emit("server-note", "[启动器] note");
    // The empty object passes the check of arguments, which looks at its shape alone. Its missing
    // field is found by the handler, which reports it in the next line.
    EXPECT_TRUE(ctx.args.get<Json>("settings").is_object());
    // Adds the usual beginning with argument and command name, so a caller gets one form of
    // message whether the reader or the handler refuses.
    return Err(ctx.invalid_args("settings", "missing field `port`"));
  });
  ASSERT_TRUE(dispatcher().dispatch_command("save_settings", {{"settings", Json::object()}}, replies_.responder("s")));
  EXPECT_EQ(replies_.arrived().at(0).second.error(),
            "invalid args `settings` for command `save_settings`: missing field `port`");
  ASSERT_EQ(host_.events().size(), 1u);
  EXPECT_EQ(host_.events()[0], (Json{{"event", "server-note"}, {"payload", "[启动器] note"}}));
}

TEST(Responder, DeliversOnceAcrossCopiesAndThreads) {
  std::atomic<int> delivered{0};
  Responder reply([&](Result<Json>) { ++delivered; });
  // Copies share one answered state, so a reply through any of them uses up all of them.
  Responder copy = reply;
  std::vector<std::thread> threads;
  // Each thread owns its copy, and the eight race to answer first. The counter shows that exactly
  // one got through.
  for (int i = 0; i < 8; ++i) threads.emplace_back([copy] { copy(Json(1)); });
  for (auto& t : threads) t.join();
  // Comes after all the threads have ended, so it is certainly late; it is dropped without an
  // error.
  reply(Err("late"));
  EXPECT_EQ(delivered.load(), 1);
  EXPECT_TRUE(reply.answered());
}

// GoogleTest runs suites whose names end in DeathTest before the others, which matters because
// death tests are unreliable once other threads are running.
TEST(CommandRegistryDeathTest, AttachingOutsideTheTableOrTwiceAborts) {
  auto handler = [](CommandContext&) -> Result<Json> { return nullptr; };
  // The block runs in a child process, so the abort ends that process and not the test run. The
  // text is matched against what the child writes to stderr.
  EXPECT_DEATH(
      {
        CommandRegistry registry;
        registry.attach("Start_model", handler);
      },
      "command `Start_model` is not in the command table");
  // The first attach has to succeed for the second to be the one that aborts; the expected message
  // tells the two apart from a name outside the table.
  EXPECT_DEATH(
      {
        CommandRegistry registry;
        registry.attach("start_model", handler);
        registry.attach("start_model", handler);
      },
      "command `start_model` already has a handler");
}

}  // namespace
}  // namespace quillark
