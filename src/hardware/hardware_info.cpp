/*
 * Builds the JSON form of the hardware record from the inside out: GPUs, processor, memory and
 * disks become separate values first and are then moved into the outer object. Nothing is computed
 * here beyond the handling of absent and non-finite values.
 */
#include "hardware/hardware_info.h"

#include <cmath>

namespace quillark {

// Used memory and CUDA version go through `json_optional`, so a GPU without these readings still
// has both keys.
Json gpu_info_json(const GpuInfo& gpu) {
  Json out = Json::object();
  out["name"] = gpu.name;
  out["vendor"] = gpu.vendor;
  out["vram_bytes"] = gpu.vram_bytes;
  out["vram_used_bytes"] = json_optional(gpu.vram_used_bytes);
  out["driver"] = gpu.driver;
  out["integrated"] = gpu.integrated;
  out["cuda_version"] = json_optional(gpu.cuda_version);
  out["bandwidth_gbs"] = json_finite(gpu.bandwidth_gbs);
  return out;
}

Json hardware_json(const HardwareInfo& info) {
  Json gpus = Json::array();
  // The order of the list must be kept, because `primary_gpu` is written below as a plain index
  // into this array.
  for (const GpuInfo& gpu : info.gpus) gpus.push_back(gpu_info_json(gpu));

  Json cpu = Json::object();
  cpu["name"] = info.cpu.name;
  cpu["physical_cores"] = info.cpu.physical_cores;
  cpu["logical_cores"] = info.cpu.logical_cores;
  cpu["avx2"] = info.cpu.avx2;
  cpu["avx512"] = info.cpu.avx512;

  Json memory = Json::object();
  memory["total_bytes"] = info.memory.total_bytes;
  memory["available_bytes"] = info.memory.available_bytes;
  memory["kind"] = info.memory.kind;
  memory["speed_mts"] = info.memory.speed_mts;
  memory["sticks"] = info.memory.sticks;
  memory["bandwidth_gbs"] = json_finite(info.memory.bandwidth_gbs);

  Json disks = Json::array();
  for (const DiskInfo& disk : info.disks) {
    Json d = Json::object();
    d["mount"] = disk.mount;
    d["total_bytes"] = disk.total_bytes;
    d["available_bytes"] = disk.available_bytes;
    d["is_ssd"] = disk.is_ssd;
    disks.push_back(std::move(d));
  }

  Json out = Json::object();
  out["gpus"] = std::move(gpus);
  out["primary_gpu"] = json_optional(info.primary_gpu);
  out["backend"] = info.backend;
  out["cpu"] = std::move(cpu);
  out["memory"] = std::move(memory);
  out["disks"] = std::move(disks);
  return out;
}

}  // namespace quillark
