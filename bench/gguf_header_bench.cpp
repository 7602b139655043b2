// Reading the header of a large GGUF model: our reader against the npm reference parser
// (@huggingface/gguf, tests/js) on the same file in the same run.
//
// The file is written once into a temporary folder: the tokenizer of a real vocabulary GGUF (the
// llama.cpp source's ggml-vocab-llama-bpe.gguf by default: 128,256 tokens and their merges), the
// metadata and tensor records of a 32-layer model, and a 20 GiB hole where the weights would be, so it
// takes a few megabytes of disk. Usage:
//
//   gguf_header_bench [--vocab FILE] [--node-iterations N] [google-benchmark flags]
//
// Prints Google Benchmark's table, then the npm parser's time per parse and the ratio.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "gguf/gguf.h"
#include "platform/process.h"
#include "support/gguf_writer.h"
#include "util/json.h"

namespace {

namespace fs = std::filesystem;
using quillark::testing::GgufWriter;

fs::path g_model;

void BM_ReadGgufInfo(benchmark::State& state) {
  for (auto _ : state) {
    auto info = quillark::read_gguf_info(g_model);
    if (!info) state.SkipWithError(info.error().c_str());
    benchmark::DoNotOptimize(info);
  }
}
BENCHMARK(BM_ReadGgufInfo)->Unit(benchmark::kMillisecond);

// Keeps the mean real time of our reader for the ratio.
class RecordingReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.run_type == Run::RT_Iteration && r.iterations > 0) ms_per_read = r.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  double ms_per_read = 0;
};

fs::path write_large_model(const fs::path& folder, const fs::path& vocab) {
  GgufWriter w(3);
  w.str("general.architecture", "llama").str("general.name", "Bench 8B").u32("general.file_type", 15);
  w.u32("llama.block_count", 32).u32("llama.context_length", 131072).u32("llama.embedding_length", 4096);
  w.u32("llama.feed_forward_length", 14336).u32("llama.attention.head_count", 32);
  w.u32("llama.attention.head_count_kv", 8).f32("llama.rope.freq_base", 500000.0f);
  for (auto& e : quillark::testing::read_raw_metadata(vocab)) {
    if (e.key.starts_with("tokenizer.")) w.raw(std::move(e));
  }
  const std::uint64_t n = 4096, ff = 14336, kv = 1024, vocab_size = 128256;
  w.tensor("token_embd.weight", {n, vocab_size}, 12);
  for (int b = 0; b < 32; ++b) {
    std::string p = "blk." + std::to_string(b) + ".";
    for (const char* t : {"attn_q", "attn_output"}) w.tensor(p + t + ".weight", {n, n}, 12);
    for (const char* t : {"attn_k", "attn_v"}) w.tensor(p + t + ".weight", {n, kv}, 12);
    for (const char* t : {"ffn_gate", "ffn_up"}) w.tensor(p + t + ".weight", {n, ff}, 12);
    w.tensor(p + "ffn_down.weight", {ff, n}, 14);
    for (const char* t : {"attn_norm", "ffn_norm"}) w.tensor(p + t + ".weight", {n}, 0);
  }
  fs::path path = folder / "bench-8B-Q4_K_M.gguf";
  w.write_sparse(path, 20ull << 30);
  return path;
}

}  // namespace

int main(int argc, char** argv) {
  quillark::ignore_sigpipe();
  const char* home = std::getenv("HOME");
  fs::path vocab = fs::path(home ? home : "/root") / ".cache/quillark-test/llama.cpp/models/ggml-vocab-llama-bpe.gguf";
  int node_iterations = 20;
  std::vector<char*> rest{argv[0]};
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--vocab" && i + 1 < argc) {
      vocab = argv[++i];
    } else if (a == "--node-iterations" && i + 1 < argc) {
      node_iterations = std::atoi(argv[++i]);
    } else {
      rest.push_back(argv[i]);
    }
  }
  if (!fs::exists(vocab)) {
    std::cerr << "no vocabulary GGUF at " << vocab << " (run scripts/test-engine, or pass --vocab)\n";
    return 1;
  }

  fs::path folder = fs::temp_directory_path() / ("quillark-gguf-bench-" + std::to_string(::getpid()));
  fs::create_directories(folder);
  g_model = write_large_model(folder, vocab);
  std::cout << "file: " << fs::file_size(g_model) << " bytes (sparse), header from " << vocab.filename() << "\n";

  int rest_argc = static_cast<int>(rest.size());
  benchmark::Initialize(&rest_argc, rest.data());
  RecordingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  quillark::SpawnOptions node;
  node.argv = {"node", std::string(QUILLARK_SOURCE_DIR) + "/tests/js/gguf_dump.mjs", "--time",
               std::to_string(node_iterations), g_model.string()};
  auto out = quillark::run(node, std::chrono::minutes(10));
  fs::remove_all(folder);
  if (!out || !out->status.success()) {
    std::cerr << "npm parser failed: " << (out ? out->err : out.error()) << "\n";
    return 1;
  }
  double npm_ms = quillark::Json::parse(out->out)["ms_per_parse"].get<double>();
  std::cout << "npm @huggingface/gguf: " << npm_ms << " ms per parse\n";
  std::cout << "ours: " << reporter.ms_per_read << " ms per read\n";
  std::cout << "ratio (npm / ours): " << npm_ms / reporter.ms_per_read << "\n";
  return 0;
}
