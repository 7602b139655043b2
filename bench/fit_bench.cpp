// The fit plan's memory row on a machine without a usable GPU, against what the real model server
// holds: for four model shapes at three context sizes, the plan the run page shows (`plan_model_task`
// on this machine's hardware record with its GPUs left out) beside the resident memory (VmRSS) of the
// `llama-server` our launcher starts for the same file and context, read after the load and one
// completion.
//
// Needs QUILLARK_LLAMA_SERVER and QUILLARK_VOCAB_GGUF (scripts/test-engine --exports); scripts/bench-fit
// builds and runs it. The cases run interleaved in ROUNDS rounds (default 3); medians. The models are
// written with the tests' GGUF writer into a temporary folder (about 1.4 GB) and deleted at the end.
#include <httplib.h>
#include <sys/types.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench_launch.h"
#include "bench_stats.h"
#include "hardware/probe.h"
#include "launch/launcher.h"
#include "plan/plan_command.h"
#include "support/gguf_writer.h"
#include "support/temp_dir.h"

namespace {

using namespace quillark;
namespace fs = std::filesystem;

constexpr double kMiB = 1048576.0;
constexpr std::uint16_t kPort = 28650;

struct Shape {
  const char* label;
  testing::TinyLlama model;
};

// Four shapes: the tests' tiny model; a small dense one; one with grouped KV heads of 128 values (its
// cache is 8-bit); a deeper one whose KV cache outgrows its weights at long contexts.
// clang-format off
const Shape kShapes[] = {
    {"tiny (2 x 64)", {.layers = 2, .width = 64, .heads = 4, .kv_heads = 4, .ffn = 128, .context = 32768}},
    {"small (8 x 512)", {.layers = 8, .width = 512, .heads = 8, .kv_heads = 8, .ffn = 1536, .context = 32768}},
    {"GQA, head 128 (12 x 1024)", {.layers = 12, .width = 1024, .heads = 8, .kv_heads = 2, .ffn = 2816, .context = 32768}},
    {"deep (16 x 768)", {.layers = 16, .width = 768, .heads = 12, .kv_heads = 12, .ffn = 2048, .context = 32768}},
};
// clang-format on
const std::uint32_t kContexts[] = {4096, 8192, 16384};

// This machine as the planner sees it, without its GPUs: the case of a machine without a usable GPU
// (the engine of the tests runs on the processor only).
HardwareInfo processor_only_machine() {
  HardwareInfo hw = probe_hardware();
  hw.gpus.clear();
  hw.primary_gpu.reset();
  hw.backend = "cpu";
  return hw;
}

double resident_bytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::strtod(line.c_str() + 6, nullptr) * 1024.0;
  }
  return 0;
}

struct Measured {
  double rss = 0;
  std::string command;
};

// Starts the server through the launcher, asks one completion, reads its resident memory, stops it.
Measured serve_once(const fs::path& root, const fs::path& model, std::uint32_t ctx, const HardwareInfo& hw) {
  bench::LauncherStart launcher(root, kPort, std::chrono::milliseconds(20), hw);
  Result<StartReply> reply = launcher.start(model.string(), ctx);
  if (!reply) {
    std::fprintf(stderr, "launch failed: %s\n", reply.error().c_str());
    std::exit(1);
  }
  httplib::Client client("127.0.0.1", reply->port);
  client.set_read_timeout(std::chrono::seconds(300));
  const auto answer =
      client.Post("/completion", R"({"prompt": "Once upon a time", "n_predict": 4})", "application/json");
  if (!answer || answer->status != 200) {
    std::fprintf(stderr, "the completion failed (%s): %s\n", reply->command.c_str(),
                 answer ? answer->body.c_str() : httplib::to_string(answer.error()).c_str());
    std::exit(1);
  }
  const pid_t pid =
      launcher.server->with([](const std::optional<ModelServerProcess>& s) { return s ? s->child.pid() : -1; });
  Measured out{resident_bytes(pid), reply->command};
  stop_model_server(*launcher.server);
  return out;
}

}  // namespace

int main() {
  const std::optional<bench::TestEngine> engine = bench::test_engine();
  if (!engine) return 2;
  const int rounds = std::getenv("ROUNDS") != nullptr ? std::atoi(std::getenv("ROUNDS")) : 3;
  testing::TempDir dir;
  fs::create_directories(dir / "models");
  bench::record_engine(dir.path(), engine->server);
  std::vector<fs::path> models;
  for (const Shape& shape : kShapes) {
    testing::TinyLlama spec = shape.model;
    spec.name = shape.label;
    models.push_back(dir / "models" / ("bench-" + std::to_string(models.size()) + "-F32.gguf"));
    testing::write_tiny_llama(models.back(), engine->vocab, spec);
  }
  const HardwareInfo hw = processor_only_machine();

  struct Case {
    std::size_t shape;
    std::uint32_t ctx;
    FitPlan plan;
    std::vector<double> rss;
    std::string command;
  };
  std::vector<Case> cases;
  for (std::size_t s = 0; s < models.size(); ++s) {
    for (std::uint32_t ctx : kContexts) {
      PlanModelInputs inputs;
      inputs.hw = hw;
      inputs.path = models[s].string();
      inputs.ctx = ctx;
      Result<PlanModelReply> reply = plan_model_task(inputs, {});
      if (!reply) {
        std::fprintf(stderr, "plan failed: %s\n", reply.error().c_str());
        return 1;
      }
      cases.push_back({s, ctx, reply->plan, {}, {}});
    }
  }

  std::printf("machine: %s, %.1f GiB available, no GPU in the record\n", hw.cpu.name.c_str(),
              static_cast<double>(hw.memory.available_bytes) / (kMiB * 1024));
  std::printf("load average before: %s\n", bench::load_average().c_str());
  for (int r = 0; r < rounds; ++r) {
    for (Case& c : cases) {
      const Measured m = serve_once(dir.path(), models[c.shape], c.ctx, hw);
      c.rss.push_back(m.rss);
      c.command = m.command;
      std::printf("round %d: %s at %u: %.1f MiB resident\n", r + 1, kShapes[c.shape].label, c.ctx, m.rss / kMiB);
      std::fflush(stdout);
    }
  }
  std::printf("load average after: %s\n\n", bench::load_average().c_str());

  // The run page's memory row showed the weights placed in system memory (`ram_bytes`); it now shows
  // what the server holds there (`server_ram_bytes`). Where the weights fit, `ram_bytes` is the same
  // figure as before the KV cache counted against system memory.
  std::printf(
      "| shape | context | file | KV cache | server resident (median) | row before | before / resident - 1 "
      "| row now | now / resident - 1 |\n");
  std::printf("|---|---:|---:|---:|---:|---:|---:|---:|---:|\n");
  for (const Case& c : cases) {
    const double rss = bench::median(c.rss);
    std::printf("| %s | %u | %.1f MiB | %.1f MiB | %.1f MiB | %.1f MiB | %+.1f %% | %.1f MiB | %+.1f %% |\n",
                kShapes[c.shape].label, c.ctx, static_cast<double>(fs::file_size(models[c.shape])) / kMiB,
                c.plan.kv_bytes / kMiB, rss / kMiB, c.plan.ram_bytes / kMiB, (c.plan.ram_bytes / rss - 1) * 100,
                c.plan.server_ram_bytes / kMiB, (c.plan.server_ram_bytes / rss - 1) * 100);
  }
  std::printf("\ncommand of the last case: %s\n", cases.back().command.c_str());
  return 0;
}
