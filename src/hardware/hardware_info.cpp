#include "hardware/hardware_info.h"

#include <cmath>
#include <limits>

#include "util/json_reader.h"

namespace quillark {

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

namespace {

// A float `json_finite` wrote: a number, or null for one that was not finite.
ReadResult<double> read_finite_or_null(const Json& value) {
  if (value.is_null()) return std::numeric_limits<double>::quiet_NaN();
  return read_f64(value);
}

// clang-format off
const RecordReader<GpuInfo>& gpu_reader() {
  static const RecordReader<GpuInfo> reader("GpuInfo", {
      required_field("name", &GpuInfo::name),
      required_field("vendor", &GpuInfo::vendor),
      required_field("vram_bytes", &GpuInfo::vram_bytes),
      required_field("vram_used_bytes", &GpuInfo::vram_used_bytes),
      required_field("driver", &GpuInfo::driver),
      required_field("integrated", &GpuInfo::integrated),
      required_field("cuda_version", &GpuInfo::cuda_version),
      required_field("bandwidth_gbs", &GpuInfo::bandwidth_gbs, read_finite_or_null),
  });
  return reader;
}

const RecordReader<CpuInfo>& cpu_reader() {
  static const RecordReader<CpuInfo> reader("CpuInfo", {
      required_field("name", &CpuInfo::name),
      required_field("physical_cores", &CpuInfo::physical_cores),
      required_field("logical_cores", &CpuInfo::logical_cores),
      required_field("avx2", &CpuInfo::avx2),
      required_field("avx512", &CpuInfo::avx512),
  });
  return reader;
}

const RecordReader<MemoryInfo>& memory_reader() {
  static const RecordReader<MemoryInfo> reader("MemoryInfo", {
      required_field("total_bytes", &MemoryInfo::total_bytes),
      required_field("available_bytes", &MemoryInfo::available_bytes),
      required_field("kind", &MemoryInfo::kind),
      required_field("speed_mts", &MemoryInfo::speed_mts),
      required_field("sticks", &MemoryInfo::sticks),
      required_field("bandwidth_gbs", &MemoryInfo::bandwidth_gbs, read_finite_or_null),
  });
  return reader;
}

const RecordReader<DiskInfo>& disk_reader() {
  static const RecordReader<DiskInfo> reader("DiskInfo", {
      required_field("mount", &DiskInfo::mount),
      required_field("total_bytes", &DiskInfo::total_bytes),
      required_field("available_bytes", &DiskInfo::available_bytes),
      required_field("is_ssd", &DiskInfo::is_ssd),
  });
  return reader;
}

const RecordReader<HardwareInfo>& hardware_reader() {
  static const RecordReader<HardwareInfo> reader("HardwareInfo", {
      required_field("gpus", &HardwareInfo::gpus, list_of(gpu_reader())),
      required_field("primary_gpu", &HardwareInfo::primary_gpu, optional_of(read_u64)),
      required_field("backend", &HardwareInfo::backend),
      required_field("cpu", &HardwareInfo::cpu, cpu_reader()),
      required_field("memory", &HardwareInfo::memory, memory_reader()),
      required_field("disks", &HardwareInfo::disks, list_of(disk_reader())),
  });
  return reader;
}
// clang-format on

}  // namespace

Result<HardwareInfo> read_hardware_json(std::string_view text) {
  Result<HardwareInfo> info = read_json_text(text, hardware_reader());
  if (!info) return info;
  if (info->primary_gpu && *info->primary_gpu >= info->gpus.size()) {
    return Err("primary_gpu " + std::to_string(*info->primary_gpu) + " is not one of " +
               std::to_string(info->gpus.size()) + " GPUs");
  }
  return info;
}

}  // namespace quillark
