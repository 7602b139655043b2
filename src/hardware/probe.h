// The hardware probe: fills one `HardwareInfo` from scratch (processor, memory, fixed disks, GPUs).
//
// `probe_hardware` asks the system-information reader (platform/sysinfo.h) and nvidia-smi, and hands the
// raw GPU material to the GPU list rules (gpu_rules.h). It blocks while its child programs run (each
// bounded by a time-out that kills it), keeps no state, takes no lock and never fails: every source that
// fails leaves its fields at their defaults. Two probes may run at once.
//
// The adapter list and the memory-module figures are gathered into a `WinProbe`, the shape the adapter
// probe prints as one JSON line; `parse_win_probe` is the strict reader of that line, kept so the rules
// of that form hold wherever such a line comes from.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hardware/gpu_rules.h"
#include "hardware/hardware_info.h"
#include "platform/sysinfo.h"

namespace quillark {

// The adapter and memory-module material of the probe.
struct WinProbe {
  std::vector<WinAdapter> adapters;
  std::uint32_t mem_speed = 0;  // highest configured speed of the modules (MT/s), else highest rated
  std::uint32_t mem_count = 0;  // number of modules
  std::uint32_t mem_type = 0;   // SMBIOS memory type code of the first module

  bool operator==(const WinProbe&) const = default;
};

// Reads the probe's output line: white space around it and any number of leading U+FEFF are skipped;
// the value is an object (`adapters`, `memSpeed`, `memCount`, `memType`) or an array of the four values
// in that order, and each adapter likewise (`name`, `vram`, `driver`, `matchingId`). Unknown keys are
// skipped, missing keys take their defaults; a repeated key, a wrong type (negative, fractional or too
// large numbers, null), a syntax error or anything after the value makes the whole line unusable: none.
std::optional<WinProbe> parse_win_probe(std::string_view text);

// The memory kind, speed, module count and bandwidth from the probe's module figures; without a usable
// probe: "未知", 0, 0 and 45.0 GB/s.
void apply_memory_modules(MemoryInfo& memory, const std::optional<WinProbe>& probe);

// The WinProbe of this machine: PCI display adapters and the DMI memory modules.
WinProbe read_win_probe(const std::filesystem::path& root, const CommandRunner& run);

// The rows of `nvidia-smi --query-gpu=name,memory.total,memory.used,driver_version
// --format=csv,noheader,nounits`; unusable lines are skipped.
std::vector<SmiGpu> parse_nvidia_gpu_rows(std::string_view text);

// The run of digits and dots after the first "CUDA Version:" of plain `nvidia-smi` output; none when it
// is missing or empty.
std::optional<std::string> parse_cuda_version(std::string_view text);

// Where the programs that hidden commands run were found along PATH. Each name is looked up once and
// the answer kept, found or not, so a command a timer repeats (the monitor's GPU query every 2 s)
// searches nothing again and, for a program that is not installed, starts nothing at all. `forget`
// drops the answers; the probe calls it, so a program installed meanwhile is found when the hardware is
// detected again. Safe from any thread; the lock is held only around the map, never across a lookup.
class ProgramLocations {
 public:
  // `search_path` gives the PATH to search at each lookup (none: PATH unset); the process's own by
  // default.
  explicit ProgramLocations(std::function<std::optional<std::string>()> search_path = process_search_path);

  // The file to start for `program`, or none when the search path holds none. A program named by a
  // path (holding a "/") is answered as it is, never searched or kept.
  std::optional<std::string> locate(const std::string& program);
  void forget();

  // The PATH of this process, none when it is unset.
  static std::optional<std::string> process_search_path();

 private:
  std::function<std::optional<std::string>()> search_path_;
  std::mutex mutex_;
  std::map<std::string, std::optional<std::string>> found_;
};

// The locations every hidden command of the process uses by default.
ProgramLocations& program_locations();

struct HiddenCommandOptions {
  // A child still running after this long is killed with its process group and counts as failed.
  std::chrono::milliseconds timeout{10'000};
  // Where the program is looked up (never null).
  ProgramLocations* locations = &program_locations();
};

// Runs `program` (looked up along PATH through `options.locations`: a program that is not found fails
// at once, starting nothing) with `args`, standard input empty, both output pipes read together. The
// child is started without copying Quillark's memory (the process layer's light start). Gives standard
// output (invalid UTF-8 replaced by U+FFFD) only when the child started and exited with status 0
// within the time-out; none otherwise. Standard error is discarded. Blocks; never throws.
std::optional<std::string> run_hidden_command(const std::string& program, const std::vector<std::string>& args,
                                              const HiddenCommandOptions& options = {});

// run_hidden_command as a CommandRunner.
CommandRunner hidden_command_runner(HiddenCommandOptions options = {});

// The nvidia-smi GPU query; empty when nvidia-smi is missing, fails or prints no usable line.
std::vector<SmiGpu> query_nvidia_gpus(const CommandRunner& run);

struct ProbeOptions {
  std::filesystem::path root = "/";
  CommandRunner run = hidden_command_runner();
  std::function<CpuFeatures()> cpu_features = read_cpu_features;
  VolumeSpaceReader volume_space = statvfs_space;
};

// Detects the hardware from scratch; the programs it and the hidden commands run are looked up anew
// (`program_locations` forgets what it found before).
HardwareInfo probe_hardware(const ProbeOptions& options = {});

}  // namespace quillark
