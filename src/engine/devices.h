// The engine's compute devices and the user's device choice.
//
// The engine check fills the process-wide engine device list from the engine's "--list-devices" output
// (each check replaces it whole); until the first check it holds nothing. `pick_gpu_devices` carries the
// setting `gpu_devices` into a copy of the hardware report before a plan: the memory of the chosen
// devices is added up and given to the GPU that matches the first chosen device, which becomes the
// primary GPU, so the planner counts all chosen devices as one GPU.
//
// `pick_gpu_devices` does no I/O and never fails; it holds the device list's lock only while copying
// the list. Safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hardware/hardware_info.h"
#include "util/guarded.h"
#include "util/unicode_case.h"

namespace quillark {

// One device as the engine lists it.
struct EngineGpu {
  std::string id;    // "CUDA0", "Vulkan1": a backend prefix and a number
  std::string name;  // the device's description
  std::uint64_t mib = 0;

  bool operator==(const EngineGpu&) const = default;
};

using EngineDeviceList = std::optional<std::vector<EngineGpu>>;

// The list of the most recent engine check; nothing before the first one.
Guarded<EngineDeviceList>& engine_device_list();

// Adjusts `hw` for the chosen device ids (empty: all devices) on the device list `devices`. Nothing
// changes without a list, with fewer than two devices, on "metal", when no listed id is chosen, or when
// the chosen devices' memory adds up to 0.
void pick_gpu_devices(HardwareInfo& hw, const std::vector<std::string>& chosen_ids, const EngineDeviceList& devices);

// The same on the process's engine device list.
void pick_gpu_devices(HardwareInfo& hw, const std::vector<std::string>& chosen_ids);

}  // namespace quillark
