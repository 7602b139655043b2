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
// the engine's release sources follow QUILLARK_TEST_GITHUB_API, QUILLARK_TEST_GITHUB_WEB and
// QUILLARK_TEST_MODELSCOPE; QUILLARK_TEST_UPDATE_KEY is the key program updates are signed with.
// QUILLARK_TEST_RESOLVE ("host=addr,addr;host2=addr") answers the latency test's name lookups for those
// hosts (every other name resolves to nothing), QUILLARK_TEST_DOWNLOAD_TIMINGS ("name=ms,..." with the
// names of `kTimingNames`) shortens the model downloads' waits, QUILLARK_TEST_COMPUTER_QUICK the waits
// of the computer actions (their settles stretched by QUILLARK_TEST_WAIT_SCALE),
// QUILLARK_TEST_WEB_PORTS ("port,port") admits local pages to the web fetch.
//
// The file dialogs answer from a queue the test fills with a line {"id": <any>, "dialogs": [answer, ...]}
// (replied {"id": <id>, "ok": <answers queued>}): each dialog takes the next answer, null for a cancel,
// a path, or a list of paths for a dialog that opens several files. While no answer is queued the host
// has no dialogs (the command fails as in a host without a window).
//
// A command's exit request (an installed update) is taken once its reply is written: the host reads no
// further input, waits for nothing outstanding, runs the exit steps and ends with the requested code.
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/app.h"
#include "commands/dialogs.h"
#include "commands/dispatch.h"
#include "mcp/mcp_commands.h"
#include "platform/process.h"
#include "util/json.h"
#include "util/json_reader.h"
#include "util/runtime.h"

namespace quillark {
namespace {

// The file dialogs of the test host: each answers the next scripted answer. Safe from any thread.
class QueuedDialogs final : public Dialogs {
 public:
  void push(const Json& answer) {
    std::lock_guard lock(mutex_);
    answers_.push_back(answer);
  }

  bool empty() {
    std::lock_guard lock(mutex_);
    return answers_.empty();
  }

  Result<std::optional<ChosenLocation>> pick_folder(const std::string&) override { return one(); }
  Result<std::optional<ChosenLocation>> save_file(const std::string&, const std::string&) override { return one(); }
  Result<std::vector<ChosenLocation>> open_files(const OpenFilesRequest&) override {
    auto answer = next();
    if (!answer) return Err(answer.error());
    std::vector<ChosenLocation> chosen;
    if (answer->is_string()) chosen.push_back(location(answer->get<std::string>()));
    if (answer->is_array()) {
      for (const Json& path : *answer) {
        if (path.is_string()) chosen.push_back(location(path.get<std::string>()));
      }
    }
    return chosen;
  }

 private:
  static ChosenLocation location(const std::string& path) { return {"file://" + path, path}; }

  Result<Json> next() {
    std::lock_guard lock(mutex_);
    if (answers_.empty()) return Err(std::string("no scripted dialog answer"));
    Json answer = std::move(answers_.front());
    answers_.pop_front();
    return answer;
  }

  Result<std::optional<ChosenLocation>> one() {
    auto answer = next();
    if (!answer) return Err(answer.error());
    if (answer->is_array() && !answer->empty()) *answer = Json((*answer)[0]);
    if (!answer->is_string()) return std::optional<ChosenLocation>();
    return std::optional<ChosenLocation>(location(answer->get<std::string>()));
  }

  std::mutex mutex_;
  std::deque<Json> answers_;
};

// Writes whole lines to standard output under one lock, flushed at once.
class LineHost final : public CommandHost {
 public:
  // Without a queued answer the host has no dialogs at all, as before any test scripted one.
  Dialogs* dialogs() override { return dialogs_.empty() ? nullptr : &dialogs_; }
  QueuedDialogs& queued_dialogs() { return dialogs_; }

  void emit(std::string_view name, Json payload) override {
    Json line = Json::object();
    line["event"] = std::string(name);
    line["payload"] = std::move(payload);
    write(line);
  }

  // Synchronous commands call it on the main thread, which ends after the current request.
  bool request_exit(int code) override {
    exit_code_ = code;
    return true;
  }
  std::optional<int> exit_code() const { return exit_code_; }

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
  QueuedDialogs dialogs_;
  std::optional<int> exit_code_;  // main thread only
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
  take("QUILLARK_TEST_GITHUB_API", outside.engine.github_api);
  take("QUILLARK_TEST_GITHUB_WEB", outside.engine.github_web);
  take("QUILLARK_TEST_MODELSCOPE", outside.engine.modelscope);
  take("QUILLARK_TEST_UPDATE_KEY", outside.update_key);
  return outside;
}

std::vector<std::string> split(const std::string& text, char sep) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t end = std::min(text.find(sep, start), text.size());
    if (end > start) parts.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// "name=value" pairs of an environment variable, split at `sep`.
std::map<std::string, std::string> env_pairs(const char* name, char sep) {
  std::map<std::string, std::string> pairs;
  const char* value = std::getenv(name);
  if (value == nullptr) return pairs;
  for (const std::string& item : split(value, sep)) {
    const std::size_t eq = item.find('=');
    if (eq != std::string::npos) pairs[item.substr(0, eq)] = item.substr(eq + 1);
  }
  return pairs;
}

// The download waits a test may shorten, by name.
const std::map<std::string, std::chrono::milliseconds DownloadTimings::*> kTimingNames = {
    {"progress_interval", &DownloadTimings::progress_interval},
    {"sample_interval", &DownloadTimings::sample_interval},
    {"save_interval", &DownloadTimings::save_interval},
    {"slow_grace", &DownloadTimings::slow_grace},
    {"body_stall", &DownloadTimings::body_stall},
    {"connect_timeout", &DownloadTimings::connect_timeout},
    {"retry_wait", &DownloadTimings::retry_wait},
    {"busy_wait", &DownloadTimings::busy_wait},
};

CommandTuning tuning_from_env() {
  CommandTuning tuning;
  for (const auto& [name, value] : env_pairs("QUILLARK_TEST_DOWNLOAD_TIMINGS", ',')) {
    const std::chrono::milliseconds ms{std::strtoll(value.c_str(), nullptr, 10)};
    if (name == "pause_step")
      tuning.route_pause_step = ms;
    else if (auto found = kTimingNames.find(name); found != kTimingNames.end())
      tuning.download.*(found->second) = ms;
  }
  const auto names = env_pairs("QUILLARK_TEST_RESOLVE", ';');
  if (std::getenv("QUILLARK_TEST_RESOLVE") != nullptr) {
    std::map<std::string, std::vector<IpAddress>> table;
    for (const auto& [host, list] : names) {
      for (const std::string& text : split(list, ',')) {
        if (auto address = IpAddress::parse(text)) table[host].push_back(*address);
      }
    }
    tuning.resolve = [table](const std::string& host, std::uint16_t) {
      auto found = table.find(host);
      return found == table.end() ? std::vector<IpAddress>{} : found->second;
    };
  }
  // The image engine's waits: "poll_pause=50,ready_limit=2000,..." in milliseconds.
  for (const auto& [name, value] : env_pairs("QUILLARK_TEST_IMAGE_TIMINGS", ',')) {
    const std::chrono::milliseconds ms{std::strtoll(value.c_str(), nullptr, 10)};
    ImageEngineTimings& t = tuning.image_run.timings;
    // clang-format off
    if (name == "poll_pause") t.poll_pause = ms;
    else if (name == "request_limit") t.request_limit = ms;
    else if (name == "ready_limit") t.ready_limit = ms;
    else if (name == "stop_wait") t.stop_wait = ms;
    else if (name == "help_limit") tuning.image_run.help_limit = ms;
    // clang-format on
  }
  // Loopback ports of the tests' local web pages that the web page fetch may open: "8123,8124".
  if (const char* ports = std::getenv("QUILLARK_TEST_WEB_PORTS")) {
    for (const std::string& port : split(ports, ','))
      tuning.web.admitted_loopback_ports.push_back(std::atoi(port.c_str()));
  }
  if (const char* poll = std::getenv("QUILLARK_TEST_VIDEO_POLL_MS")) {
    tuning.video_job.poll_interval = std::chrono::milliseconds(std::strtoll(poll, nullptr, 10));
  }
  if (std::getenv("QUILLARK_TEST_COMPUTER_QUICK") != nullptr) {
    // Short waits inside the computer actions; the settle before each screenshot stays, so a busy
    // machine's client has repainted when the shot is taken.
    ComputerTimings& t = tuning.computer;
    t.after_move = std::chrono::milliseconds(20);
    t.double_click_gap = std::chrono::milliseconds(30);
    t.after_type_click = std::chrono::milliseconds(30);
    t.wait_action = std::chrono::milliseconds(50);
    // On a loaded machine (scripts/test sets QUILLARK_TEST_WAIT_SCALE) a client repaints, and reads
    // the keyboard map, later: those settles stretch with the other waits of the tests.
    if (const char* scale = std::getenv("QUILLARK_TEST_WAIT_SCALE")) {
      const int factor = std::clamp(std::atoi(scale), 1, 10);
      t.settle_keys *= factor;
      t.settle_other *= factor;
      t.receiver_settle *= factor;
    }
  }
  return tuning;
}

void serve_line(const std::string& text, const Dispatcher& dispatcher, LineHost& host, Outstanding& outstanding) {
  auto parsed = parse_json(text);
  if (!parsed) {
    host.reply(nullptr, Err("invalid request: " + parsed.error()));
    return;
  }
  Json& request = *parsed;
  Json id = request.is_object() && request.contains("id") ? request["id"] : Json(nullptr);
  if (request.is_object() && request.contains("dialogs") && request["dialogs"].is_array()) {
    for (const Json& answer : request["dialogs"]) host.queued_dialogs().push(answer);
    host.reply(id, Json(request["dialogs"].size()));
    return;
  }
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
  attach_commands(registry, outside_addresses_from_env(), tuning_from_env());
  LineHost host;
  Outstanding outstanding;
  Dispatcher dispatcher(*state, host, registry);
  task_runtime().spawn([] { start_mcp_servers(); });

  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    serve_line(line, dispatcher, host, outstanding);
    if (host.exit_code()) break;
  }
  if (!host.exit_code()) outstanding.wait_all();
  run_exit_steps(*state);
  std::fflush(stdout);
  _exit(host.exit_code().value_or(0));
}
