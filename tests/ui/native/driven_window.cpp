// quillark-driven-window: the real program and the real page (ui/), with one more script loaded last
// (tests/ui/window/driver.js) that the window tests steer step by step. Test build only; never installed.
//
// QUILLARK_TEST_DIR names a folder shared with the test:
//   step.<n>     written by the test: the n-th step as JSON; `test_step {n}` answers with it once it exists
//   report.<n>   written here: what the page reports after step n (`test_report {phase, report}`)
//   saves        one line "<chat id> <ms since the epoch>" appended per `test_saved {id}` (a save the
//                page saw succeed), so a test can tell how long before a kill a chat was saved
//   canary       one line per `test_canary` call: hostile content that reached the bridge
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "app/app_run.h"
#include "platform/opener.h"
#include "util/atomic_file.h"
#include "util/file_read.h"
#include "util/json.h"
#include "util/json_reader.h"

namespace quillark {
AssetTable driven_window_assets();
}

namespace {

using namespace quillark;

constexpr auto kStepPoll = std::chrono::milliseconds(20);

std::filesystem::path test_dir() {
  const char* dir = std::getenv("QUILLARK_TEST_DIR");
  return dir != nullptr ? dir : ".";
}

// The product's page files with index.html and the driver taken from the driver's table.
AssetTable page_files() {
  static const std::vector<EmbeddedFile> files = [] {
    std::vector<EmbeddedFile> out;
    AssetTable extra = driven_window_assets();
    for (const EmbeddedFile& f : ui_assets()) {
      const bool replaced =
          std::any_of(extra.begin(), extra.end(), [&](const EmbeddedFile& e) { return e.path == f.path; });
      if (!replaced) out.push_back(f);
    }
    out.insert(out.end(), extra.begin(), extra.end());
    std::sort(out.begin(), out.end(), [](const EmbeddedFile& a, const EmbeddedFile& b) { return a.path < b.path; });
    return out;
  }();
  return files;
}

bool test_dispatch(std::string_view name, Json args, const Responder& reply, CommandHost&) {
  if (name == "test_step") {
    // Waits on a thread of its own: the page's next step comes when the test writes it.
    const auto file = test_dir() / ("step." + std::to_string(args.value("n", 0)));
    std::thread([file, reply] {
      std::error_code ec;
      while (!std::filesystem::exists(file, ec)) std::this_thread::sleep_for(kStepPoll);
      auto text = read_whole_file(file, 1u << 20);
      auto step = text ? parse_json(*text) : Result<Json>(Err("unreadable step " + file.string()));
      reply(step);
    }).detach();
    return true;
  }
  if (name == "test_report") {
    const auto file = test_dir() / ("report." + args.value("phase", std::string("0")));
    auto done = write_file_atomic(file, write_json_compact(args["report"]) + "\n", 0644);
    reply(done ? Result<Json>(nullptr) : Result<Json>(Err(done.error())));
    return true;
  }
  if (name == "test_canary") {
    const int fd = ::open((test_dir() / "canary").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    const bool ok = fd >= 0 && ::write(fd, "called\n", 7) == 7;
    if (fd >= 0) ::close(fd);
    reply(ok ? Result<Json>(nullptr) : Result<Json>(Err("cannot append to the canary file")));
    return true;
  }
  if (name == "test_saved") {
    const auto now =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    const std::string line = args.value("id", std::string()) + " " + std::to_string(now) + "\n";
    const int fd = ::open((test_dir() / "saves").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    const bool ok = fd >= 0 && ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    if (fd >= 0) ::close(fd);
    reply(ok ? Result<Json>(nullptr) : Result<Json>(Err("cannot append to the saves file")));
    return true;
  }
  return false;
}

}  // namespace

int main() {
  RunOptions options;
  options.assets = page_files();
  options.open_external = [](const std::string& uri) { return open_url(uri); };
  options.test_dispatch = test_dispatch;
  run_program(options);
}
