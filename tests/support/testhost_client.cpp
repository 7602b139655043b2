/*
 * Runs the test host as a child process and talks to it in lines. `send` writes to its input,
 * while a callback collects its output in `lines_` under the mutex and wakes `wait_lines`. Lines
 * are kept, never consumed, so waits count from the host's start.
 */
#include "support/testhost_client.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace quillark::testing {

const char* testhost_program() { return QUILLARK_TESTHOST; }

TestHostClient::TestHostClient(TestHostOptions options) : limit_(options.limit) {
  if (options.root.empty()) {
    private_root_.emplace();
    root_ = private_root_->path();
  } else {
    root_ = options.root;
  }
  SpawnOptions spawn_options;
  spawn_options.argv = {testhost_program()};
  const std::pair<const char*, const char*> homes[] = {
      {"HOME", "home"}, {"XDG_DATA_HOME", "data"}, {"XDG_CONFIG_HOME", "config"}, {"XDG_CACHE_HOME", "cache"}};
  for (const auto& [name, folder] : homes) {
    bool replaced = false;
    // A default is left out when the caller names the variable, so none of the four is passed
    // twice.
    for (const auto& given : options.env) replaced = replaced || given.first == name;
    if (!replaced) spawn_options.env.emplace_back(name, (root_ / folder).string());
  }
  spawn_options.env.insert(spawn_options.env.end(), options.env.begin(), options.env.end());
  spawn_options.stdin_pipe = true;
  spawn_options.stdout_mode = OutputMode::lines;
  spawn_options.on_stdout_line = [this](std::string_view line) {
    std::lock_guard lock(mutex_);
    lines_.emplace_back(line);
    changed_.notify_all();
  };
  auto child = spawn(spawn_options);
  if (!child) throw std::runtime_error(child.error());
  child_.emplace(std::move(*child));
}

void TestHostClient::send(std::string_view line) {
  auto written = child_->write_stdin(std::string(line) + "\n");
  EXPECT_TRUE(written.has_value()) << written.error();
}

std::vector<Json> TestHostClient::wait_lines(std::size_t n) {
  std::unique_lock lock(mutex_);
  // The result is not checked: at the limit the lines that did arrive are returned, so callers
  // must look at the size. With n = 0 it does not wait.
  changed_.wait_for(lock, limit_, [&] { return lines_.size() >= n; });
  std::vector<Json> parsed;
  for (const std::string& line : lines_) parsed.push_back(Json::parse(line));
  return parsed;
}

Json TestHostClient::call(const Json& line) {
  // Counted before sending, or a quick reply could already be included and the wait would be for
  // one line too many.
  const std::size_t before = count();
  send(line.dump());
  auto lines = wait_lines(before + 1);
  return lines.size() > before ? lines[before] : Json();
}

Result<std::optional<ExitStatus>> TestHostClient::finish() {
  // The order matters: the closed input lets the host end, and its last lines may still be in the
  // pipe after it exits.
  child_->close_stdin();
  auto status = child_->wait_for(limit_);
  child_->wait_output(limit_);
  return status;
}

std::string TestHostClient::stderr_text() { return child_->take_stderr(); }

void TestHostClient::kill() {
  EXPECT_TRUE(child_->kill());
  EXPECT_TRUE(child_->wait_for(limit_));
}

std::size_t TestHostClient::count() {
  std::lock_guard lock(mutex_);
  return lines_.size();
}

HostReplies call_testhost(const std::vector<Json>& requests, const TestHostOptions& options) {
  TestHostClient host(options);
  for (std::size_t i = 0; i < requests.size(); ++i) {
    Json line = requests[i];
    line["id"] = i;
    host.send(line.dump());
  }
  auto status = host.finish();
  EXPECT_TRUE(status && *status && (*status)->success()) << host.stderr_text();
  HostReplies out;
  out.replies.resize(requests.size());
  // `finish` has already waited for the output, so this just takes what was collected. Replies may
  // come in any order, since each is placed by its "id"; an index out of range throws.
  for (Json& line : host.wait_lines(0)) {
    if (line.contains("event")) out.events.push_back(line);
    if (line.contains("id") && line["id"].is_number()) out.replies.at(line["id"].get<std::size_t>()) = line;
  }
  return out;
}

Json request(std::string_view cmd, Json args) {
  Json r = Json::object();
  r["cmd"] = cmd;
  r["args"] = std::move(args);
  return r;
}

}  // namespace quillark::testing
