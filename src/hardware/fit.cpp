#include "hardware/fit.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

namespace quillark {

namespace {

constexpr double kGiB = 1073741824.0;
constexpr double kAssumedVramInUse = 0.6 * kGiB;
constexpr double kVramReserve = 0.4 * kGiB;
constexpr double kDefaultExpertShare = 0.9;
constexpr double kMinExpertShare = 0.5;
constexpr double kMaxExpertShare = 0.98;
constexpr double kMargin = kGiB;
constexpr double kLargeMoeBudget = 6 * kGiB;
constexpr double kSystemReserveGiB = 4;
constexpr double kGpuBandwidthShare = 0.7;
constexpr double kMemoryBandwidthShare = 0.55;
constexpr double kSsdSpeed = 1.5;
constexpr double kHddSpeed = 0.12;
constexpr double kDiskExpertShareRead = 0.1;
constexpr double kFixedTokenTime = 0.003;
constexpr double kMaxTps = 250;
constexpr double kNoTierTps = 1;
constexpr double kOkTierTps = 5;

// ⌊x⌋ as an unsigned 32-bit count: not below 0, not above 4,294,967,295, and 0 for NaN (a float
// outside the integer's range must never be converted as it is).
std::uint32_t floor_count(double x) {
  if (std::isnan(x) || x <= 0) return 0;
  if (x >= 4294967295.0) return 4294967295u;
  return static_cast<std::uint32_t>(std::floor(x));
}

}  // namespace

FitPlan plan_model_fit(const HardwareInfo& hw, const FitInput& in, std::uint32_t ctx) {
  const GpuInfo* gpu =
      hw.primary_gpu && *hw.primary_gpu < hw.gpus.size() ? &hw.gpus[*hw.primary_gpu] : nullptr;
  const bool is_moe = in.experts != 0;
  const std::uint32_t layers = std::max<std::uint32_t>(in.layers, 1);
  const double L = layers;
  const double size = static_cast<double>(in.size_bytes);

  FitPlan plan;
  plan.ctx = ctx;
  plan.is_moe = is_moe;

  // 1. KV cache.
  const std::uint32_t kv_layers = in.kv_layers == 0 ? in.layers : std::min(in.layers, in.kv_layers);
  const double kv_value_bytes = in.head_dim == 128 ? 1.0625 : 2.0;
  plan.kv_bytes = 2.0 * kv_layers * static_cast<double>(in.kv_heads) * in.head_dim * ctx * kv_value_bytes;

  // 2. VRAM budget.
  if (gpu != nullptr) {
    double in_use = gpu->vram_used_bytes ? static_cast<double>(*gpu->vram_used_bytes) : kAssumedVramInUse;
    plan.vram_budget = std::max(static_cast<double>(gpu->vram_bytes) - in_use - kVramReserve, 0.0);
  }

  // 3. Shared part D and expert part E of the weights.
  double shared = 0.0;
  double experts = 0.0;
  if (is_moe) {
    double share = kDefaultExpertShare;
    if (in.total_params > 0 && in.active_params > 0 && in.experts_used > 0) {
      share = (in.total_params - in.active_params) /
              (1.0 - static_cast<double>(in.experts_used) / in.experts) / in.total_params;
      share = std::min(std::max(share, kMinExpertShare), kMaxExpertShare);
    }
    shared = (1.0 - share) * size;
    experts = share * size;
  }

  // 4. A mixture-of-experts model that does not fit whole on a large GPU keeps a second GiB free.
  const bool large_moe = gpu != nullptr && is_moe && plan.vram_budget >= kLargeMoeBudget &&
                         plan.kv_bytes + size + kMargin > plan.vram_budget;

  // 5. Room for weights in VRAM.
  const double room = plan.vram_budget - plan.kv_bytes - kMargin - (large_moe ? kMargin : 0.0);

  // 6. GPU placement.
  double remainder = size;
  if (gpu != nullptr && room > 0) {
    if (is_moe && room >= shared) {
      const double per_block = experts / L;
      const std::uint32_t k = std::min(floor_count((room - shared) / per_block), layers);
      plan.n_cpu_moe = layers - k;
      plan.ngl = kAllLayers;
      plan.gpu_bytes = shared + k * per_block;
      remainder = (layers - k) * per_block;
    } else {
      const double per_block = size / L;
      const std::uint32_t n = floor_count(room / per_block);
      if (n < layers) {
        plan.ngl = n;
        plan.gpu_bytes = n * per_block;
        remainder = size - plan.gpu_bytes;
      } else {
        plan.ngl = kAllLayers;
        plan.gpu_bytes = size;
        remainder = 0;
      }
    }
  }

  // 7. System memory, then disk.
  double ram_room = std::max(static_cast<double>(hw.memory.available_bytes) - kSystemReserveGiB * kGiB, 0.0);
  if (gpu != nullptr && gpu->integrated) ram_room = std::max(ram_room - plan.gpu_bytes, 0.0);
  plan.ram_bytes = std::isnan(ram_room) ? remainder : std::min(remainder, ram_room);
  plan.disk_bytes = std::max(remainder - plan.ram_bytes, 0.0);

  // 8. Bytes read per generated token from VRAM (G), system memory (C) and disk (K).
  double g = plan.gpu_bytes;
  double c = plan.ram_bytes;
  double k = plan.disk_bytes;
  if (is_moe) {
    const double active = static_cast<double>(std::max<std::uint32_t>(in.experts_used, 1)) / in.experts;
    const double shared_on_gpu = shared <= plan.gpu_bytes ? shared : 0.0;
    double fg = 0, fr = 0, fd = 0;
    if (experts > 0) {
      fg = std::max(plan.gpu_bytes - shared, 0.0) / experts;
      fr = plan.ram_bytes / experts;
      fd = plan.disk_bytes / experts;
    }
    g = shared_on_gpu + active * experts * fg;
    c = (shared - shared_on_gpu) + active * experts * fr;
    k = kDiskExpertShareRead * active * experts * fd;
  }

  // 9. Speed.
  const double gpu_bandwidth = gpu != nullptr ? kGpuBandwidthShare * gpu->bandwidth_gbs : kGpuBandwidthShare;
  const bool any_ssd = std::any_of(hw.disks.begin(), hw.disks.end(), [](const DiskInfo& d) { return d.is_ssd; });
  const double seconds = (g / kGiB) / gpu_bandwidth + (c / kGiB) / (kMemoryBandwidthShare * hw.memory.bandwidth_gbs) +
                         (k / kGiB) / (any_ssd ? kSsdSpeed : kHddSpeed) + kFixedTokenTime;
  plan.est_tps = std::min(1.0 / seconds, kMaxTps);

  // 10. Tier.
  if (plan.est_tps < kNoTierTps) {
    plan.tier = "no";
    plan.tier_label = "跑不动";
  } else if (remainder <= 0) {
    plan.tier = "fast";
    plan.tier_label = "流畅";
  } else if (plan.est_tps >= kOkTierTps && plan.disk_bytes <= 0) {
    plan.tier = "ok";
    plan.tier_label = "能跑";
  } else {
    plan.tier = "slow";
    plan.tier_label = "勉强";
  }

  // 11-15. Texts.
  const std::uint32_t ctx_k = ctx / 1024;
  if (plan.gpu_bytes <= 0) {
    plan.gpu_note = "没有放进显卡";
  } else if (is_moe && plan.ngl == kAllLayers) {
    plan.gpu_note = fmt::format("全部 {} 层的注意力和共享部分 · {} 层专家 · KV 缓存（{}K 上下文）", layers,
                                layers - plan.n_cpu_moe, ctx_k);
  } else if (plan.ngl == kAllLayers) {
    plan.gpu_note = fmt::format("全部 {} 层 · KV 缓存（{}K 上下文）", layers, ctx_k);
  } else {
    plan.gpu_note = fmt::format("前 {} 层（共 {} 层）· KV 缓存", plan.ngl, layers);
  }

  if (plan.ram_bytes <= 0) {
    plan.ram_note = "不需要";
  } else if (is_moe && plan.n_cpu_moe != 0) {
    plan.ram_note = fmt::format("{} 层的 MoE 专家 · 保留 {} GB 给系统", plan.n_cpu_moe, kSystemReserveGiB);
  } else {
    plan.ram_note = fmt::format("剩下的 {} 层 · 保留 {} GB 给系统", layers - std::min(plan.ngl, layers), kSystemReserveGiB);
  }

  plan.disk_note = plan.disk_bytes <= 0 ? "不需要" : "内存放不下的部分，内存映射，用到才读（会明显变慢）";

  if (plan.tier == "fast") {
    std::string gpu_name = gpu == nullptr      ? std::string("无独立显卡")
                           : gpu->integrated ? fmt::format("核显 {}", gpu->name)
                                             : gpu->name;
    plan.summary = fmt::format("整个模型都能放进 {}，速度最快", gpu_name);
  } else if (plan.tier == "ok") {
    plan.summary = fmt::format("显存放不下，{:.1f} GB 放显卡、{:.1f} GB 放内存，不用你调参数", plan.gpu_bytes / kGiB,
                               plan.ram_bytes / kGiB);
  } else if (plan.tier == "slow" && plan.disk_bytes > 0) {
    plan.summary =
        fmt::format("显存和内存都不够，{:.1f} GB 要从硬盘按需读取，能跑但很慢", plan.disk_bytes / kGiB);
  } else if (plan.tier == "slow") {
    // Every weight fits in VRAM and system memory, yet the memory bandwidth keeps it under 5 tokens/s.
    plan.summary = fmt::format("显存放不下，{:.1f} GB 放显卡、{:.1f} GB 放内存，能跑但比较慢", plan.gpu_bytes / kGiB,
                               plan.ram_bytes / kGiB);
  } else {
    plan.summary = "这台电脑跑这个模型太慢了，建议换小一号的模型或更低的量化";
  }

  // 16. Server options.
  plan.args = {"-ngl", gpu != nullptr ? std::to_string(plan.ngl) : "0"};
  if (gpu != nullptr && plan.n_cpu_moe != 0) {
    plan.args.insert(plan.args.end(), {"--n-cpu-moe", std::to_string(plan.n_cpu_moe)});
  }
  plan.args.insert(plan.args.end(), {"-c", std::to_string(ctx), "-np", "1", "-fa", "on", "--jinja"});
  if (in.head_dim == 128) {
    plan.args.insert(plan.args.end(), {"--cache-type-k", "q8_0", "--cache-type-v", "q8_0"});
  }
  if (large_moe && plan.n_cpu_moe != 0) plan.args.insert(plan.args.end(), {"-b", "2048", "-ub", "2048"});
  if (plan.disk_bytes <= 0) plan.args.push_back("--no-mmap");
  return plan;
}

Json fit_plan_json(const FitPlan& plan) {
  Json out = Json::object();
  out["tier"] = plan.tier;
  out["tier_label"] = plan.tier_label;
  out["ctx"] = plan.ctx;
  out["gpu_bytes"] = json_finite(plan.gpu_bytes);
  out["ram_bytes"] = json_finite(plan.ram_bytes);
  out["disk_bytes"] = json_finite(plan.disk_bytes);
  out["kv_bytes"] = json_finite(plan.kv_bytes);
  out["vram_budget"] = json_finite(plan.vram_budget);
  out["ngl"] = plan.ngl;
  out["n_cpu_moe"] = plan.n_cpu_moe;
  out["is_moe"] = plan.is_moe;
  out["est_tps"] = json_finite(plan.est_tps);
  out["summary"] = plan.summary;
  out["gpu_note"] = plan.gpu_note;
  out["ram_note"] = plan.ram_note;
  out["disk_note"] = plan.disk_note;
  out["args"] = plan.args;
  return out;
}

}  // namespace quillark
