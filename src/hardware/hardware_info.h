// The hardware record: what the machine the program runs on offers for running models.
//
// `HardwareInfo` holds the GPUs with the index of the primary one, the inference backend that follows
// from it, the processor, system memory and the fixed disks. The probe fills it, the GPU list rules
// decide its GPU part, the hardware cache keeps one copy in AppState and hands out deep copies. The
// records are plain values (no references, no shared parts): copying one copies everything.
//
// The record is only ever written as JSON (`hardware_json`), never read back. This header does no I/O,
// takes no lock and never throws; everything here is safe to use from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "util/json.h"

namespace quillark {

// One GPU. `vram_used_bytes` and `cuda_version` are present only where a reading exists (nvidia-smi
// rows, and the primary NVIDIA GPU while the model server runs).
struct GpuInfo {
  std::string name;
  std::string vendor;  // "nvidia", "amd", "intel", "apple" or "other"
  std::uint64_t vram_bytes = 0;
  std::optional<std::uint64_t> vram_used_bytes;
  std::string driver;  // empty when unknown
  bool integrated = false;
  std::optional<std::string> cuda_version;
  double bandwidth_gbs = 0.0;  // GB/s (10^9 bytes per second)

  bool operator==(const GpuInfo&) const = default;
};

struct CpuInfo {
  std::string name;  // brand text; "未知处理器" when unknown
  std::uint64_t physical_cores = 1;
  std::uint64_t logical_cores = 1;  // at least 1
  bool avx2 = false;
  bool avx512 = false;  // AVX-512 Foundation

  bool operator==(const CpuInfo&) const = default;
};

struct MemoryInfo {
  std::uint64_t total_bytes = 0;
  std::uint64_t available_bytes = 0;
  std::string kind = "未知";  // "DDR3", "DDR4", "DDR5" or "未知"
  std::uint32_t speed_mts = 0;
  std::uint32_t sticks = 0;
  double bandwidth_gbs = 45.0;  // GB/s; 45.0 when the speed is unknown

  bool operator==(const MemoryInfo&) const = default;
};

struct DiskInfo {
  std::string mount;
  std::uint64_t total_bytes = 0;
  std::uint64_t available_bytes = 0;
  bool is_ssd = true;  // false only for a disk known to be rotational

  bool operator==(const DiskInfo&) const = default;
};

struct HardwareInfo {
  std::vector<GpuInfo> gpus;
  std::optional<std::size_t> primary_gpu;  // a valid index into `gpus` when present
  std::string backend = "cpu";             // "cuda", "vulkan", "metal" or "cpu"
  CpuInfo cpu;
  MemoryInfo memory;
  std::vector<DiskInfo> disks;

  bool operator==(const HardwareInfo&) const = default;
};

// The JSON forms: keys in field order, absent optionals as null (the key is always there), non-finite
// floats as null, finite floats in the shortest form that reads back to the same value.
Json gpu_info_json(const GpuInfo& gpu);
Json hardware_json(const HardwareInfo& info);

}  // namespace quillark
