// quillark-shell-fixture: the real program (start-up, window, bridge, exit steps) showing the fixture
// page of tests/shell/fixtures instead of ui/, with a recording opener and a few test-only calls the
// page uses to report. Test build only; never installed.
//
//   QUILLARK_TEST_REPORT   file the page's report is written to (test_report)
//   QUILLARK_TEST_OPENED   file every address handed to the opener is appended to
//   QUILLARK_TEST_CHILD    file the pid of a stand-in child that ignores SIGTERM is written to
//   QUILLARK_TEST_FETCH_URL  a loopback address the page fetches (streamed) and reports
//   QUILLARK_TEST_QUICK    when set, the page only starts the stand-in child and reports {"quick": true}
//   QUILLARK_TEST_EXIT     when set, the page asks the program to end with exit code 7 (test_exit) and
//                          reports the reply {"exit": ...}
//   QUILLARK_TEST_DIALOGS  a file: when set, the page waits for it to exist, then opens a save and a folder
//                          dialog for the test to answer and reports to QUILLARK_TEST_REPORT.dialogs
//   QUILLARK_TEST_COMPUTER a file name: when set, the page only runs the computer checks, each step once
//                          the file with the step's number appended exists (test_computer_go)
//   QUILLARK_TEST_LATE     a JSON list of late calls ({"ms", "items", "events", "linger"}, each a test_late;
//                          events: the ms after which it sends progress events; linger: how long its
//                          worker keeps the reply channel after answering): when set,
//                          the page only runs them one after the other, then a command that answers at
//                          once, and reports
//   QUILLARK_TEST_TYPING   when set, the page only follows typing in its text field: it reports each input
//                          (phase "typed") and shows another page on Enter (phase "page")
//   QUILLARK_TEST_KEEP_INSPECTOR  when set, the web engine's inspector variables stay in the environment;
//                          otherwise the fixture clears them first, as a release build does
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "app/app_run.h"
#include "platform/process.h"
#include "platform/shell/shell.h"
#include "util/atomic_file.h"
#include "util/json.h"
#include "util/json_reader.h"

namespace quillark {
AssetTable shell_fixture_assets();
}

namespace {

using namespace quillark;

std::string env_or_empty(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

bool test_dispatch(std::string_view name, Json args, const Responder& reply, CommandHost& host) {
  if (name == "test_report") {
    std::string file = env_or_empty("QUILLARK_TEST_REPORT");
    if (args.contains("phase") && args["phase"].is_string()) file += "." + args["phase"].get<std::string>();
    auto done = write_file_atomic(file, write_json_compact(args["report"]) + "\n", 0644);
    reply(done ? Result<Json>(nullptr) : Result<Json>(Err(done.error())));
    return true;
  }
  if (name == "test_emit") {
    // Two worker threads, each emitting its own numbered sequence.
    const int count = args.value("count", 500);
    for (const char* tag : {"a", "b"}) {
      std::thread([&host, count, tag] {
        for (int i = 0; i < count; ++i) host.emit("test-tick", Json{{"t", tag}, {"i", i}});
      }).detach();
    }
    reply(nullptr);
    return true;
  }
  if (name == "test_dialogs_wanted" || name == "test_dialogs_go") {
    const std::string go = env_or_empty("QUILLARK_TEST_DIALOGS");
    std::error_code ec;
    reply(!go.empty() && (name == "test_dialogs_wanted" || std::filesystem::exists(go, ec)));
    return true;
  }
  if (name == "test_exit_wanted") {
    reply(!env_or_empty("QUILLARK_TEST_EXIT").empty());
    return true;
  }
  if (name == "test_exit") {
    // As `install_update` does: the request first, then the reply.
    const bool asked = host.request_exit(7);
    reply(asked ? Json(nullptr) : Json(false));
    return true;
  }
  if (name == "test_computer_wanted" || name == "test_computer_go") {
    const std::string go = env_or_empty("QUILLARK_TEST_COMPUTER");
    std::error_code ec;
    const std::string step = args.contains("step") ? std::to_string(args["step"].get<int>()) : "";
    reply(!go.empty() && (name == "test_computer_wanted" || std::filesystem::exists(go + "." + step, ec)));
    return true;
  }
  if (name == "test_late_wanted") {
    auto plan = parse_json(env_or_empty("QUILLARK_TEST_LATE"));
    reply(plan ? std::move(*plan) : Json(nullptr));
    return true;
  }
  if (name == "test_late") {
    // Answers from a worker thread after `ms`, as a slow search or a failing download does.
    const auto wait = std::chrono::milliseconds(args.value("ms", 0));
    const std::string echo = args.value("echo", "");
    const int items = args.value("items", 0);  // a large answer: that many distinct texts
    // Meanwhile, from `events` ms on (when given), an event every 250 ms, as a running download sends
    // its progress.
    const auto events =
        args.contains("events") ? std::optional(std::chrono::milliseconds(args.value("events", 0))) : std::nullopt;
    const auto linger = std::chrono::milliseconds(args.value("linger", 0));
    std::thread([reply, wait, echo, items, events, linger, &host] {
      const auto start = std::chrono::steady_clock::now();
      const auto until = start + wait;
      for (int i = 0; std::chrono::steady_clock::now() < until; ++i) {
        if (events && std::chrono::steady_clock::now() >= start + *events) {
          host.emit("test-progress", Json{{"echo", echo}, {"i", i}});
        }
        std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(std::chrono::milliseconds(250),
                                                                       until - std::chrono::steady_clock::now()));
      }
      Json answer{{"echo", echo}, {"items", Json::array()}};
      for (int i = 0; i < items; ++i) answer["items"].push_back("item " + std::to_string(i) + " 模型");
      reply(std::move(answer));
      // A task tidies up after it has answered, its reply channel still in hand: the page's next call
      // comes in meanwhile.
      std::this_thread::sleep_for(linger);
    }).detach();
    return true;
  }
  if (name == "test_typing_wanted") {
    reply(!env_or_empty("QUILLARK_TEST_TYPING").empty());
    return true;
  }
  if (name == "test_quick") {
    reply(!env_or_empty("QUILLARK_TEST_QUICK").empty());
    return true;
  }
  if (name == "test_fetch_url") {
    const std::string url = env_or_empty("QUILLARK_TEST_FETCH_URL");
    reply(url.empty() ? Json(nullptr) : Json(url));
    return true;
  }
  if (name == "test_spawn_child") {
    // A shell that ignores SIGTERM and starts a grandchild (ignoring it too) in its process group; the
    // grandchild has no parent-death signal, so only the exit steps' group kill ends it.
    SpawnOptions options;
    options.argv = {"/bin/sh", "-c", "trap '' TERM; sleep 1000 & echo $! > \"$0\"; wait",
                    env_or_empty("QUILLARK_TEST_CHILD")};
    options.stdout_mode = OutputMode::discard;
    options.stderr_mode = OutputMode::discard;
    auto child = spawn(options);
    if (!child) {
      reply(Err(child.error()));
      return true;
    }
    child->detach();
    reply(nullptr);
    return true;
  }
  return false;
}

}  // namespace

int main() {
  // This is a debug build, which honours the inspector variables; the fixture clears them the way a
  // release build does before its web context exists, so the window tests can show their effect.
  if (env_or_empty("QUILLARK_TEST_KEEP_INSPECTOR").empty()) clear_inspector_variables();
  RunOptions options;
  options.assets = shell_fixture_assets();
  options.open_external = [](const std::string& uri) -> Result<void> {
    std::ofstream(env_or_empty("QUILLARK_TEST_OPENED"), std::ios::app) << uri << "\n";
    return {};
  };
  options.test_dispatch = test_dispatch;
  run_program(options);
}
