/*
 * Gathers processor, memory, disk, display and process figures, chiefly from the text files that
 * the Linux kernel and udev publish. The readers that take a `root` build their paths through one
 * helper, so they can be pointed at a copy of the system's tree. Free space and the output of
 * vulkaninfo come through functions the caller passes in. Small parsers for numbers, pairs and
 * blank-separated words serve the readers, and nothing read is kept between calls. Missing or
 * malformed input yields an empty optional, an empty list, a skipped entry or a zero instead of an
 * error.
 */
#include "platform/sysinfo.h"

#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string_view>
#include <system_error>
#include <tuple>
#include "util/file_read.h"
#include "util/text.h"

namespace quillark {

namespace fs = std::filesystem;

namespace {

// A path of the running system inside `root`.
fs::path under(const fs::path& root, std::string_view absolute) {
  // Joining an absolute path with `/` would discard `root`, so the leading slashes go first: root
  // "/tmp/r" and "/proc/stat" give "/tmp/r/proc/stat".
  std::string_view rel = absolute;
  while (!rel.empty() && rel.front() == '/') rel.remove_prefix(1);
  return root / fs::path(std::string(rel));
}

// The words are views into `text`, which must outlive them. Runs of blanks make no empty words:
// "cpu  10 20" gives three.
std::vector<std::string_view> split_blanks(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    const std::size_t start = i;
    while (i < text.size() && text[i] != ' ' && text[i] != '\t') ++i;
    if (i > start) words.push_back(text.substr(start, i - start));
  }
  return words;
}

// The whole trimmed text has to be one number that fits T, so "12 kB", an empty text and an
// overflow all give nullopt. std::from_chars does not accept a "0x" prefix, hence its removal:
// "0x10de" in base 16 gives 4318.
template <class T>
std::optional<T> parse_number(std::string_view text, int base = 10) {
  text = trim(text);
  if (base == 16 && (text.starts_with("0x") || text.starts_with("0X"))) text.remove_prefix(2);
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

template <class T>
std::optional<T> read_number_file(const fs::path& path, int base = 10) {
  const std::optional<std::string> text = read_whole_file(path);
  if (!text) return std::nullopt;
  return parse_number<T>(*text, base);
}

// "key : value" of /proc/cpuinfo and "key: value kB" of /proc/meminfo.
std::optional<std::pair<std::string_view, std::string_view>> key_value(std::string_view line) {
  // Splitting at the first colon lets the value hold further colons.
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  return std::pair{trim(line.substr(0, colon)), trim(line.substr(colon + 1))};
}

// mountinfo writes blanks, tabs, line feeds and backslashes in paths as three-digit octal escapes.
std::string unescape_mount_path(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // "\040" becomes 0*64 + 4*8 + 0 = 32, a blank; the loop's own step then passes the third
    // digit. A backslash without three octal digits after it is kept as it stands.
    if (text[i] == '\\' && i + 3 < text.size()) {
      const std::string_view digits = text.substr(i + 1, 3);
      if (std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '7'; })) {
        out += static_cast<char>((digits[0] - '0') * 64 + (digits[1] - '0') * 8 + (digits[2] - '0'));
        i += 3;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

// The sysfs folder of the block device behind a mount: by device number, else by the source's name.
std::optional<fs::path> block_device_dir(const fs::path& root, std::string_view device, std::string_view source) {
  std::error_code ec;
  // Major number 0 marks devices without a block device of their own, as btrfs mounts report, so
  // those go straight to the lookup by name.
  if (!device.starts_with("0:")) {
    const fs::path by_number = under(root, "/sys/dev/block") / std::string(device);
    if (fs::exists(by_number, ec)) {
      const fs::path dir = fs::canonical(by_number, ec);
      if (!ec) return dir;
    }
  }
  // A source such as /dev/mapper/name is usually a link to a node like /dev/dm-0, and
  // /sys/class/block goes by the node's name. If the link cannot be resolved, the last part of the
  // source is tried as it is.
  fs::path name = fs::path(std::string(source)).filename();
  const fs::path resolved = fs::canonical(under(root, source), ec);
  if (!ec) name = resolved.filename();
  const fs::path by_name = under(root, "/sys/class/block") / name;
  if (fs::exists(by_name, ec)) {
    // Entries here are links into /sys/devices. The caller steps up from a partition to its disk,
    // which works only on the resolved path.
    const fs::path dir = fs::canonical(by_name, ec);
    if (!ec) return dir;
  }
  return std::nullopt;
}

// The SMBIOS memory type names as udev's DMI reader writes them; the code is the position + 1.
// clang-format off
constexpr std::array<std::string_view, 36> kSmbiosMemoryTypes = {
    "Other", "Unknown", "DRAM",   "EDRAM", "VRAM",     "SRAM",     "RAM",    "ROM",      "Flash",
    "EEPROM", "FEPROM", "EPROM",  "CDRAM", "3DRAM",    "SDRAM",    "SGRAM",  "RDRAM",    "DDR",
    "DDR2", "DDR2 FB-DIMM", "Reserved", "Reserved", "Reserved", "DDR3", "FBD2", "DDR4", "LPDDR",
    "LPDDR2", "LPDDR3", "LPDDR4", "Logical non-volatile device", "HBM", "HBM2", "DDR5", "LPDDR5", "HBM3"};
// clang-format on

std::uint32_t smbios_memory_type(std::string_view text) {
  // "DDR4" stands at index 25 and gives 26. "Reserved" fills several places and so names no single
  // code; like unknown text, it gives 0.
  for (std::size_t i = 0; i < kSmbiosMemoryTypes.size(); ++i) {
    if (kSmbiosMemoryTypes[i] == text && kSmbiosMemoryTypes[i] != "Reserved") return static_cast<std::uint32_t>(i + 1);
  }
  return 0;
}

// Fields whose key is absent from the summary, and ids that do not parse, stay empty or zero.
struct VulkanDevice {
  std::uint32_t vendor_id = 0;
  std::uint32_t device_id = 0;
  std::string type;
  std::string name;
  std::string driver_info;
};

// The "GPUn:" blocks of `vulkaninfo --summary`, each a list of "key = value" lines.
std::vector<VulkanDevice> parse_vulkan_summary(std::string_view text) {
  std::vector<VulkanDevice> devices;
  // Points into the vector, which may move its elements as it grows; that is harmless because
  // `current` is set anew with each element added.
  VulkanDevice* current = nullptr;
  for (std::string_view raw : split_lines(text)) {
    const std::string_view line = trim(raw);
    // For "GPU0:" the part between the prefix and the colon is substr(3, 1), "0". Text there that
    // is not a number does not open a block.
    if (line.size() > 4 && line.starts_with("GPU") && line.back() == ':' &&
        parse_number<unsigned>(line.substr(3, line.size() - 4))) {
      current = &devices.emplace_back();
      continue;
    }
    if (!current) continue;
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = trim(line.substr(0, eq));
    const std::string_view value = trim(line.substr(eq + 1));
    if (key == "vendorID") current->vendor_id = parse_number<std::uint32_t>(value, 16).value_or(0);
    if (key == "deviceID") current->device_id = parse_number<std::uint32_t>(value, 16).value_or(0);
    if (key == "deviceType") current->type = value;
    if (key == "deviceName") current->name = value;
    if (key == "driverInfo") current->driver_info = value;
  }
  // Software renderers report a CPU device type and are no display adapter. They are removed after
  // the loop because the type is known only once the block has been read, and erasing earlier
  // would upset `current`.
  std::erase_if(devices,
                [](const VulkanDevice& d) { return d.type.find("CPU") != std::string::npos || d.name.empty(); });
  return devices;
}

// The name the PCI id database gives a device: the marketing name in brackets when there is one,
// after the vendor's name.
std::optional<std::string> pci_database_name(const fs::path& root, std::uint32_t vendor, std::uint32_t device) {
  // If the first file is absent or does not list the device, the second is tried.
  for (const char* file : {"/usr/share/misc/pci.ids", "/usr/share/hwdata/pci.ids"}) {
    const std::optional<std::string> text = read_whole_file(under(root, file));
    if (!text) continue;
    std::string vendor_name;
    bool in_vendor = false;
    for (std::string_view line : split_lines(*text)) {
      if (line.empty() || line.front() == '#') continue;
      // In this format a vendor's line starts at the margin, its devices are indented by one tab
      // and their subsystems by two.
      if (line.front() != '\t') {
        // The next line at the margin ends the wanted vendor's block, so the device cannot be in
        // the rest of this file.
        if (in_vendor) break;
        if (parse_number<std::uint32_t>(line.substr(0, 4), 16) == vendor && line.size() > 6) {
          in_vendor = true;
          vendor_name = trim(line.substr(4));
        }
        continue;
      }
      // Skips other vendors' devices, lines too short to hold an id and a name, and the subsystem
      // lines, which have a second tab.
      if (!in_vendor || line.size() < 7 || line[1] == '\t') continue;
      if (parse_number<std::uint32_t>(line.substr(1, 4), 16) != device) continue;
      std::string_view device_name = trim(line.substr(5));
      // "AB12 [Model 5]" is cut to "Model 5"; without a pair of brackets the whole name is used.
      const std::size_t open = device_name.find('[');
      const std::size_t close = device_name.rfind(']');
      if (open != std::string_view::npos && close != std::string_view::npos && close > open) {
        device_name = device_name.substr(open + 1, close - open - 1);
      }
      return vendor_name + " " + std::string(device_name);
    }
  }
  return std::nullopt;
}

// Fills from the last digit backwards, so 0x3EA gives "03EA"; bits above the lowest sixteen are
// dropped.
std::string hex4_upper(std::uint32_t value) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out(4, '0');
  for (int i = 3; i >= 0; --i) {
    out[static_cast<std::size_t>(i)] = kDigits[value & 0xF];
    value >>= 4;
  }
  return out;
}

}  // namespace

// The entry is added at the "processor" line, so a processor without a model name still counts,
// with an empty string.
std::vector<std::string> read_cpu_brands(const fs::path& root) {
  std::vector<std::string> brands;
  const std::optional<std::string> text = read_whole_file(under(root, "/proc/cpuinfo"));
  if (!text) return brands;
  for (std::string_view line : split_lines(*text)) {
    const auto kv = key_value(line);
    if (!kv) continue;
    if (kv->first == "processor") brands.emplace_back();
    if (kv->first == "model name" && !brands.empty()) brands.back() = kv->second;
  }
  return brands;
}

// Counts distinct package, die and core triples. Core ids may repeat from one package to the next,
// so they are not enough alone, while two hardware threads of one core share a triple: four
// processors on two cores give 2.
std::optional<std::uint64_t> read_physical_cores(const fs::path& root) {
  std::set<std::tuple<long, long, long>> cores;
  std::error_code ec;
  // With the error_code overload, a folder that cannot be opened gives an empty loop, and so
  // nullopt at the end.
  for (const fs::directory_entry& entry : fs::directory_iterator(under(root, "/sys/devices/system/cpu"), ec)) {
    const std::string name = entry.path().filename().string();
    // The folder also holds entries such as cpufreq and cpuidle, which the number check after
    // "cpu" rules out.
    if (name.size() < 4 || !name.starts_with("cpu") || !parse_number<unsigned>(std::string_view(name).substr(3))) {
      continue;
    }
    const fs::path topology = entry.path() / "topology";
    const std::optional<long> package = read_number_file<long>(topology / "physical_package_id");
    const std::optional<long> core = read_number_file<long>(topology / "core_id");
    if (!package || !core) continue;  // offline processors have no topology
    cores.emplace(*package, read_number_file<long>(topology / "die_id").value_or(0), *core);
  }
  if (cores.empty()) return std::nullopt;
  return cores.size();
}

// On other architectures the features keep their default values.
CpuFeatures read_cpu_features() {
  CpuFeatures features;
#if defined(__x86_64__) || defined(__i386__)
  __builtin_cpu_init();
  features.avx2 = __builtin_cpu_supports("avx2");
  features.avx512f = __builtin_cpu_supports("avx512f");
#endif
  return features;
}

std::optional<MemoryTotals> read_memory_totals(const fs::path& root) {
  const std::optional<std::string> text = read_whole_file(under(root, "/proc/meminfo"));
  if (!text) return std::nullopt;
  std::optional<std::uint64_t> total;
  std::optional<std::uint64_t> available;
  for (std::string_view line : split_lines(*text)) {
    const auto kv = key_value(line);
    if (!kv) continue;
    std::string_view value = kv->second;
    // The number is in KiB whatever its "kB" label suggests: "16384 kB" gives 16384 * 1024 =
    // 16777216 bytes.
    if (value.ends_with("kB")) value.remove_suffix(2);
    const std::optional<std::uint64_t> kib = parse_number<std::uint64_t>(value);
    if (!kib) continue;
    if (kv->first == "MemTotal") total = *kib * 1024;
    if (kv->first == "MemAvailable") available = *kib * 1024;
  }
  // The total is required, but a missing MemAvailable, as on old kernels, is reported as 0.
  if (!total) return std::nullopt;
  return MemoryTotals{*total, available.value_or(0)};
}

// Reads udev's stored record of the DMI data. nullopt means there is no such record, while an
// empty list means that it was read and yielded no modules.
std::optional<std::vector<MemoryModule>> read_memory_modules(const fs::path& root) {
  const std::optional<std::string> text = read_whole_file(under(root, "/run/udev/data/+dmi:id"));
  if (!text) return std::nullopt;
  struct Slot {
    bool present = false;
    MemoryModule module;
  };
  // Properties of one slot are gathered under its number, whatever order their lines come in, and
  // the map then yields the modules in slot order.
  std::map<unsigned, Slot> slots;
  for (std::string_view line : split_lines(*text)) {
    constexpr std::string_view kPrefix = "E:MEMORY_DEVICE_";
    if (!line.starts_with(kPrefix)) continue;
    line.remove_prefix(kPrefix.size());
    // After the prefix, "0_SPEED_MTS=3200" splits at its first underscore and its equals sign into
    // index 0, key "SPEED_MTS" and value "3200". An underscore found only after the equals sign
    // belongs to the value, so that line is skipped.
    const std::size_t underscore = line.find('_');
    const std::size_t eq = line.find('=');
    if (underscore == std::string_view::npos || eq == std::string_view::npos || eq < underscore) continue;
    const std::optional<unsigned> index = parse_number<unsigned>(line.substr(0, underscore));
    if (!index) continue;
    const std::string_view key = line.substr(underscore + 1, eq - underscore - 1);
    const std::string_view value = trim(line.substr(eq + 1));
    Slot& slot = slots[*index];
    if (key == "PRESENT") slot.present = value == "1";
    if (key == "SPEED_MTS") slot.module.speed_mts = parse_number<std::uint32_t>(value).value_or(0);
    if (key == "CONFIGURED_SPEED_MTS")
      slot.module.configured_speed_mts = parse_number<std::uint32_t>(value).value_or(0);
    if (key == "TYPE") slot.module.smbios_type = smbios_memory_type(value);
  }
  std::vector<MemoryModule> modules;
  for (const auto& [index, slot] : slots) {
    if (slot.present) modules.push_back(slot.module);
  }
  return modules;
}

// POSIX counts these blocks in units of f_frsize, not f_bsize. f_bfree includes blocks reserved
// for privileged users, so the free figure can exceed what an ordinary user may fill. The casts
// make the products 64-bit where the fields are narrower.
std::optional<VolumeSpace> statvfs_space(const fs::path& folder) {
  struct statvfs info {};
  if (::statvfs(folder.c_str(), &info) != 0) return std::nullopt;
  return VolumeSpace{static_cast<std::uint64_t>(info.f_blocks) * info.f_frsize,
                     static_cast<std::uint64_t>(info.f_bfree) * info.f_frsize};
}

// Lists a volume once, at its first usable mount, even if bind mounts or subvolumes show the same
// source several times.
std::vector<DiskEntry> read_disks(const fs::path& root, const VolumeSpaceReader& space) {
  std::vector<DiskEntry> disks;
  const std::optional<std::string> text = read_whole_file(under(root, "/proc/self/mountinfo"));
  if (!text) return disks;
  std::set<std::string> sources_seen;
  for (std::string_view line : split_lines(*text)) {
    const std::vector<std::string_view> fields = split_blanks(line);
    // A varying number of optional fields precedes the "-", so the source is found from there, two
    // places on, while the device number and mount point have fixed places before it.
    const auto dash = std::find(fields.begin(), fields.end(), "-");
    if (fields.size() < 6 || dash == fields.end() || fields.end() - dash < 3) continue;
    const std::string_view device = fields[2];
    const std::string mount = unescape_mount_path(fields[4]);
    const std::string source = unescape_mount_path(*(dash + 2));
    // Volumes live on block devices; proc, tmpfs, overlay and their kind have no "/dev/" source.
    if (!source.starts_with("/dev/") || sources_seen.count(source)) continue;
    std::error_code ec;
    const fs::path folder = under(root, mount);
    if (!fs::is_directory(folder, ec)) continue;  // a file bind-mounted from the volume
    const std::optional<VolumeSpace> volume = space(folder);
    if (!volume) continue;
    // Recorded only now, so a source whose earlier mount was a file or gave no space figures can
    // still be listed through a later one.
    sources_seen.insert(source);

    DiskEntry disk;
    disk.mount = mount;
    disk.device = device;
    disk.total_bytes = volume->total_bytes;
    disk.free_bytes = volume->free_bytes;
    // Without a device folder the disk is still listed, with its kind and removable flag left at
    // their defaults.
    if (std::optional<fs::path> dir = block_device_dir(root, device, source)) {
      // A partition's queue and removable flag belong to its disk, one folder up.
      if (fs::exists(*dir / "partition", ec)) dir = dir->parent_path();
      if (const std::optional<int> rotational = read_number_file<int>(*dir / "queue" / "rotational")) {
        disk.kind = *rotational ? DiskKind::Hdd : DiskKind::Ssd;
      }
      disk.removable = read_number_file<int>(*dir / "removable").value_or(0) == 1;
    }
    disks.push_back(std::move(disk));
  }
  return disks;
}

std::vector<DisplayAdapter> read_display_adapters(const fs::path& root, const CommandRunner& run) {
  struct PciDevice {
    fs::path dir;
    std::uint32_t vendor = 0;
    std::uint32_t device = 0;
  };
  std::vector<PciDevice> pci;
  std::error_code ec;
  for (const fs::directory_entry& entry : fs::directory_iterator(under(root, "/sys/bus/pci/devices"), ec)) {
    const std::optional<std::uint32_t> cls = read_number_file<std::uint32_t>(entry.path() / "class", 16);
    // The class file holds a 24-bit code whose top byte is the base class: 0x030000 >> 16 is 0x03,
    // and so is 0x030200 >> 16.
    if (!cls || (*cls >> 16) != 0x03) continue;  // display controllers only
    const std::optional<std::uint32_t> vendor = read_number_file<std::uint32_t>(entry.path() / "vendor", 16);
    const std::optional<std::uint32_t> device = read_number_file<std::uint32_t>(entry.path() / "device", 16);
    if (!vendor || !device) continue;
    pci.push_back({entry.path(), *vendor, *device});
  }
  // Directory order is unspecified. Sorting by path gives a repeatable order by PCI address, on
  // which the pairing of identical cards below relies.
  std::sort(pci.begin(), pci.end(), [](const PciDevice& a, const PciDevice& b) { return a.dir < b.dir; });
  // Returns before the runner is used, so vulkaninfo is not started on a machine without display
  // controllers.
  if (pci.empty()) return {};

  std::vector<VulkanDevice> vulkan;
  if (run) {
    if (const std::optional<std::string> summary = run("vulkaninfo", {"--summary"}))
      vulkan = parse_vulkan_summary(*summary);
  }

  std::vector<DisplayAdapter> adapters;
  for (const PciDevice& device : pci) {
    DisplayAdapter adapter;
    // For vendor 0x1234 and device 0xAB this gives PCI\VEN_1234&DEV_00AB, which also serves as the
    // name when no better one is found.
    adapter.matching_id = "PCI\\VEN_" + hex4_upper(device.vendor) + "&DEV_" + hex4_upper(device.device);
    // Two cards of one model: the n-th PCI device takes the n-th Vulkan device with its ids.
    const auto match = std::find_if(vulkan.begin(), vulkan.end(), [&](const VulkanDevice& v) {
      return v.vendor_id == device.vendor && v.device_id == device.device;
    });
    if (match != vulkan.end()) {
      adapter.name = match->name;
      adapter.driver = match->driver_info;
      // Taking the entry out of the list lets a second card with the same ids find the next one.
      vulkan.erase(match);
    } else {
      adapter.name = pci_database_name(root, device.vendor, device.device).value_or(adapter.matching_id);
    }
    if (adapter.driver.empty()) {
      // The device's "driver" link ends in the driver's name, which is used here as the module's
      // folder name. Many modules publish no version, and the driver text then stays empty.
      const fs::path module = fs::read_symlink(device.dir / "driver", ec).filename();
      if (!ec && !module.empty()) {
        if (const std::optional<std::string> version =
                read_whole_file(under(root, "/sys/module") / module / "version")) {
          adapter.driver = trim(*version);
        }
      }
    }
    // Not all drivers provide this file, so 0 means that the amount is unknown.
    adapter.vram = read_number_file<std::uint64_t>(device.dir / "mem_info_vram_total").value_or(0);
    adapters.push_back(std::move(adapter));
  }
  return adapters;
}

// The counters run from boot, so a load figure needs the difference between two readings: busy
// ticks gained over total ticks gained.
std::optional<CpuTimes> read_cpu_times(const fs::path& root) {
  const std::optional<std::string> text = read_whole_file(under(root, "/proc/stat"));
  if (!text) return std::nullopt;
  for (std::string_view line : split_lines(*text)) {
    const std::vector<std::string_view> fields = split_blanks(line);
    // The exact match picks the line that sums up the processors and passes over "cpu0", "cpu1"
    // and so on.
    if (fields.empty() || fields[0] != "cpu") continue;
    // user nice system idle iowait irq softirq steal (guest time is already inside user)
    std::uint64_t total = 0;
    std::uint64_t idle = 0;
    // For "cpu 10 0 5 80 5 0 0 0" the total is 100 and the idle part, idle plus iowait, is 85, so
    // the result is 15 busy ticks of 100.
    for (std::size_t i = 1; i < fields.size() && i <= 8; ++i) {
      const std::uint64_t ticks = parse_number<std::uint64_t>(fields[i]).value_or(0);
      total += ticks;
      if (i == 4 || i == 5) idle += ticks;
    }
    return CpuTimes{total - idle, total};
  }
  return std::nullopt;
}

// Processor time is in clock ticks, to be divided by clock_ticks_per_second() for seconds; memory
// is in bytes. A zombie or dead process gives nullopt, as if it were gone.
std::optional<ProcessCounters> read_process_counters(const fs::path& root, int pid) {
  if (pid <= 0) return std::nullopt;
  const std::optional<std::string> text = read_whole_file(under(root, "/proc") / std::to_string(pid) / "stat");
  if (!text) return std::nullopt;
  // The command name in parentheses may hold blanks and parentheses: the fields start after the last ')'.
  const std::size_t close = text->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  // Field n of the stat line is fields[n - 3] here, so field 14 is fields[11] and field 24 is
  // fields[21].
  const std::vector<std::string_view> fields = split_blanks(trim(std::string_view(*text).substr(close + 1)));
  // fields[0] is field 3 (state); utime is field 14, stime 15, rss (pages) 24.
  if (fields.size() < 22 || fields[0] == "Z" || fields[0] == "X" || fields[0] == "x") return std::nullopt;
  const std::uint64_t utime = parse_number<std::uint64_t>(fields[11]).value_or(0);
  const std::uint64_t stime = parse_number<std::uint64_t>(fields[12]).value_or(0);
  const std::uint64_t rss_pages = parse_number<std::uint64_t>(fields[21]).value_or(0);
  // With pages of 4096 bytes, 25 resident pages make 102400 bytes.
  return ProcessCounters{utime + stime, rss_pages * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE))};
}

// rchar counts what the process got through read calls, including data served from the page cache,
// so it can exceed the disk traffic. The kernel restricts access to this file, so another user's
// process may give nullopt.
std::optional<std::uint64_t> read_process_read_bytes(const fs::path& root, int pid) {
  if (pid <= 0) return std::nullopt;
  const std::optional<std::string> text = read_whole_file(under(root, "/proc") / std::to_string(pid) / "io");
  if (!text) return std::nullopt;
  for (std::string_view line : split_lines(*text)) {
    if (line.starts_with("rchar:")) return parse_number<std::uint64_t>(trim(line.substr(6)));
  }
  return std::nullopt;
}

// sysconf returns -1 on failure; 100 is the usual value on Linux and keeps callers from dividing
// by zero.
std::uint64_t clock_ticks_per_second() {
  const long ticks = ::sysconf(_SC_CLK_TCK);
  return ticks > 0 ? static_cast<std::uint64_t>(ticks) : 100;
}

}  // namespace quillark
