/*
 * Collects processor, memory, disk and GPU facts from the system readers and nvidia-smi into one
 * record. `probe_hardware` drives the work: it fills memory totals and bandwidth first, because
 * the GPU list built at the end takes both. The parsers turn text they cannot use into none or a
 * skipped row, so one bad source does not stop the rest. By default, programs are started through
 * `run_hidden_command`, which finds them in the process-wide location cache that each probe clears
 * before it starts.
 */
#include "hardware/probe.h"

#include <algorithm>
#include <cstdlib>

#include "platform/process.h"
#include "util/json_reader.h"
#include "util/text.h"

namespace quillark {

namespace {

constexpr std::string_view kUnknownCpu = "未知处理器";
constexpr std::string_view kUnknownMemoryKind = "未知";

constexpr std::uint64_t kMiB = 1ull << 20;

}  // namespace

std::optional<WinProbe> parse_win_probe(std::string_view text) {
  static const RecordReader<WinAdapter> adapter_reader("WinAdapter", {
                                                                         field("name", &WinAdapter::name),
                                                                         field("vram", &WinAdapter::vram),
                                                                         field("driver", &WinAdapter::driver),
                                                                         field("matchingId", &WinAdapter::matching_id),
                                                                     });
  static const RecordReader<WinProbe> probe_reader("WinProbe",
                                                   {
                                                       field("adapters", &WinProbe::adapters, list_of(adapter_reader)),
                                                       field("memSpeed", &WinProbe::mem_speed),
                                                       field("memCount", &WinProbe::mem_count),
                                                       field("memType", &WinProbe::mem_type),
                                                   });
  // Trimming comes first, so that a byte order mark behind leading white space stands at the front
  // when the loop looks for it.
  std::string_view body = trim(text);
  constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
  while (body.starts_with(kByteOrderMark)) body.remove_prefix(kByteOrderMark.size());
  Result<WinProbe> probe = read_json_text(body, probe_reader);
  if (!probe) return std::nullopt;
  return std::move(*probe);
}

void apply_memory_modules(MemoryInfo& memory, const std::optional<WinProbe>& probe) {
  // All four fields are reset before anything is read, so a call without a probe also overwrites
  // figures left from earlier.
  memory.kind = std::string(kUnknownMemoryKind);
  memory.speed_mts = 0;
  memory.sticks = 0;
  memory.bandwidth_gbs = 45.0;
  if (!probe) return;

  const std::uint32_t type = probe->mem_type;
  const std::uint32_t speed = probe->mem_speed;
  // The type code outranks the speed, which only settles codes not listed here: code 26 at 4800
  // stays DDR4, while code 0 gives DDR5 at 5600, DDR4 at 3200 and leaves the kind unknown at 0.
  if (type == 24) {
    memory.kind = "DDR3";
  } else if (type == 26) {
    memory.kind = "DDR4";
  } else if (type == 34 || speed >= 4800) {
    memory.kind = "DDR5";
  } else if (speed >= 1) {
    memory.kind = "DDR4";
  }
  memory.speed_mts = speed;
  memory.sticks = probe->mem_count;
  // At most two channels are assumed.
  const double channels = probe->mem_count >= 2 ? 2.0 : 1.0;
  // Each channel moves 8 bytes per transfer, so two modules at 5600 MT/s give 5600 × 8 × 2 / 1000
  // = 89.6 GB/s and a single one gives 44.8. An unknown speed keeps the default.
  memory.bandwidth_gbs = speed == 0 ? 45.0 : static_cast<double>(speed) * 8.0 * channels / 1000.0;
}

WinProbe read_win_probe(const std::filesystem::path& root, const CommandRunner& run) {
  WinProbe probe;
  for (DisplayAdapter& adapter : read_display_adapters(root, run)) {
    probe.adapters.push_back(
        {std::move(adapter.name), adapter.vram, std::move(adapter.driver), std::move(adapter.matching_id)});
  }
  // Without a module list the three figures stay 0, which `apply_memory_modules` turns into its
  // unknown kind and default bandwidth.
  if (const std::optional<std::vector<MemoryModule>> modules = read_memory_modules(root)) {
    std::uint32_t configured = 0;
    std::uint32_t rated = 0;
    for (const MemoryModule& module : *modules) {
      configured = std::max(configured, module.configured_speed_mts);
      rated = std::max(rated, module.speed_mts);
    }
    // The rated maximum counts only when no module reports a configured speed: configured 0 and
    // 4800 with rated 5600 gives 4800.
    probe.mem_speed = configured != 0 ? configured : rated;
    probe.mem_count = static_cast<std::uint32_t>(modules->size());
    probe.mem_type = modules->empty() ? 0 : modules->front().smbios_type;
  }
  return probe;
}

std::vector<SmiGpu> parse_nvidia_gpu_rows(std::string_view text) {
  std::vector<SmiGpu> rows;
  for (std::string_view line : split_lines(text)) {
    const std::vector<std::string_view> fields = split_trimmed(line, ',');
    if (fields.size() < 4) continue;
    // The total is the one number a row cannot do without; an unreadable used figure merely counts
    // as 0.
    const std::optional<std::uint64_t> total = parse_unsigned<std::uint64_t>(fields[1]);
    if (!total) continue;
    SmiGpu row;
    row.name = fields[0];
    // With `nounits` the figures are bare MiB counts, so 24576 becomes 25769803776 bytes.
    row.total_bytes = *total * kMiB;
    row.used_bytes = parse_unsigned<std::uint64_t>(fields[2]).value_or(0) * kMiB;
    row.driver = fields[3];
    rows.push_back(std::move(row));
  }
  return rows;
}

std::optional<std::string> parse_cuda_version(std::string_view text) {
  constexpr std::string_view kMarker = "CUDA Version:";
  const std::size_t at = text.find(kMarker);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = trim_start(text.substr(at + kMarker.size()));
  // If the version runs to the end of the text, `end` is npos and `substr` keeps everything. "12.4
  // |" gives "12.4", and "N/A" gives an empty run and so none.
  const std::size_t end = rest.find_first_not_of("0123456789.");
  rest = rest.substr(0, end);
  if (rest.empty()) return std::nullopt;
  return std::string(rest);
}

ProgramLocations::ProgramLocations(std::function<std::optional<std::string>()> search_path)
    : search_path_(std::move(search_path)) {}

std::optional<std::string> ProgramLocations::process_search_path() {
  const char* path = std::getenv("PATH");
  return path != nullptr ? std::optional<std::string>(path) : std::nullopt;
}

std::optional<std::string> ProgramLocations::locate(const std::string& program) {
  if (program.find('/') != std::string::npos) return program;  // a path: nothing to search
  {
    std::lock_guard lock(mutex_);
    if (const auto known = found_.find(program); known != found_.end()) return known->second;
  }
  // The search runs unlocked, so two threads may look up the same name at once.
  std::optional<std::string> found = find_program(program, search_path_ ? search_path_() : std::nullopt);
  std::lock_guard lock(mutex_);
  // `try_emplace` keeps an entry another thread stored meanwhile, so both callers get the same
  // answer. The copy is made before the lock is released, so `forget` cannot remove the entry
  // under it.
  return found_.try_emplace(program, std::move(found)).first->second;
}

void ProgramLocations::forget() {
  std::lock_guard lock(mutex_);
  found_.clear();
}

ProgramLocations& program_locations() {
  static ProgramLocations* locations = new ProgramLocations();  // lives until exit; used from tasks
  return *locations;
}

std::optional<std::string> run_hidden_command(const std::string& program, const std::vector<std::string>& args,
                                              const HiddenCommandOptions& options) {
  const std::optional<std::string> file = options.locations->locate(program);
  if (!file) return std::nullopt;
  SpawnOptions spawn_options;
  spawn_options.argv.reserve(args.size() + 1);
  spawn_options.argv.push_back(*file);
  spawn_options.argv.insert(spawn_options.argv.end(), args.begin(), args.end());
  spawn_options.stdout_mode = OutputMode::capture;
  spawn_options.stderr_mode = OutputMode::discard;
  spawn_options.light = true;
  const Result<RunOutput> output = run(spawn_options, options.timeout);
  // A failed exit discards whatever was captured, so callers do not parse the partial output of a
  // failed run.
  if (!output || !output->status.success()) return std::nullopt;
  return lossy_utf8(output->out);
}

CommandRunner hidden_command_runner(HiddenCommandOptions options) {
  // The options are captured by value, so the runner may outlive the caller's object; the
  // `locations` pointer inside is still shared and must stay valid.
  return [options](const std::string& program, const std::vector<std::string>& args) {
    return run_hidden_command(program, args, options);
  };
}

std::vector<SmiGpu> query_nvidia_gpus(const CommandRunner& run) {
  // Calling an empty `std::function` would throw, so a missing runner is answered as no GPUs.
  if (!run) return {};
  const std::optional<std::string> text =
      run("nvidia-smi", {"--query-gpu=name,memory.total,memory.used,driver_version", "--format=csv,noheader,nounits"});
  if (!text) return {};
  return parse_nvidia_gpu_rows(*text);
}

HardwareInfo probe_hardware(const ProbeOptions& options) {
  HardwareInfo info;
  // This has to precede `read_win_probe`, the first step given `options.run`, or that step could
  // still be answered from old lookups.
  program_locations().forget();

  const std::vector<std::string> brands = read_cpu_brands(options.root);
  info.cpu.name = brands.empty() ? std::string(kUnknownCpu) : std::string(trim(brands.front()));
  // The brand list has one entry per logical processor, so its size is the count. It must be set
  // before the physical count below, which falls back to it.
  info.cpu.logical_cores = brands.empty() ? 1 : brands.size();

  if (const std::optional<MemoryTotals> totals = read_memory_totals(options.root)) {
    info.memory.total_bytes = totals->total_bytes;
    info.memory.available_bytes = totals->available_bytes;
  }

  info.cpu.physical_cores = read_physical_cores(options.root).value_or(info.cpu.logical_cores);

  if (options.cpu_features) {
    const CpuFeatures features = options.cpu_features();
    info.cpu.avx2 = features.avx2;
    info.cpu.avx512 = features.avx512f;
  }

  const WinProbe probe = read_win_probe(options.root, options.run);
  apply_memory_modules(info.memory, probe);

  for (const DiskEntry& disk : read_disks(options.root, options.volume_space)) {
    if (disk.removable || disk.total_bytes == 0) continue;
    // The last value is true for every kind other than `Hdd`. Mount paths may hold arbitrary
    // bytes, hence the conversion to valid UTF-8.
    info.disks.push_back({lossy_utf8(disk.mount), disk.total_bytes, disk.free_bytes, disk.kind != DiskKind::Hdd});
  }

  const std::vector<SmiGpu> smi_rows = query_nvidia_gpus(options.run);
  std::optional<std::string> cuda_version;
  // The plain run exists only for the CUDA version, so a machine without usable rows is spared a
  // second child process.
  if (!smi_rows.empty() && options.run) {
    if (const std::optional<std::string> text = options.run("nvidia-smi", {})) cuda_version = parse_cuda_version(*text);
  }

  GpuList list =
      build_gpu_list(probe.adapters, smi_rows, cuda_version, info.memory.total_bytes, info.memory.bandwidth_gbs);
  info.gpus = std::move(list.gpus);
  info.primary_gpu = list.primary_gpu;
  info.backend = std::move(list.backend);
  return info;
}

}  // namespace quillark
