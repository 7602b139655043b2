/*
 * Folds the memory of the chosen engine devices into one entry of the hardware record. The primary
 * GPU is moved to the first entry whose name fits the first chosen device, and its `vram_bytes`
 * becomes the sum over all chosen ones. The shorter overload takes the devices from the
 * process-wide list.
 */
#include "engine/devices.h"

#include <algorithm>

#include "util/text.h"

namespace quillark {

namespace {

constexpr std::uint64_t kMiB = 1048576;
// Sums stay below this, so the byte count cannot wrap.
constexpr std::uint64_t kMaxMib = UINT64_MAX / kMiB;

}  // namespace

Guarded<EngineDeviceList>& engine_device_list() {
  static Guarded<EngineDeviceList> list;
  return list;
}

void pick_gpu_devices(HardwareInfo& hw, const std::vector<std::string>& chosen_ids, const EngineDeviceList& devices) {
  if (!devices || devices->size() < 2 || hw.backend == "metal") return;

  std::vector<const EngineGpu*> chosen;
  for (const EngineGpu& device : *devices) {
    const bool wanted =
        chosen_ids.empty() || std::find(chosen_ids.begin(), chosen_ids.end(), device.id) != chosen_ids.end();
    if (wanted) chosen.push_back(&device);
  }
  if (chosen.empty()) return;

  std::uint64_t total_mib = 0;
  // Both the addend and the sum are capped; 24576 and 8192 MiB give 32768.
  for (const EngineGpu* device : chosen) total_mib = std::min(total_mib + std::min(device->mib, kMaxMib), kMaxMib);
  if (total_mib == 0) return;

  const std::string needle = unicode_lower(chosen.front()->name);
  for (std::size_t i = 0; i < hw.gpus.size(); ++i) {
    const std::string name = unicode_lower(hw.gpus[i].name);
    // Either name may contain the other, as with "nvidia geforce rtx 4090" and "geforce rtx 4090".
    // Without a match the previous primary GPU stays and receives the sum.
    if (name == needle || name.find(needle) != std::string::npos || needle.find(name) != std::string::npos) {
      hw.primary_gpu = i;
      break;
    }
  }
  if (hw.primary_gpu && *hw.primary_gpu < hw.gpus.size()) hw.gpus[*hw.primary_gpu].vram_bytes = total_mib * kMiB;
}

void pick_gpu_devices(HardwareInfo& hw, const std::vector<std::string>& chosen_ids) {
  pick_gpu_devices(hw, chosen_ids, engine_device_list().get());
}

}  // namespace quillark
