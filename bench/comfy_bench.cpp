// The ComfyUI summary over a large linked folder, beside `find` listing the same tree in the same run.
//
//   comfy_bench [files]        (default 10,000 files; ROUNDS rounds, default 7; medians)
//
// Builds a ComfyUI models tree under the temporary folder: the files spread over the seven indexed
// folders, one to three sub-folder levels deep, a few of them catalog main files and parts. Each round
// times `summarize_comfy_index` (index rebuilt, every model and part looked up, `loras` counted) and
// `find <models> -type f` with its output read, alternating which goes first. Beside wall time it
// reports CPU time (user + system: this thread's for ours, the reaped child's for `find`), which a
// loaded machine disturbs far less.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_stats.h"
#include "imagegen/models/comfy_index.h"
#include "imagegen/models/comfy_link.h"
#include "platform/process.h"
#include "support/temp_dir.h"

namespace {

using namespace quillark;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// User + system seconds of this thread (RUSAGE_THREAD) or of all reaped children (RUSAGE_CHILDREN).
double cpu_seconds(int who) {
  rusage usage{};
  getrusage(who, &usage);
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return secs(usage.ru_utime) + secs(usage.ru_stime);
}

void write_tree(const fs::path& models, int files) {
  const char* folders[] = {"diffusion_models", "unet", "checkpoints", "text_encoders", "clip", "vae", "loras"};
  const char* extensions[] = {".safetensors", ".gguf", ".ckpt", ".pt", ".txt"};
  for (int i = 0; i < files; ++i) {
    fs::path dir = models / folders[i % 7];
    for (int level = 0; level < i % 4; ++level) dir /= "d" + std::to_string((i / 7 + level) % 10);
    fs::create_directories(dir);
    std::ofstream(dir / ("file-" + std::to_string(i) + extensions[i % 5])) << "x";
  }
  std::ofstream(models / "diffusion_models/Qwen_Image-Q4_K_M.gguf") << "x";
  std::ofstream(models / "unet/z_image_turbo-Q8_0.gguf") << "x";
  std::ofstream(models / "vae/ae.safetensors") << "x";
  std::ofstream(models / "text_encoders/umt5_xxl_fp16.safetensors") << "x";
}

double run_find(const fs::path& models, std::size_t& lines, double& cpu) {
  SpawnOptions options;
  options.argv = {"find", models.string(), "-type", "f"};
  options.capture_limit = 64u << 20;
  const double cpu_before = cpu_seconds(RUSAGE_CHILDREN);
  const auto start = Clock::now();
  auto out = run(options, std::chrono::minutes(5));
  const double took = seconds_since(start);
  cpu = cpu_seconds(RUSAGE_CHILDREN) - cpu_before;
  if (!out) {
    std::fprintf(stderr, "find failed: %s\n", out.error().c_str());
    std::exit(1);
  }
  lines = 0;
  for (char c : out->out) lines += c == '\n';
  return took;
}

}  // namespace

int main(int argc, char** argv) {
  const int files = argc > 1 ? std::atoi(argv[1]) : 10000;
  const int rounds = std::getenv("ROUNDS") ? std::atoi(std::getenv("ROUNDS")) : 7;
  testing::TempDir root;
  const fs::path models = root / "ComfyUI/models";
  write_tree(models, files);
  const std::string dir = (root / "ComfyUI").string();

  std::vector<double> ours, peer, ours_cpu, peer_cpu;
  ComfySummary summary;
  std::size_t found = 0;
  for (int r = 0; r < rounds; ++r) {
    auto time_ours = [&] {
      const double cpu_before = cpu_seconds(RUSAGE_THREAD);
      const auto start = Clock::now();
      summary = summarize_comfy_index(dir);
      ours.push_back(seconds_since(start));
      ours_cpu.push_back(cpu_seconds(RUSAGE_THREAD) - cpu_before);
    };
    auto time_peer = [&] {
      double cpu = 0;
      peer.push_back(run_find(models, found, cpu));
      peer_cpu.push_back(cpu);
    };
    if (r % 2 == 0) {
      time_ours();
      time_peer();
    } else {
      time_peer();
      time_ours();
    }
  }
  const double o = bench::median(ours), p = bench::median(peer);
  std::printf("tree: %d files (+4 named), find listed %zu; summary mains=%llu parts=%llu loras=%llu\n", files, found,
              static_cast<unsigned long long>(summary.mains), static_cast<unsigned long long>(summary.parts),
              static_cast<unsigned long long>(summary.loras));
  const double oc = bench::median(ours_cpu), pc = bench::median(peer_cpu);
  std::printf("find -type f (median of %d): %.4f s wall, %.4f s CPU\n", rounds, p, pc);
  std::printf("summarize_comfy_index (median of %d): %.4f s wall, %.4f s CPU\n", rounds, o, oc);
  std::printf("ratio ours / find: %.2f wall, %.2f CPU\n", o / p, oc / pc);
  std::printf("load average: %s\n", bench::load_average().c_str());
  return 0;
}
