// Fixtures of the models-area tests: synthetic machines and GGUF files written with the test writer.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "hardware/hardware_info.h"
#include "support/gguf_writer.h"

namespace quillark::testing {

constexpr std::uint64_t kGiB = 1ull << 30;

// A machine with one dedicated GPU (300 GB/s) of `vram_gib` and `available_gib` of free system memory.
inline HardwareInfo gpu_machine(double vram_gib, double available_gib) {
  HardwareInfo hw;
  GpuInfo gpu;
  gpu.name = "NVIDIA GeForce RTX 4070";
  gpu.vendor = "nvidia";
  gpu.vram_bytes = static_cast<std::uint64_t>(vram_gib * kGiB);
  gpu.bandwidth_gbs = 300;
  hw.gpus.push_back(gpu);
  hw.primary_gpu = 0;
  hw.backend = "cuda";
  hw.memory.total_bytes = static_cast<std::uint64_t>((available_gib + 4) * kGiB);
  hw.memory.available_bytes = static_cast<std::uint64_t>(available_gib * kGiB);
  hw.disks.push_back(DiskInfo{"/", 1000 * kGiB, 500 * kGiB, true});
  return hw;
}

// A machine without a usable GPU.
inline HardwareInfo cpu_machine(double available_gib, double bandwidth_gbs = 45) {
  HardwareInfo hw;
  hw.memory.total_bytes = static_cast<std::uint64_t>((available_gib + 4) * kGiB);
  hw.memory.available_bytes = static_cast<std::uint64_t>(available_gib * kGiB);
  hw.memory.bandwidth_gbs = bandwidth_gbs;
  hw.disks.push_back(DiskInfo{"/", 1000 * kGiB, 500 * kGiB, true});
  return hw;
}

struct ChatShape {
  std::string arch = "llama";
  std::string name = "test model";
  std::uint32_t blocks = 8;
  std::uint32_t embedding = 256;
  std::uint32_t heads = 8;
  std::uint32_t kv_heads = 4;
  std::uint32_t context = 32768;
};

// A header-only chat model (no tensors).
inline std::string chat_model(const ChatShape& s = {}) {
  GgufWriter w(3);
  w.str("general.architecture", s.arch).str("general.name", s.name).u32("general.file_type", 15);
  if (s.blocks) w.u32(s.arch + ".block_count", s.blocks);
  if (s.context) w.u32(s.arch + ".context_length", s.context);
  if (s.embedding) w.u32(s.arch + ".embedding_length", s.embedding);
  if (s.heads) w.u32(s.arch + ".attention.head_count", s.heads);
  if (s.kv_heads) w.u32(s.arch + ".attention.head_count_kv", s.kv_heads);
  w.tensor("token_embd.weight", {s.embedding, 32000}).tensor("blk.0.attn_q.weight", {s.embedding, s.embedding});
  return w.bytes();
}

// A vision projector whose tensor sizes include `embedding`.
inline std::string projector_model(std::uint64_t embedding) {
  GgufWriter w(3);
  w.str("general.architecture", "clip")
      .tensor("mm.0.weight", {1152, embedding})
      .tensor("mm.2.weight", {embedding, embedding});
  return w.bytes();
}

// An image model in GGUF form.
inline std::string image_model() {
  GgufWriter w(3);
  w.str("general.architecture", "flux").tensor("double_blocks.0.img_attn.qkv.weight", {64, 64});
  return w.bytes();
}

}  // namespace quillark::testing
