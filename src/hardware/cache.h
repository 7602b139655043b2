// The hardware cache and the GPU override: `hardware_info` is the one way the program obtains the
// machine's `HardwareInfo`.
//
// It keeps the record of the last probe in the hardware slot it is given (AppState's `hardware`), probes only when
// nothing is cached or the caller asks for a fresh record, lays the user's `GpuOverride` over the probed GPU list and
// hands out copies in which the VRAM used by other programs while the model server runs is reported
// (`apply_vram_baseline`). Every caller gets its own copy.
//
// Locks: the hardware slot is held only to copy a record in or out; `apply_vram_baseline` takes the
// model-server slot's lock and then the baseline's lock, never both at once and never while the
// hardware slot is held. No lock is held across the probe. `hardware_info` blocks while it probes: call
// it from a task of the runtime, never from the main thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "hardware/hardware_info.h"
#include "server/server_process.h"
#include "settings/settings.h"
#include "util/guarded.h"
#include "util/result.h"

namespace quillark {

// The VRAM other programs used just before the last model-server start (the used memory of
// nvidia-smi's first row), written by the model launcher, never cleared.
Guarded<std::optional<std::uint64_t>>& vram_baseline();

// While a model server is recorded in `server`, a primary NVIDIA GPU reports the smaller of its VRAM and
// the baseline as used. Does nothing otherwise (also for a primary index outside the list).
void apply_vram_baseline(const Guarded<std::optional<ModelServerProcess>>& server, HardwareInfo& info,
                         const Guarded<std::optional<std::uint64_t>>& baseline = vram_baseline());

// Lays the user's GPU description over the record: the matching GPU (or a new one) gets the given VRAM
// and vendor and becomes primary; the backend follows its vendor. Callers apply it only when
// `vram_gb` > 0.
void apply_gpu_override(HardwareInfo& info, const GpuOverride& gpu_override);

struct HardwareCacheOptions {
  // The probe; the real one unless a test puts another in its place. It may throw: the throw becomes
  // the error of `hardware_info` and leaves the slot as it was.
  std::function<HardwareInfo()> probe;
};

// The parts of the application the cache works on (app_state.h builds them from AppState).
struct HardwareSlots {
  Guarded<std::optional<HardwareInfo>>& cache;
  const Guarded<std::optional<ModelServerProcess>>& server;
  std::function<std::optional<GpuOverride>()> gpu_override;  // the user's override, read when a probe runs
};

// The cached record (refresh false and a record cached), or a fresh probe with the override applied,
// stored in the slot. The only error is the failure of the probe.
Result<HardwareInfo> hardware_info(const HardwareSlots& slots, bool refresh, const HardwareCacheOptions& options = {});

}  // namespace quillark
