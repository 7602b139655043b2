// Drives the test host (quillark-testhost) over real pipes, as the page drives it: request lines
// {"id", "cmd", "args"} in; one JSON line per reply ({"id", "ok"} or {"id", "err"}) or event
// ({"event", "payload"}) out.
//
// The host's start-up loads and writes real settings and may create a models folder, so every host
// runs with HOME, XDG_DATA_HOME, XDG_CONFIG_HOME and XDG_CACHE_HOME at "home", "data", "config" and
// "cache" under one root folder: the caller's `root`, or else a private temporary folder removed with
// the host. A variable the caller lists in `env` replaces the one of the same name.
//
// A host that cannot be started throws std::runtime_error; a failed write or a host that does not end
// cleanly is a GoogleTest failure. Every wait is bounded by `limit`. One test thread drives a host.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/process.h"
#include "support/temp_dir.h"
#include "util/json.h"
#include "util/result.h"

namespace quillark::testing {

// The built test host.
const char* testhost_program();

struct TestHostOptions {
  // Holds the host's "home", "data", "config" and "cache"; empty: a private temporary folder.
  std::filesystem::path root;
  // More variables for the host, or replacements of the four above.
  std::vector<std::pair<std::string, std::string>> env;
  // Bounds every wait; the waits of a passing test end early.
  std::chrono::milliseconds limit = std::chrono::seconds(60);
};

// A running test host with its output lines collected.
class TestHostClient {
 public:
  explicit TestHostClient(TestHostOptions options = {});
  TestHostClient(const TestHostClient&) = delete;
  TestHostClient& operator=(const TestHostClient&) = delete;

  // The folder holding the host's home and XDG folders.
  const std::filesystem::path& root() const { return root_; }

  // Writes `line` and a "\n".
  void send(std::string_view line);
  // Waits for `n` output lines in all and returns every line so far, parsed (each must be JSON).
  std::vector<Json> wait_lines(std::size_t n);
  // The next output line after sending `line` alone; null when none came.
  Json call(const Json& line);
  // Closes the input: the host answers what is outstanding and ends. Gives its status (nullopt while
  // it still runs at the limit) once its output has ended too.
  Result<std::optional<ExitStatus>> finish();
  std::string stderr_text();
  // The host's process id.
  pid_t pid() const { return child_ ? child_->pid() : -1; }
  // Ends the host at once with SIGKILL, as a crash or a power cut would, and reaps it.
  void kill();

 private:
  std::size_t count();

  std::chrono::milliseconds limit_;
  std::optional<TempDir> private_root_;
  std::filesystem::path root_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
  std::optional<Child> child_;  // last: destroyed (killed, reaped) before what its reader uses
};

// What one host answered.
struct HostReplies {
  std::vector<Json> replies;  // replies[i] answers requests[i]; null where no reply came
  std::vector<Json> events;   // in the order they came
};

// Runs one host for `requests`: each is sent with its index as "id", the input is closed, and the host
// must end with status 0.
HostReplies call_testhost(const std::vector<Json>& requests, const TestHostOptions& options = {});

// {"cmd": cmd, "args": args}
Json request(std::string_view cmd, Json args = Json::object());

}  // namespace quillark::testing
