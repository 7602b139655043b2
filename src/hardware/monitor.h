// The system monitor: one sample of the machine's load for the monitor page (`sys_monitor`).
//
// A sample holds overall processor use, the processor's name and logical count, memory use, one row per
// GPU (from nvidia-smi's load query, else the cached hardware record's discrete GPUs) and one row per
// running engine process. Processor figures are measured between consecutive samples of one
// `SystemMonitor`; the first sample pauses once (200 ms by default) so it has an interval to measure.
//
// Locks: `sys_monitor` takes the model-server slot and the hardware slot one after the other, each only
// to copy out. A `SystemMonitor` holds its own lock for a whole sample, nvidia-smi run included (that
// run is bounded by its time-out), so overlapping samples wait for each other. `sample_system` blocks:
// run it from a task of the runtime, never from the main thread. Nothing here throws.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hardware/hardware_info.h"
#include "hardware/probe.h"
#include "platform/sysinfo.h"
#include "server/server_process.h"
#include "util/guarded.h"
#include "util/json.h"
#include "util/result.h"

namespace quillark {

class CommandRegistry;

struct ProcSample {
  std::string name;
  float cpu = 0.0f;       // percent of the whole machine
  std::uint64_t mem = 0;  // resident bytes
};

struct GpuSample {
  std::string name;
  std::optional<float> util;  // percent
  std::uint64_t vram_used = 0;
  std::uint64_t vram_total = 0;
  std::optional<float> temp;         // degrees Celsius
  std::optional<float> power;        // watts drawn
  std::optional<float> power_limit;  // watts

  bool operator==(const GpuSample&) const = default;
};

struct SystemSample {
  float cpu = 0.0f;  // overall processor use in percent
  std::string cpu_name;
  std::uint64_t cores = 1;
  std::uint64_t mem_used = 0;
  std::uint64_t mem_total = 0;
  std::vector<GpuSample> gpus;
  std::vector<ProcSample> procs;
};

// An engine process to sample: its display name and process id.
struct TrackedProcess {
  std::string name;
  int pid = 0;
};

// The display names of the two engines.
inline constexpr std::string_view kModelServerProcessName = "对话模型";
inline constexpr std::string_view kImageEngineProcessName = "画图 / 视频引擎";

// One line of `nvidia-smi --query-gpu=name,utilization.gpu,memory.used,memory.total,temperature.gpu,
// power.draw,power.limit --format=csv,noheader,nounits`; none for a line of fewer than seven fields.
std::optional<GpuSample> parse_gpu_sample_line(std::string_view line);

// Rows for the discrete GPUs of a cached record, with no load figures.
std::vector<GpuSample> fallback_gpu_rows(const std::optional<HardwareInfo>& hardware);

// The reply's JSON: keys in field order, 32-bit floats in shortest form, null for absent or
// non-finite values.
Json system_sample_json(const SystemSample& sample);

struct MonitorOptions {
  std::filesystem::path root = "/";
  CommandRunner run = hidden_command_runner();
  std::chrono::milliseconds first_pause{200};
};

// The system-information object: the processor list, the previous counters and the process table.
class SystemMonitor {
 public:
  explicit SystemMonitor(MonitorOptions options = {});

  // Takes one sample: the GPU query first, without the lock, then the counters under it.
  SystemSample sample_system(const std::vector<TrackedProcess>& tracked, const std::vector<GpuSample>& fallback);

 private:
  struct ProcessState {
    std::uint64_t cpu_ticks = 0;
    std::chrono::steady_clock::time_point at;
    double cpu_percent = 0.0;  // of one logical processor
    std::uint64_t rss_bytes = 0;
  };

  std::optional<std::string> query_gpus() const;
  void refresh_cpu();
  void refresh_processes(const std::vector<TrackedProcess>& tracked);

  MonitorOptions options_;
  std::mutex mutex_;
  bool started_ = false;
  std::vector<std::string> brands_;
  std::optional<CpuTimes> last_cpu_;
  double cpu_percent_ = 0.0;
  std::map<int, ProcessState> processes_;
};

// The process-wide object, created by the first call and kept until exit.
SystemMonitor& system_monitor();

// The tracked engine processes, in order: the model server (from its slot), then the image engine
// (`image_engine_pid`: the pid its slot holds, if any).
std::vector<TrackedProcess> tracked_processes(const Guarded<std::optional<ModelServerProcess>>& server,
                                              std::optional<int> image_engine_pid = std::nullopt);

// The command's body: tracked processes from the model-server slot and fallback rows from the hardware
// slot (AppState's `server` and `hardware`), then one sample.
Result<SystemSample> sys_monitor(const Guarded<std::optional<ModelServerProcess>>& server,
                                 const Guarded<std::optional<HardwareInfo>>& hardware,
                                 SystemMonitor& monitor = system_monitor(),
                                 std::optional<int> image_engine_pid = std::nullopt);

// Attaches `sys_monitor` (asynchronous: the sample blocks).
void attach_monitor_commands(CommandRegistry& registry);

}  // namespace quillark
