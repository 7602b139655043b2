/*
 * Takes live samples of processor, memory, GPU and process load and writes them as JSON. Processor
 * load is the difference between two counter readings, so the monitor keeps the last readings
 * between calls and its mutex guards them. `sys_monitor` gathers the process ids and the
 * substitute GPU rows, then `sample_system` queries nvidia-smi, takes the lock and refreshes the
 * counters. The first sample reads the counters twice around a pause, since one reading gives no
 * rate.
 */
#include "hardware/monitor.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <thread>

#include "hardware/gpu_rules.h"
#include "util/runtime.h"
#include "util/text.h"

namespace quillark {

namespace {

// A decimal number read as a 32-bit float; none for anything else (such as "[N/A]").
std::optional<float> parse_f32(std::string_view text) {
  // std::from_chars accepts no leading plus sign, so it is cut off first.
  if (text.starts_with('+')) text.remove_prefix(1);
  float value = 0.0f;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// MiB as a float to bytes: fraction dropped, negative gives 0, too large gives the largest count.
std::uint64_t mib_to_bytes(std::optional<float> mib) {
  if (!mib) return 0;
  return u64_from_float(static_cast<double>(*mib)) << 20;
}

Json optional_f32(const std::optional<float>& value) { return value ? json_f32(*value) : Json(nullptr); }

}  // namespace

// The field order is that of the query in `query_gpus`; change both together. Lines with fewer
// than seven fields, such as a plain message, give no row. An unreadable "[N/A]" leaves a load,
// temperature or power field empty but turns a memory field into 0.
std::optional<GpuSample> parse_gpu_sample_line(std::string_view line) {
  const std::vector<std::string_view> fields = split_trimmed(line, ',');
  if (fields.size() < 7) return std::nullopt;
  GpuSample sample;
  sample.name = fields[0];
  sample.util = parse_f32(fields[1]);
  sample.vram_used = mib_to_bytes(parse_f32(fields[2]));
  sample.vram_total = mib_to_bytes(parse_f32(fields[3]));
  sample.temp = parse_f32(fields[4]);
  sample.power = parse_f32(fields[5]);
  sample.power_limit = parse_f32(fields[6]);
  return sample;
}

// Load, temperature and power stay empty in these rows and become null in the JSON. Unknown used
// memory becomes 0.
std::vector<GpuSample> fallback_gpu_rows(const std::optional<HardwareInfo>& hardware) {
  std::vector<GpuSample> rows;
  if (!hardware) return rows;
  for (const GpuInfo& gpu : hardware->gpus) {
    if (gpu.integrated) continue;
    GpuSample row;
    row.name = gpu.name;
    row.vram_used = gpu.vram_used_bytes.value_or(0);
    row.vram_total = gpu.vram_bytes;
    rows.push_back(std::move(row));
  }
  return rows;
}

Json system_sample_json(const SystemSample& sample) {
  Json gpus = Json::array();
  for (const GpuSample& gpu : sample.gpus) {
    Json row = Json::object();
    row["name"] = gpu.name;
    row["util"] = optional_f32(gpu.util);
    row["vram_used"] = gpu.vram_used;
    row["vram_total"] = gpu.vram_total;
    row["temp"] = optional_f32(gpu.temp);
    row["power"] = optional_f32(gpu.power);
    row["power_limit"] = optional_f32(gpu.power_limit);
    gpus.push_back(std::move(row));
  }
  Json procs = Json::array();
  for (const ProcSample& proc : sample.procs) {
    Json row = Json::object();
    row["name"] = proc.name;
    row["cpu"] = json_f32(proc.cpu);
    row["mem"] = proc.mem;
    procs.push_back(std::move(row));
  }
  Json out = Json::object();
  out["cpu"] = json_f32(sample.cpu);
  out["cpu_name"] = sample.cpu_name;
  out["cores"] = sample.cores;
  out["mem_used"] = sample.mem_used;
  out["mem_total"] = sample.mem_total;
  out["gpus"] = std::move(gpus);
  out["procs"] = std::move(procs);
  return out;
}

SystemMonitor::SystemMonitor(MonitorOptions options) : options_(std::move(options)) {}

void SystemMonitor::refresh_cpu() {
  const std::optional<CpuTimes> now = read_cpu_times(options_.root);
  // The counters are unsigned, so a step backwards would wrap; such a pair is skipped and the last
  // percentage stays. From total 1000 and busy 300 to total 1200 and busy 350, the load is 100 *
  // 50 / 200 = 25. The new reading becomes the baseline even when the pair was skipped.
  if (now && last_cpu_ && now->total > last_cpu_->total && now->busy >= last_cpu_->busy) {
    cpu_percent_ =
        100.0 * static_cast<double>(now->busy - last_cpu_->busy) / static_cast<double>(now->total - last_cpu_->total);
  }
  if (now) last_cpu_ = now;
}

void SystemMonitor::refresh_processes(const std::vector<TrackedProcess>& tracked) {
  const auto now = std::chrono::steady_clock::now();
  const double ticks_per_second = static_cast<double>(clock_ticks_per_second());
  for (const TrackedProcess& process : tracked) {
    const std::optional<ProcessCounters> counters = read_process_counters(options_.root, process.pid);
    if (!counters) {
      processes_.erase(process.pid);  // ended: no row
      continue;
    }
    const auto known = processes_.find(process.pid);
    ProcessState next{counters->cpu_ticks, now, 0.0, counters->rss_bytes};
    if (known != processes_.end()) {
      const double seconds = std::chrono::duration<double>(now - known->second.at).count();
      // A counter below the last one, as when the id now belongs to another process, counts as no
      // work done.
      const std::uint64_t ticks =
          counters->cpu_ticks >= known->second.cpu_ticks ? counters->cpu_ticks - known->second.cpu_ticks : 0;
      // This is the share of one core and can pass 100: at 100 ticks per second, 150 ticks within
      // one second give 150. `sample_system` divides it by the core count.
      next.cpu_percent = seconds > 0 ? 100.0 * static_cast<double>(ticks) / ticks_per_second / seconds : 0.0;
    }
    processes_[process.pid] = next;
  }
}

// Uses only `options_`, not the guarded counters, so it can run without the lock.
// "noheader,nounits" leaves bare numbers that `parse_f32` can read.
std::optional<std::string> SystemMonitor::query_gpus() const {
  if (!options_.run) return std::nullopt;
  return options_.run("nvidia-smi", {"--query-gpu=name,utilization.gpu,memory.used,memory.total,temperature.gpu,"
                                     "power.draw,power.limit",
                                     "--format=csv,noheader,nounits"});
}

SystemSample SystemMonitor::sample_system(const std::vector<TrackedProcess>& tracked,
                                          const std::vector<GpuSample>& fallback) {
  // nvidia-smi can take seconds on a busy driver: it runs before the lock, so a second caller never
  // waits for it, only for the counters.
  const std::optional<std::string> smi = query_gpus();
  std::lock_guard lock(mutex_);
  // Read only for the first sample and kept; this must come before `started_` is set.
  if (!started_) brands_ = read_cpu_brands(options_.root);

  refresh_cpu();
  std::optional<MemoryTotals> memory = read_memory_totals(options_.root);
  if (!tracked.empty()) refresh_processes(tracked);

  // The first sample has no earlier counters: measure over one short pause instead.
  if (!started_) {
    started_ = true;
    // The lock is held through the pause, so a second caller arriving now waits and then finds a
    // baseline in place.
    std::this_thread::sleep_for(options_.first_pause);
    refresh_cpu();
    if (!tracked.empty()) refresh_processes(tracked);
  }

  // The number of brand entries serves as the core count. At least 1 keeps the division below
  // valid when none could be read.
  const std::uint64_t n = std::max<std::uint64_t>(brands_.size(), 1);
  SystemSample sample;
  for (const TrackedProcess& process : tracked) {
    const auto known = processes_.find(process.pid);
    if (known == processes_.end()) continue;
    sample.procs.push_back({process.name, static_cast<float>(known->second.cpu_percent / static_cast<double>(n)),
                            known->second.rss_bytes});
  }

  if (smi) {
    for (std::string_view line : split_lines(*smi)) {
      if (std::optional<GpuSample> row = parse_gpu_sample_line(line)) sample.gpus.push_back(std::move(*row));
    }
  }
  // Covers a failed query as well as output without a single usable line.
  if (sample.gpus.empty()) sample.gpus = fallback;

  sample.cpu = static_cast<float>(cpu_percent_);
  sample.cpu_name = brands_.empty() ? std::string() : std::string(trim(brands_.front()));
  sample.cores = n;
  if (memory) {
    sample.mem_total = memory->total_bytes;
    // More available than total memory would wrap the unsigned difference, so it counts as 0 used.
    sample.mem_used = memory->available_bytes > memory->total_bytes ? 0 : memory->total_bytes - memory->available_bytes;
  }
  return sample;
}

// Callers share this one instance and so its baselines: each load figure covers the time since the
// previous sample, whoever asked for it.
SystemMonitor& system_monitor() {
  static SystemMonitor* monitor = new SystemMonitor();  // lives until exit; never destroyed under a task
  return *monitor;
}

// Only the process id is copied out of the slot, so nothing refers to the server record once
// `with` returns.
std::vector<TrackedProcess> tracked_processes(const Guarded<std::optional<ModelServerProcess>>& server,
                                              std::optional<int> image_engine_pid) {
  std::vector<TrackedProcess> tracked;
  const std::optional<int> server_pid = server.with([](const std::optional<ModelServerProcess>& slot) {
    return slot ? std::optional<int>(slot->child.pid()) : std::nullopt;
  });
  if (server_pid) tracked.push_back({std::string(kModelServerProcessName), *server_pid});
  if (image_engine_pid) tracked.push_back({std::string(kImageEngineProcessName), *image_engine_pid});
  return tracked;
}

Result<SystemSample> sys_monitor(const Guarded<std::optional<ModelServerProcess>>& server,
                                 const Guarded<std::optional<HardwareInfo>>& hardware, SystemMonitor& monitor,
                                 std::optional<int> image_engine_pid) {
  // Both slots are read before sampling starts, so neither is in use during the nvidia-smi query
  // or the first pause.
  const std::vector<TrackedProcess> tracked = tracked_processes(server, image_engine_pid);
  const std::vector<GpuSample> fallback =
      hardware.with([](const std::optional<HardwareInfo>& hardware) { return fallback_gpu_rows(hardware); });
  return capture_errors([&]() -> Result<SystemSample> { return monitor.sample_system(tracked, fallback); });
}

}  // namespace quillark
