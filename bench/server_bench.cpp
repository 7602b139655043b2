// The model server's two costs, each beside its peer measured in the same run:
//   1. start until "/health" answers: our launcher (`launch_model_server`, with the specified 0.8 s
//      poll and with a 10 ms poll) against a direct start of the same llama-server arguments polled
//      every 10 ms;
//   2. a child printing 100,000 lines: output discarded against output read by our line handlers into
//      the log ring with an event per line.
// Needs QUILLARK_LLAMA_SERVER and QUILLARK_VOCAB_GGUF (scripts/test-engine --exports). Best of 3.
#include <httplib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <thread>

#include "commands/dispatch.h"
#include "platform/engine_run.h"
#include "launch/launcher.h"
#include "settings/settings.h"
#include "support/gguf_writer.h"
#include "support/temp_dir.h"

namespace {

using namespace quillark;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

class NullHost final : public CommandHost {
 public:
  void emit(std::string_view, Json) override {}
};

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

double launcher_start(const fs::path& root, const fs::path& model, std::chrono::milliseconds poll, std::string& command) {
  NullHost host;
  SettingsStore settings{default_settings()};
  DataDirs dirs{std::nullopt, root / "data"};
  (void)update_settings(settings, dirs, [&](Settings& s) {
    s.custom_args[model.string()] = "-t 2";
    s.port = 28600;
    return true;
  });
  auto server = std::make_shared<ServerSlot>();
  auto ring = std::make_shared<ServerLogRing>();
  LaunchOptions options;
  options.engine = {root / "engines", std::nullopt};
  options.dirs = dirs;
  options.catalog = [] { return std::vector<CatalogModel>{}; };
  options.readiness.poll = poll;
  HardwareInfo hw;
  hw.memory.total_bytes = 16ull << 30;
  hw.memory.available_bytes = 12ull << 30;
  LaunchSlots slots{host, settings, server, ring, [&] { return Result<HardwareInfo>(hw); }};
  const auto start = Clock::now();
  Result<StartReply> reply = launch_model_server(slots, model.string(), std::nullopt, std::nullopt, options);
  const double took = seconds_since(start);
  if (!reply) {
    std::fprintf(stderr, "launch failed: %s\n", reply.error().c_str());
    std::exit(1);
  }
  command = reply->command;
  stop_model_server(*server);
  return took;
}

double direct_start(const std::string& program, const std::string& command) {
  std::istringstream words(command);
  std::vector<std::string> args;
  for (std::string w; words >> w;) args.push_back(w);
  args.erase(args.begin());  // "llama-server"
  SpawnOptions options = engine_run_options(program, args);
  options.stdout_mode = OutputMode::discard;
  options.stderr_mode = OutputMode::discard;
  const auto start = Clock::now();
  Result<Child> child = spawn(options);
  httplib::Client client("127.0.0.1", std::stoi(args[std::find(args.begin(), args.end(), "--port") - args.begin() + 1]));
  for (;;) {
    if (auto res = client.Get("/health"); res && res->status == 200) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const double took = seconds_since(start);
  (void)child->kill();
  (void)child->wait();
  return took;
}

double print_lines(bool ours) {
  SpawnOptions options;
  options.argv = {"seq", "1", "100000"};
  auto ring = std::make_shared<ServerLogRing>();
  NullHost host;
  if (ours) {
    options.stdout_mode = OutputMode::lines;
    options.on_stdout_line = [&](std::string_view raw) {
      if (auto line = server_output_line(raw)) {
        if (append_server_line(*ring, 0, *line)) host.emit("server-log", Json(*line));
      }
    };
  } else {
    options.stdout_mode = OutputMode::discard;
  }
  options.stderr_mode = OutputMode::discard;
  const auto start = Clock::now();
  Result<Child> child = spawn(options);
  (void)child->wait();
  child->wait_output(std::chrono::seconds(60));
  return seconds_since(start);
}

template <class Fn>
double best_of_3(Fn fn) {
  double best = 1e9;
  for (int i = 0; i < 3; ++i) best = std::min(best, fn());
  return best;
}

}  // namespace

int main() {
  const char* server = std::getenv("QUILLARK_LLAMA_SERVER");
  const char* vocab = std::getenv("QUILLARK_VOCAB_GGUF");
  if (server == nullptr || vocab == nullptr) {
    std::fprintf(stderr, "set QUILLARK_LLAMA_SERVER and QUILLARK_VOCAB_GGUF (scripts/test-engine --exports)\n");
    return 2;
  }
  testing::TempDir dir;
  const fs::path model = dir / "models" / "tiny-F32.gguf";
  fs::create_directories(model.parent_path());
  testing::write_tiny_llama(model, vocab, {.layers = 2, .width = 64});
  fs::create_directories(dir / "engines");
  (void)write_engine_info(EngineInfo{"bench", "cpu", server}, {dir / "engines", std::nullopt});

  std::string command;
  const double ours_spec = best_of_3([&] { return launcher_start(dir.path(), model, std::chrono::milliseconds(800), command); });
  const double ours_fast = best_of_3([&] { return launcher_start(dir.path(), model, std::chrono::milliseconds(10), command); });
  const double direct = best_of_3([&] { return direct_start(server, command); });
  std::printf("start until /health answers: direct %.3f s, launcher (0.8 s poll) %.3f s = %.2f x, launcher (10 ms poll) %.3f s = %.2f x\n",
              direct, ours_spec, ours_spec / direct, ours_fast, ours_fast / direct);

  const double discarded = best_of_3([] { return print_lines(false); });
  const double read = best_of_3([] { return print_lines(true); });
  std::printf("100000 output lines: discarded %.3f s, through our readers %.3f s = %.2f x\n", discarded, read,
              read / discarded);
  return 0;
}
