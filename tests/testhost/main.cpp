// quillark-testhost: the program's commands and events as JSON lines on standard input and output,
// so tests can call every command as the page does, without a window.
//
// In, one request per line:   {"id": <any>, "cmd": "<name>", "args": {...}}   ("args" may be left out)
// Out, one line per reply:    {"id": <id>, "ok": <result>}  or  {"id": <id>, "err": "<text>"}
//      and per event:         {"event": "<name>", "payload": <value>}
// A line that is no such request is answered {"id": null, "err": "invalid request: ..."} (its id when
// it has one). Synchronous commands run on the main thread, which reads the input, as in the window;
// asynchronous ones answer from their tasks in the order they end. At the end of the input the host
// waits for every outstanding reply, runs the exit steps as the window does after its loop, then ends
// with _exit (see util/runtime.h). It never opens a socket.
//
// Tests point the outside addresses at local servers through the environment (the program itself has
// no such switch): QUILLARK_TEST_HUB, QUILLARK_TEST_HUB_SHORT_HOST, QUILLARK_TEST_HUB_MIRROR and
// QUILLARK_TEST_MODELSCOPE replace the hub's fixed origins, QUILLARK_TEST_GITHUB_API the GitHub API;
// QUILLARK_TEST_COMPUTER_QUICK shortens the waits of the computer actions.
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>

#include "commands/dispatch.h"
#include "app/app.h"
#include "mcp/mcp_commands.h"
#include "platform/process.h"
#include "util/json.h"
#include "util/json_reader.h"
#include "util/runtime.h"

namespace quillark {
namespace {

// Writes whole lines to standard output under one lock, flushed at once.
class LineHost final : public CommandHost {
 public:
  void emit(std::string_view name, Json payload) override {
    Json line = Json::object();
    line["event"] = std::string(name);
    line["payload"] = std::move(payload);
    write(line);
  }

  void reply(const Json& id, Result<Json> result) {
    Json line = Json::object();
    line["id"] = id;
    if (result) {
      line["ok"] = std::move(*result);
    } else {
      line["err"] = std::move(result.error());
    }
    write(line);
  }

 private:
  void write(const Json& line) {
    // The program's own writer: bytes that are not UTF-8 go out as U+FFFD.
    std::string text = write_json_compact(line);
    text += '\n';
    std::lock_guard lock(mutex_);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
  }

  std::mutex mutex_;
};

// Replies not yet written, so the end of the input waits for them.
class Outstanding {
 public:
  void add() {
    std::lock_guard lock(mutex_);
    ++count_;
  }
  void done() {
    std::lock_guard lock(mutex_);
    if (--count_ == 0) drained_.notify_all();
  }
  void wait_all() {
    std::unique_lock lock(mutex_);
    drained_.wait(lock, [&] { return count_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable drained_;
  long count_ = 0;
};

// The build's outside addresses with those the environment names in their place.
OutsideAddresses outside_addresses_from_env() {
  OutsideAddresses outside;
  auto take = [](const char* name, std::string& slot) {
    if (const char* value = std::getenv(name)) slot = value;
  };
  take("QUILLARK_TEST_HUB", outside.hub.hub);
  take("QUILLARK_TEST_HUB_SHORT_HOST", outside.hub.hub_short_host);
  take("QUILLARK_TEST_HUB_MIRROR", outside.hub.mirror);
  take("QUILLARK_TEST_MODELSCOPE", outside.hub.modelscope);
  take("QUILLARK_TEST_GITHUB_API", outside.github_api);
  if (std::getenv("QUILLARK_TEST_COMPUTER_QUICK") != nullptr) {
    // Short waits around the computer actions: the test's own client answers at once.
    ComputerTimings& t = outside.computer_timings;
    t.after_move = std::chrono::milliseconds(20);
    t.double_click_gap = std::chrono::milliseconds(30);
    t.after_type_click = std::chrono::milliseconds(30);
    t.wait_action = std::chrono::milliseconds(50);
    t.settle_keys = std::chrono::milliseconds(200);
    t.settle_other = std::chrono::milliseconds(300);
  }
  return outside;
}

void serve_line(const std::string& text, const Dispatcher& dispatcher, LineHost& host, Outstanding& outstanding) {
  auto parsed = parse_json(text);
  if (!parsed) {
    host.reply(nullptr, Err("invalid request: " + parsed.error()));
    return;
  }
  Json& request = *parsed;
  Json id = request.is_object() && request.contains("id") ? request["id"] : Json(nullptr);
  if (!request.is_object() || !request.contains("cmd") || !request["cmd"].is_string()) {
    host.reply(id, Err("invalid request: expected {\"id\", \"cmd\", \"args\"}"));
    return;
  }
  std::string name = request["cmd"].get<std::string>();
  Json args = request.contains("args") ? std::move(request["args"]) : Json::object();

  outstanding.add();
  Responder reply([&host, &outstanding, id](Result<Json> result) {
    host.reply(id, std::move(result));
    outstanding.done();
  });
  if (!dispatcher.dispatch_command(name, std::move(args), reply)) reply(Err(command_not_found(name)));
}

}  // namespace
}  // namespace quillark

int main() {
  using namespace quillark;
  ignore_sigpipe();
  auto state = start_app_state();
  CommandRegistry registry;
  attach_commands(registry, outside_addresses_from_env());
  LineHost host;
  Outstanding outstanding;
  Dispatcher dispatcher(*state, host, registry);
  task_runtime().spawn([] { start_mcp_servers(); });  // as the window's start-up does

  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    serve_line(line, dispatcher, host, outstanding);
  }
  outstanding.wait_all();
  run_exit_steps(*state);
  std::fflush(stdout);
  _exit(0);
}
