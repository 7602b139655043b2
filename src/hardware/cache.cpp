/*
 * Answers requests for the machine's hardware record from a shared slot, or probes and refills the
 * slot. A fresh record passes through the user's GPU override first and the video memory baseline
 * second, because the override decides which GPU is primary and its vendor and size, all of which
 * the baseline step reads.
 */
#include "hardware/cache.h"

#include <cmath>

#include "hardware/gpu_rules.h"
#include "hardware/probe.h"
#include "util/runtime.h"
#include "util/text.h"

namespace quillark {

namespace {

constexpr std::string_view kManualGpuName = "手动指定的显卡";

// The match is exact and case-sensitive: "nvidia" passes through, while "NVIDIA" or an empty
// string becomes "amd".
std::string override_vendor(const std::string& vendor) {
  if (vendor == "nvidia" || vendor == "amd" || vendor == "intel" || vendor == "apple") return vendor;
  return "amd";
}

}  // namespace

Guarded<std::optional<std::uint64_t>>& vram_baseline() {
  static Guarded<std::optional<std::uint64_t>> baseline;
  return baseline;
}

void apply_vram_baseline(const Guarded<std::optional<ModelServerProcess>>& server, HardwareInfo& info,
                         const Guarded<std::optional<std::uint64_t>>& baseline) {
  const bool running = server.with([](const std::optional<ModelServerProcess>& slot) { return slot.has_value(); });
  if (!running) return;
  const std::optional<std::uint64_t> bytes = baseline.get();
  if (!bytes || !info.primary_gpu || *info.primary_gpu >= info.gpus.size()) return;
  GpuInfo& gpu = info.gpus[*info.primary_gpu];
  if (gpu.vendor != "nvidia") return;
  // The cap keeps used memory within the total: a 3 GiB baseline on a GPU overridden to 2 GiB
  // reports 2 GiB.
  gpu.vram_used_bytes = std::min(gpu.vram_bytes, *bytes);
}

void apply_gpu_override(HardwareInfo& info, const GpuOverride& gpu_override) {
  const std::string vendor = override_vendor(gpu_override.vendor);
  std::string name(trim(gpu_override.name));
  if (name.empty()) name = kManualGpuName;
  const std::uint64_t vram = u64_from_float(gpu_override.vram_gb * 1073741824.0);

  // Ends at the first matching GPU, or at the list's size when none matches, which is then the
  // index of the appended entry.
  std::size_t chosen = 0;
  while (chosen < info.gpus.size() && !gpu_names_match(info.gpus[chosen].name, name)) ++chosen;
  if (chosen == info.gpus.size()) {
    GpuInfo added;
    added.name = name;
    added.vendor = vendor;
    added.vram_bytes = vram;
    added.integrated = false;
    added.bandwidth_gbs = gpu_bandwidth_gbs(vendor, name);
    info.gpus.push_back(std::move(added));
  }

  // Bound only after the append, since push_back may reallocate the list and invalidate earlier
  // references.
  GpuInfo& gpu = info.gpus[chosen];
  gpu.vram_bytes = vram;
  // An integrated GPU stays one only when it could serve as the primary GPU under its detected vendor.
  gpu.integrated = gpu.integrated && is_capable_igpu(gpu.vendor, gpu.name);
  gpu.vendor = vendor;
  info.primary_gpu = chosen;
  info.backend = backend_for(vendor);
}

Result<HardwareInfo> hardware_info(const HardwareSlots& slots, bool refresh, const HardwareCacheOptions& options) {
  if (!refresh) {
    // Works on a copy, so the baseline leaves the slot unchanged; a changed override waits for the
    // next probe.
    if (std::optional<HardwareInfo> cached = slots.cache.get()) {
      apply_vram_baseline(slots.server, *cached);
      return std::move(*cached);
    }
  }

  Result<HardwareInfo> probed =
      capture_errors([&]() -> Result<HardwareInfo> { return options.probe ? options.probe() : probe_hardware(); });
  if (!probed) return probed;
  HardwareInfo info = std::move(*probed);

  // An empty callback counts as no override.
  const std::optional<GpuOverride> gpu_override = slots.gpu_override ? slots.gpu_override() : std::nullopt;
  if (gpu_override && gpu_override->vram_gb > 0) apply_gpu_override(info, *gpu_override);

  apply_vram_baseline(slots.server, info);
  slots.cache.set(info);
  apply_vram_baseline(slots.server, info);
  return info;
}

}  // namespace quillark
