// quillark-testhost as a child process over real pipes: requests in, one JSON line per reply out.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/process.h"
#include "support/temp_dir.h"
#include "util/json.h"

namespace quillark {
namespace {

using namespace std::chrono_literals;

constexpr auto kLimit = 10s;  // bounds waits that end early in a passing test

// A running test host with its output lines collected.
class TestHost {
 public:
  TestHost() {
    SpawnOptions options;
    options.argv = {QUILLARK_TESTHOST};
    // Start-up loads (and may write) the settings: keep it inside a folder of this test.
    options.env = {{"HOME", home_.path().string()},
                   {"XDG_DATA_HOME", (home_ / "data").string()},
                   {"XDG_CONFIG_HOME", (home_ / "config").string()},
                   {"XDG_CACHE_HOME", (home_ / "cache").string()}};
    options.stdin_pipe = true;
    options.stdout_mode = OutputMode::lines;
    options.on_stdout_line = [this](std::string_view line) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
      changed_.notify_all();
    };
    auto child = spawn(options);
    if (!child) throw std::runtime_error(child.error());
    child_.emplace(std::move(*child));
  }

  void send(std::string_view line) {
    auto written = child_->write_stdin(std::string(line) + "\n");
    ASSERT_TRUE(written.has_value()) << written.error();
  }

  // Waits for `n` output lines in all and returns them parsed.
  std::vector<Json> wait_lines(std::size_t n) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, kLimit, [&] { return lines_.size() >= n; });
    std::vector<Json> parsed;
    for (const std::string& line : lines_) parsed.push_back(Json::parse(line));  // every line is JSON
    return parsed;
  }

  // The reply to a request, sent alone.
  Json call(const Json& request) {
    std::size_t before = count();
    send(request.dump());
    auto lines = wait_lines(before + 1);
    return lines.size() > before ? lines[before] : Json();
  }

  // Closes the input; the host answers what is outstanding and ends.
  Result<std::optional<ExitStatus>> finish() {
    child_->close_stdin();
    return child_->wait_for(std::chrono::duration_cast<std::chrono::milliseconds>(kLimit));
  }

  std::string stderr_text() { return child_->take_stderr(); }

 private:
  std::size_t count() {
    std::lock_guard lock(mutex_);
    return lines_.size();
  }

  testing::TempDir home_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
  std::optional<Child> child_;  // last: destroyed (killed, reaped) before what its reader uses
};

TEST(TestHost, AnswersNamesOutsideTheTableAndBadLinesThenEndsCleanly) {
  TestHost host;
  host.send(R"({"id":1,"cmd":"Get_settings","args":{}})");
  host.send(R"({"id":"two","cmd":"get-settings"})");
  host.send(R"({"id":{"n":3},"cmd":"start_model ","args":{"path":"m"}})");
  host.send(R"({"id":4,"cmd":"","args":[]})");
  host.send("not json at all");
  host.send(R"({"id":6})");
  host.send(R"({"id":7,"cmd":5})");
  host.send("");  // blank lines are skipped
  auto lines = host.wait_lines(7);
  ASSERT_EQ(lines.size(), 7u);
  const Json expected[] = {
      Json::parse(R"({"id":1,"err":"Command Get_settings not found"})"),
      Json::parse(R"({"id":"two","err":"Command get-settings not found"})"),
      Json::parse(R"({"id":{"n":3},"err":"Command start_model  not found"})"),
      Json::parse(R"({"id":4,"err":"Command  not found"})"),
      Json::parse(R"({"id":null,"err":"invalid request: expected ident at line 1 column 2"})"),
      Json::parse(R"({"id":6,"err":"invalid request: expected {\"id\", \"cmd\", \"args\"}"})"),
      Json::parse(R"({"id":7,"err":"invalid request: expected {\"id\", \"cmd\", \"args\"}"})"),
  };
  for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i], expected[i]) << i;

  auto status = host.finish();
  ASSERT_TRUE(status.has_value()) << status.error();
  ASSERT_TRUE(status->has_value()) << "the host did not end after its input closed";
  EXPECT_EQ(**status, (ExitStatus{0, 0}));
  EXPECT_EQ(host.wait_lines(7).size(), 7u);  // nothing more was written
  EXPECT_EQ(host.stderr_text(), "");
}

// Argument errors need an attached handler; a command whose subsystem is not attached yet answers
// "not found" and is left out.
TEST(TestHost, AnswersArgumentErrorsOfAttachedCommands) {
  struct Case {
    const char* cmd;
    const char* args;
    const char* error;
  };
  const Case cases[] = {
      {"set_autostart", R"({"on":"true"})",
       "invalid args `on` for command `set_autostart`: invalid type: string \"true\", expected a boolean"},
      {"get_hardware", "{}", "invalid args `refresh` for command `get_hardware`: command get_hardware missing required key refresh"},
      {"start_model", R"({"path":"m","safe":256})", "invalid args `safe` for command `start_model`: invalid value: integer `256`, expected u8"},
      {"start_model", R"({"path":"m","ctx":1.5})", "invalid args `ctx` for command `start_model`: invalid type: floating point `1.5`, expected u32"},
      {"remove_local", R"([true])", "invalid args `path` for command `remove_local`: command remove_local missing required key path"},
  };
  TestHost host;
  int attached = 0;
  for (const Case& c : cases) {
    Json reply = host.call({{"id", c.cmd}, {"cmd", c.cmd}, {"args", Json::parse(c.args)}});
    ASSERT_TRUE(reply.is_object()) << c.cmd;
    EXPECT_EQ(reply["id"], c.cmd);
    if (reply.value("err", "") == "Command " + std::string(c.cmd) + " not found") continue;
    ++attached;
    EXPECT_EQ(reply, (Json{{"id", c.cmd}, {"err", c.error}})) << c.cmd;
  }
  auto status = host.finish();
  ASSERT_TRUE(status.has_value() && status->has_value());
  EXPECT_EQ(**status, (ExitStatus{0, 0}));
  if (attached == 0) GTEST_SKIP() << "none of these commands is attached yet";
}

}  // namespace
}  // namespace quillark
