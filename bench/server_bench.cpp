// The model server's two costs, each beside its peer measured in the same run:
//   1. start until "/health" answers: our launcher (`launch_model_server`, with the specified 0.8 s
//      poll and with a 10 ms poll) against a direct start of the same llama-server arguments polled
//      every 10 ms;
//   2. a child printing 100,000 lines: output discarded against output read by our line handlers into
//      the log ring with an event per line.
// Needs QUILLARK_LLAMA_SERVER and QUILLARK_VOCAB_GGUF (scripts/test-engine --exports). The cases run
// interleaved in ROUNDS rounds (default 7); medians.
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <thread>
#include <vector>

#include "bench_launch.h"
#include "bench_stats.h"
#include "commands/dispatch.h"
#include "launch/launcher.h"
#include "platform/engine_run.h"
#include "settings/settings.h"
#include "support/gguf_writer.h"
#include "support/temp_dir.h"

namespace {

using namespace quillark;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

double launcher_start(const fs::path& root, const fs::path& model, std::chrono::milliseconds poll,
                      std::string& command) {
  HardwareInfo hw;
  hw.memory.total_bytes = 16ull << 30;
  hw.memory.available_bytes = 12ull << 30;
  bench::LauncherStart launcher(root, 28600, poll, hw, [&](Settings& s) { s.custom_args[model.string()] = "-t 2"; });
  const auto start = Clock::now();
  Result<StartReply> reply = launcher.start(model.string(), std::nullopt);
  const double took = seconds_since(start);
  if (!reply) {
    std::fprintf(stderr, "launch failed: %s\n", reply.error().c_str());
    std::exit(1);
  }
  command = reply->command;
  stop_model_server(*launcher.server);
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
  httplib::Client client("127.0.0.1",
                         std::stoi(args[std::find(args.begin(), args.end(), "--port") - args.begin() + 1]));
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
  auto ring = std::make_shared<EngineLog>();
  bench::NullHost host;
  if (ours) {
    options.stdout_mode = OutputMode::lines;
    options.on_stdout_line = [&](std::string_view raw) {
      if (auto line = server_output_line(raw)) {
        if (ring->append(0, *line)) host.emit("server-log", Json(*line));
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

using bench::load_average;
using bench::median;

}  // namespace

int main() {
  const std::optional<bench::TestEngine> engine = bench::test_engine();
  if (!engine) return 2;
  testing::TempDir dir;
  const fs::path model = dir / "models" / "tiny-F32.gguf";
  fs::create_directories(model.parent_path());
  testing::write_tiny_llama(model, engine->vocab, {.layers = 2, .width = 64});
  bench::record_engine(dir.path(), engine->server);

  // The cases run interleaved, round by round, so a change of the machine's load touches them alike;
  // medians over the rounds. The first launcher start (help probe, model inspection) is not counted.
  const int rounds = std::getenv("ROUNDS") != nullptr ? std::atoi(std::getenv("ROUNDS")) : 7;
  std::string command;
  (void)launcher_start(dir.path(), model, std::chrono::milliseconds(10), command);
  std::vector<double> direct, ours_fast, ours_spec, discarded, read;
  std::printf("load average before: %s\n", load_average().c_str());
  for (int r = 0; r < rounds; ++r) {
    direct.push_back(direct_start(engine->server, command));
    ours_fast.push_back(launcher_start(dir.path(), model, std::chrono::milliseconds(10), command));
    ours_spec.push_back(launcher_start(dir.path(), model, std::chrono::milliseconds(800), command));
    discarded.push_back(print_lines(false));
    read.push_back(print_lines(true));
    std::printf(
        "round %d: direct %.3f s, launcher 10 ms poll %.3f s, 0.8 s poll %.3f s; lines discarded %.3f s, read %.3f s\n",
        r + 1, direct.back(), ours_fast.back(), ours_spec.back(), discarded.back(), read.back());
  }
  std::printf("load average after: %s\n", load_average().c_str());
  std::printf("command: %s\n", command.c_str());
  const double d = median(direct), f = median(ours_fast), sp = median(ours_spec);
  std::printf(
      "start until /health answers (medians of %d): direct %.3f s, launcher (10 ms poll) %.3f s = %.2f x, "
      "launcher (0.8 s poll) %.3f s = %.2f x\n",
      rounds, d, f, f / d, sp, sp / d);
  const double dl = median(discarded), rl = median(read);
  std::printf("100000 output lines (medians): discarded %.3f s, through our readers %.3f s = %.2f x\n", dl, rl,
              rl / dl);
  return 0;
}
