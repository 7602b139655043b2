// Image model files, each beside the peer a user would reach for, rounds interleaved, medians:
//   1. the image catalog with every built-in file present (sparse files at the table's sizes) and a
//      linked ComfyUI tree of 10,000 files: cold (the ComfyUI index rebuilt) and warm (index cached),
//      beside `find` listing the same tree;
//   2. importing a model file from another file system (tmpfs /dev/shm) beside `cp`;
//   3. importing on one volume (a hard link): the large file beside a 1 MiB file (mean of 20 each).
//
//   build-bench/bench/image_files_bench          # ROUNDS=5, IMPORT_MIB=2048 by default
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_stats.h"
#include "imagegen/models/comfy_index.h"
#include "imagegen/models/image_catalog.h"
#include "imagegen/models/image_models.h"
#include "imagegen/models/image_paths.h"
#include "imagegen/models/model_placement.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// A file of `size` bytes whose first bytes make it a model file; the rest a hole.
void sparse_model(const fs::path& path, std::uint64_t size) {
  fs::create_directories(path.parent_path());
  std::string head;
  if (path.extension() == ".safetensors") {
    const std::string json = "{\"__metadata__\":{}}";
    for (int i = 0; i < 8; ++i) head += static_cast<char>((json.size() >> (8 * i)) & 0xff);
    head += json;
  } else {
    head = std::string("GGUF\3\0\0\0", 8) + std::string(16, '\0');
  }
  std::ofstream(path, std::ios::binary) << head;
  fs::resize_file(path, std::max<std::uint64_t>(size, head.size()));
}

// A file of `mib` MiB of real (non-zero) bytes starting with a GGUF magic.
void dense_model(const fs::path& path, std::size_t mib) {
  std::string block(1 << 20, '\0');
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 2654435761u >> 13);
  std::ofstream out(path, std::ios::binary);
  for (std::size_t i = 0; i < mib; ++i) {
    if (i == 0) block.replace(0, 4, "GGUF");
    out.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
}

// Runs `argv` with its output discarded and waits for it.
bool run(const std::vector<std::string>& argv) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void print_row(const char* what, const std::vector<double>& ours, const std::vector<double>& peer) {
  const double a = quillark::bench::median(ours) * 1000, b = quillark::bench::median(peer) * 1000;
  std::printf("| %s | %.3f | %.3f | %.2f |\n", what, a, b, b > 0 ? b / a : 0);
}

}  // namespace

int main() {
  using namespace quillark;
  const int rounds = std::getenv("ROUNDS") ? std::atoi(std::getenv("ROUNDS")) : 5;
  const std::size_t import_mib =
      std::getenv("IMPORT_MIB") ? std::strtoull(std::getenv("IMPORT_MIB"), nullptr, 10) : 2048;
  const fs::path dir = fs::temp_directory_path() / ("quillark-bench-" + std::to_string(::getpid()));
  const fs::path models = dir / "models";

  // Every built-in file present at its table size, and a ComfyUI tree of 10,000 files.
  for (const ImageModelDef& model : IMAGE_MODELS) {
    for (const ImageQuantDef& quant : model.quants) {
      sparse_model(model_file_path(models, model.id, quant.file), quant.bytes);
      if (auto hn = high_noise_file_path(models, model.id, quant.hn_file)) sparse_model(*hn, quant.hn_bytes);
    }
    for (const ImagePartDef& part : model.parts) sparse_model(common_part_path(models, part.file), part.size);
  }
  const fs::path comfy = dir / "ComfyUI/models";
  for (int i = 0; i < 10000; ++i) {
    const std::string folder = std::string(COMFY_INDEX_FOLDERS[i % COMFY_INDEX_FOLDERS.size()]);
    const fs::path path = comfy / folder / ("set" + std::to_string(i % 50)) / ("sub" + std::to_string(i % 7)) /
                          ("file-" + std::to_string(i) + ".safetensors");
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "x";
  }
  Settings settings;
  settings.models_dir = models.string();
  settings.comfy_dir = (dir / "ComfyUI").string();
  HardwareInfo hardware;
  hardware.memory.total_bytes = 32ull << 30;

  std::vector<double> cold, warm, find;
  for (int round = 0; round < rounds; ++round) {
    reset_comfy_index();
    auto start = Clock::now();
    const auto entries = build_image_catalog(settings, hardware);
    cold.push_back(seconds_since(start));
    start = Clock::now();
    (void)build_image_catalog(settings, hardware);
    warm.push_back(seconds_since(start));
    start = Clock::now();
    if (!run({"find", comfy.string(), "-type", "f"})) return 1;
    find.push_back(seconds_since(start));
    if (entries.size() != 13 || !entries[2].quants[0].installed) {
      std::fprintf(stderr, "the catalog did not see the files\n");
      return 1;
    }
  }

  // Imports: across file systems beside cp, and on one volume (a hard link) at two sizes.
  const fs::path shm = fs::path("/dev/shm") / ("quillark-bench-" + std::to_string(::getpid()));
  fs::create_directories(shm);
  dense_model(shm / "z_image_turbo-import.gguf", import_mib);
  dense_model(dir / "z_image_turbo-big.gguf", import_mib);
  dense_model(dir / "z_image_turbo-small.gguf", 1);
  const fs::path placed = models / "image/z-image-turbo";
  std::vector<double> across, cp, link_big, link_small;
  for (int round = 0; round < rounds; ++round) {
    auto start = Clock::now();
    auto result = place_image_model_file({models, shm / "z_image_turbo-import.gguf", std::nullopt, true, std::nullopt});
    across.push_back(seconds_since(start));
    if (!result) {
      std::fprintf(stderr, "import failed: %s\n", result.error().c_str());
      return 1;
    }
    fs::remove(placed / "z_image_turbo-import.gguf");
    start = Clock::now();
    if (!run({"cp", (shm / "z_image_turbo-import.gguf").string(), (dir / "cp-copy.gguf").string()})) return 1;
    cp.push_back(seconds_since(start));
    fs::remove(dir / "cp-copy.gguf");

    // Twenty placements each, alternating, so one slow system call under load does not decide.
    double big = 0, small = 0;
    for (int i = 0; i < 20; ++i) {
      for (auto [name, total] : {std::pair{"z_image_turbo-big.gguf", &big}, {"z_image_turbo-small.gguf", &small}}) {
        start = Clock::now();
        result = place_image_model_file({models, dir / name, std::nullopt, true, std::nullopt});
        *total += seconds_since(start) / 20;
        if (!result) return 1;
        fs::remove(placed / name);
      }
    }
    link_big.push_back(big);
    link_small.push_back(small);
  }

  std::printf("load average: %s\n\n", bench::load_average().c_str());
  std::printf("| case | ours (median ms) | peer (median ms) | peer / ours |\n|---|---:|---:|---:|\n");
  print_row("catalog, ComfyUI index rebuilt (cold) vs find", cold, find);
  print_row("catalog, index cached (warm) vs find", warm, find);
  print_row(("import " + std::to_string(import_mib) + " MiB from /dev/shm vs cp").c_str(), across, cp);
  print_row("import on one volume: large file vs 1 MiB file", link_big, link_small);
  fs::remove_all(shm);
  fs::remove_all(dir);
  return 0;
}
