// The system-information reader: processor, memory, memory modules, disks, display adapters and load,
// read from /proc, /sys, the udev database and a few programs.
//
// Every reader takes the system root (normally "/"; tests pass a fixture tree) and, where it runs a
// program, a `CommandRunner`, so each can be pointed at fixtures and stub programs. Readers only read:
// they never write, never throw, take no lock and keep no state; each is safe from any thread. A source
// that cannot be read gives an empty answer (nullopt or an empty list), never an error.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quillark {

// Runs a program found on the search path with the given arguments and gives its standard output
// only when it ended with exit status 0 (the hardware module's `run_hidden_command` is the real one).
using CommandRunner =
    std::function<std::optional<std::string>(const std::string& program, const std::vector<std::string>& args)>;

// --- Processor -----------------------------------------------------------------------------------

// The brand text of every logical processor in /proc/cpuinfo, in order ("" for one without a
// "model name"); empty when the file cannot be read.
std::vector<std::string> read_cpu_brands(const std::filesystem::path& root);

// The number of distinct physical cores (package, die and core id) in the sysfs topology of the
// online processors; none when no topology can be read.
std::optional<std::uint64_t> read_physical_cores(const std::filesystem::path& root);

// What the processor this program runs on supports (and the OS has enabled), by CPUID.
struct CpuFeatures {
  bool avx2 = false;
  bool avx512f = false;
};
CpuFeatures read_cpu_features();

// --- Memory --------------------------------------------------------------------------------------

struct MemoryTotals {
  std::uint64_t total_bytes = 0;
  std::uint64_t available_bytes = 0;  // MemAvailable
};
std::optional<MemoryTotals> read_memory_totals(const std::filesystem::path& root);

// One populated memory slot from the DMI properties udev records for the machine
// (/run/udev/data/+dmi:id). `smbios_type` is the SMBIOS memory type code (26 for DDR4, 34 for DDR5),
// 0 when the type text is unknown.
struct MemoryModule {
  std::uint32_t speed_mts = 0;
  std::uint32_t configured_speed_mts = 0;
  std::uint32_t smbios_type = 0;
};
// The populated slots in slot order; none when udev has no DMI record (containers, virtual machines
// without SMBIOS tables).
std::optional<std::vector<MemoryModule>> read_memory_modules(const std::filesystem::path& root);

// --- Disks ---------------------------------------------------------------------------------------

enum class DiskKind { Hdd, Ssd, Unknown };

// One mounted volume backed by a block device: one entry per device, at the first mount point that is
// a folder, in the order of /proc/self/mountinfo.
struct DiskEntry {
  std::string mount;                  // absolute path on the running system (without the root prefix)
  std::string device;                 // "major:minor" as mountinfo gives it
  DiskKind kind = DiskKind::Unknown;  // from sysfs `queue/rotational`; unknown when unreadable
  bool removable = false;             // sysfs `removable` of the disk
  std::uint64_t total_bytes = 0;
  std::uint64_t free_bytes = 0;  // free bytes of the whole volume, not the caller's quota
};

struct VolumeSpace {
  std::uint64_t total_bytes = 0;
  std::uint64_t free_bytes = 0;
};
using VolumeSpaceReader = std::function<std::optional<VolumeSpace>(const std::filesystem::path& folder)>;

// statvfs of a folder; none when it fails.
std::optional<VolumeSpace> statvfs_space(const std::filesystem::path& folder);

// The disk list. A volume whose space cannot be read is left out. Removable volumes and volumes of
// size 0 are listed: callers choose what to keep.
std::vector<DiskEntry> read_disks(const std::filesystem::path& root, const VolumeSpaceReader& space = statvfs_space);

// --- Display adapters ----------------------------------------------------------------------------

// One PCI display controller. `matching_id` is "PCI\VEN_xxxx&DEV_yyyy" (upper-case hex). `name` comes
// from `vulkaninfo --summary` (never a CPU device such as llvmpipe), else from the PCI id database,
// else it is the matching id. `vram` is the amdgpu driver's figure, 0 when the driver gives none.
// `driver` is the Vulkan driver's version text, else the kernel module's version, else "".
struct DisplayAdapter {
  std::string name;
  std::uint64_t vram = 0;
  std::string driver;
  std::string matching_id;
};
std::vector<DisplayAdapter> read_display_adapters(const std::filesystem::path& root, const CommandRunner& run);

// --- Load ----------------------------------------------------------------------------------------

// The machine's processor time counters from /proc/stat, in clock ticks.
struct CpuTimes {
  std::uint64_t busy = 0;
  std::uint64_t total = 0;
};
std::optional<CpuTimes> read_cpu_times(const std::filesystem::path& root);

// One process's processor time (user + system, clock ticks) and resident memory; none when the
// process does not exist or has ended (a zombie counts as ended).
struct ProcessCounters {
  std::uint64_t cpu_ticks = 0;
  std::uint64_t rss_bytes = 0;
};
std::optional<ProcessCounters> read_process_counters(const std::filesystem::path& root, int pid);

// The bytes a process has read through read-like calls so far (`rchar` of /proc/<pid>/io: the
// read-transfer count, page-cache hits included); none when the process is gone or the file cannot be
// read (another user's process).
std::optional<std::uint64_t> read_process_read_bytes(const std::filesystem::path& root, int pid);

// Clock ticks per second of the counters above.
std::uint64_t clock_ticks_per_second();

}  // namespace quillark
