// The image engine's output reader on 100 MB of engine output (bars redrawn with "\r", log lines with
// "\n"), beside a bare read loop over the same kind of pipe from the same program (`cat` of one file).
// Rounds interleave the two; medians and the growth of the process's peak memory are printed.
//
//   build-bench/bench/imagegen_bench [ROUNDS=5]
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_stats.h"
#include "imagegen/engine/engine_output.h"
#include "platform/process.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// 104,857,600 bytes. It is a lower bound: the writer stops after the first chunk that reaches it.
constexpr std::size_t kTarget = 100u << 20;

// Engine-like output: per step a bar redraw, now and then a log line.
void write_output(const fs::path& path) {
  std::ofstream out(path, std::ios::binary);
  std::size_t written = 0;
  for (unsigned i = 0; written < kTarget; ++i) {
    // The bar is 50 characters wide at every step: i = 57 gives 7 `=`, 43 spaces and "7/50".
    std::string chunk = "|" + std::string(i % 50, '=') + std::string(50 - i % 50, ' ') + "| " + std::to_string(i % 50) +
                        "/50 - 1.25it/s\r";
    if (i % 10 == 0) chunk += "[INFO ] stable-diffusion.cpp:1234 - sampling step " + std::to_string(i) + " done\n";
    // A second form of bar, counted in MB/s. Where i divides by 50, the step bar, the log line and
    // this one all land in the same chunk.
    if (i % 25 == 0) chunk += "|====      | " + std::to_string(i) + "/1000 - 12.5MB/s\r";
    out << chunk;
    written += chunk.size();
  }
}

// The peak resident size of this process in KiB, or 0 when the status file has no such line. The
// kernel's figure is a high-water mark, so it does not fall when memory is freed.
long peak_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    // Six characters skip "VmHWM:"; strtol passes over the blanks and stops before the unit.
    if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

double bare_loop(const fs::path& file) {
  const auto start = Clock::now();
  // The quotes keep a path with spaces as one argument of the shell that popen starts.
  std::FILE* pipe = ::popen(("cat '" + file.string() + "'").c_str(), "r");
  std::vector<char> buffer(64 * 1024);
  std::size_t total = 0;
  while (std::size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe)) total += n;
  ::pclose(pipe);
  // The file holds at least kTarget bytes, so a smaller total means the pipe ended early.
  if (total < kTarget) std::fprintf(stderr, "short read\n");
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// `steps` and `lines` are overwritten on each call, so the figures printed at the end are those of
// the last round.
double our_reader(const fs::path& file, std::size_t& steps, std::size_t& lines) {
  quillark::EngineLog log(quillark::is_bar_line);
  // Atomic, so the count holds whichever thread the line callback runs on.
  std::atomic<std::size_t> seen{0};
  const auto start = Clock::now();
  quillark::SpawnOptions options;
  options.argv = {"cat", file.string()};
  options.stdout_mode = quillark::OutputMode::lines;
  options.stderr_mode = quillark::OutputMode::discard;
  // Bars end in "\r" alone; without this, the redraws between two log lines would arrive as one
  // long line.
  options.cr_ends_line = true;
  // The callback refers to `log` and `seen`, locals of this function, so it must not run after the
  // function returns.
  options.on_stdout_line = [&](std::string_view line) {
    quillark::handle_image_engine_line(line, log, 0, [&](std::uint32_t, std::uint32_t) { seen.fetch_add(1); });
  };
  auto ran = quillark::run(options, std::chrono::minutes(5));
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (!ran) std::fprintf(stderr, "%s\n", ran.error().c_str());
  steps = seen.load();
  lines = log.lines().size();
  return seconds;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  const fs::path file = fs::temp_directory_path() / "quillark-imagegen-bench.txt";
  write_output(file);
  // Read after the file is written, so the memory used for writing it is already in the baseline
  // and not in the growth.
  const long peak_before = peak_kib();
  std::vector<double> bare, ours;
  std::size_t steps = 0, lines = 0;
  for (int round = 0; round < rounds; ++round) {
    bare.push_back(bare_loop(file));
    ours.push_back(our_reader(file, steps, lines));
  }
  const long peak_after = peak_kib();
  fs::remove(file);
  const double b = quillark::bench::median(bare);
  const double o = quillark::bench::median(ours);
  std::printf("%.0f MB of engine output, %d rounds (medians): bare read loop %.3f s, our reader %.3f s = %.2f x\n",
              kTarget / 1048576.0, rounds, b, o, o / b);
  std::printf("progress events per round %zu, log lines kept %zu, peak memory growth %ld KiB\n", steps, lines,
              peak_after - peak_before);
  std::printf("load average: %s\n", quillark::bench::load_average().c_str());
}
