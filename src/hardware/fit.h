// The fit planner: how one model shape at one context size fits this machine.
//
// `plan_model_fit` spreads the weights and the KV cache over the primary GPU's memory, system memory
// and disk (a KV cache that no GPU layer holds lives in system memory and takes room there), estimates
// the generation speed from the memory bandwidths (at most 250 tokens per second), rates it with a tier
// and its texts for the user, and derives the model server's base options. It is a pure calculation
// on its arguments: no I/O, no lock, no cache, no failure; safe from any thread, several at once.
// Callers that know measured speeds scale `est_tps` afterwards (speed.h).
//
// Units: sizes are bytes as 64-bit floats; every "GB" in the texts is 2^30 bytes; bandwidths are the
// records' GB/s, used as GiB per second.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "hardware/hardware_info.h"
#include "util/json.h"

namespace quillark {

// The model shape, filled by each caller.
struct FitInput {
  std::uint64_t size_bytes = 0;  // all weight files (all parts of a split set)
  double total_params = 0.0;     // any unit; 0 when unknown
  double active_params = 0.0;    // same unit; 0 when unknown
  std::uint32_t layers = 0;      // transformer blocks
  std::uint32_t kv_layers = 0;   // blocks that keep a KV cache; 0 means all
  std::uint32_t kv_heads = 0;
  std::uint32_t head_dim = 0;      // key length
  std::uint32_t experts = 0;       // per block; 0 for a dense model
  std::uint32_t experts_used = 0;  // per token
};

// The answer. Members in the order of its JSON form.
struct FitPlan {
  std::string tier;        // "fast", "ok", "slow" or "no"
  std::string tier_label;  // "流畅", "能跑", "勉强" or "跑不动"
  std::uint32_t ctx = 0;
  double gpu_bytes = 0.0;
  double ram_bytes = 0.0;
  double disk_bytes = 0.0;
  double kv_bytes = 0.0;
  double vram_budget = 0.0;
  std::uint32_t ngl = 0;  // GPU layers; 999 for all
  std::uint32_t n_cpu_moe = 0;
  bool is_moe = false;
  double est_tps = 0.0;
  std::string summary;
  std::string gpu_note;
  std::string ram_note;
  std::string disk_note;
  std::vector<std::string> args;
  // System memory the model server is expected to hold: `ram_bytes`, and with no layer on the GPU
  // (`ngl` 0) also the KV cache and the engine's own runtime, which then count against system memory
  // too. The run page's memory row.
  double server_ram_bytes = 0.0;

  bool operator==(const FitPlan&) const = default;
};

// The value of `ngl` that stands for all layers.
inline constexpr std::uint32_t kAllLayers = 999;

// The plan for `input` at context `ctx` on the machine `hw`.
FitPlan plan_model_fit(const HardwareInfo& hw, const FitInput& input, std::uint32_t ctx);

// The JSON form every record that carries a plan writes as its member `plan`: keys in member order,
// non-finite floats as null.
Json fit_plan_json(const FitPlan& plan);

}  // namespace quillark
