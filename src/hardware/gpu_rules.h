// GPU list and primary GPU: the rules that turn the probe's raw GPU material into `gpus`,
// `primary_gpu` and `backend` of a HardwareInfo.
//
// Everything here is a pure function of its arguments over constant tables: no I/O, no locks, no
// exceptions, safe from any thread. Name tests work on the name in ASCII lower case and ask whether a
// marker occurs anywhere in it; a table is searched from its first row and the first match wins.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "hardware/hardware_info.h"
#include "util/text.h"

namespace quillark {

// One display adapter as the system lists it. `matching_id` is the hardware identifier in the
// `PCI\VEN_xxxx&DEV_yyyy` form, so the vendor markers of the table hold.
struct WinAdapter {
  std::string name;
  std::uint64_t vram = 0;  // dedicated video memory in bytes; 0 when unknown
  std::string driver;
  std::string matching_id;

  bool operator==(const WinAdapter&) const = default;
};

// One row of the nvidia-smi GPU query.
struct SmiGpu {
  std::string name;
  std::string driver;
  std::uint64_t total_bytes = 0;
  std::uint64_t used_bytes = 0;

  bool operator==(const SmiGpu&) const = default;
};

// A float as an unsigned count: fraction dropped, negative and NaN give 0, too large gives the largest
// value.
std::uint64_t u64_from_float(double value);

// The name lowered, with "nvidia" and "geforce" removed, split at white space and joined by single
// blanks.
std::string normalize_gpu_name(std::string_view name);

// True when the normalised names are equal or either contains the other (an empty normalised name
// matches everything).
bool gpu_names_match(std::string_view a, std::string_view b);

// "nvidia", "amd", "intel" or "other" from the hardware identifier and the name.
std::string gpu_vendor(std::string_view matching_id, std::string_view name);

// True for adapters that are no real GPU (basic display, remote display, virtual, parsec).
bool is_virtual_adapter(std::string_view name);

std::optional<std::uint32_t> known_vram_gb(std::string_view name);
double gpu_bandwidth_gbs(std::string_view vendor, std::string_view name);
bool is_capable_igpu(std::string_view vendor, std::string_view name);
int igpu_tier(std::string_view name);

// False when the GPU's exact name and `vram_bytes` are in `seen` already; else true after adding them.
bool is_new_gpu(std::vector<std::pair<std::string, std::uint64_t>>& seen, const GpuInfo& gpu);

// "metal" for "apple", "cuda" for "nvidia", "vulkan" for any other vendor, "cpu" for none.
std::string backend_for(const std::optional<std::string>& primary_vendor);

struct GpuList {
  std::vector<GpuInfo> gpus;
  std::optional<std::size_t> primary_gpu;
  std::string backend;
};

// Builds the GPU list from the adapters (absent when the adapter source failed), the nvidia-smi rows
// and the CUDA version, choosing the primary GPU with the system memory total and bandwidth.
GpuList build_gpu_list(const std::optional<std::vector<WinAdapter>>& adapters, const std::vector<SmiGpu>& smi_rows,
                       const std::optional<std::string>& cuda_version, std::uint64_t memory_total_bytes,
                       double memory_bandwidth_gbs);

}  // namespace quillark
