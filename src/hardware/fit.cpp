#include "hardware/fit.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "util/text_limits.h"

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
// What the model server holds in system memory besides the weights and the KV cache when it runs on the
// processor, started as the launcher starts it: its program and libraries, threads, vocabulary and the
// work buffers one answer touches (about 21 MiB), and the 16 MiB table of its n-gram drafts (measured
// with the engine of the tests, scripts/bench-fit).
constexpr double kEngineRuntimeBytes = 37.0 * 1048576.0;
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

// The values every step below reads: the machine's primary GPU (or none) and the model's shape.
struct Shape {
  const GpuInfo* gpu = nullptr;
  bool is_moe = false;
  std::uint32_t layers = 1;  // at least 1, so a per-block size never divides by 0
  double size = 0.0;
};

// The weights of a mixture-of-experts model as the part every token reads (attention, shared
// tensors) and the expert part of which a token reads only the experts it uses. Both 0 for a dense
// model.
struct WeightSplit {
  double shared = 0.0;
  double experts = 0.0;
};

// Bytes read per generated token from VRAM, system memory and disk.
struct TokenReads {
  double gpu = 0.0;
  double ram = 0.0;
  double disk = 0.0;
};

Shape model_shape(const HardwareInfo& hw, const FitInput& in) {
  Shape s;
  s.gpu = hw.primary_gpu && *hw.primary_gpu < hw.gpus.size() ? &hw.gpus[*hw.primary_gpu] : nullptr;
  s.is_moe = in.experts != 0;
  s.layers = std::max<std::uint32_t>(in.layers, 1);
  s.size = static_cast<double>(in.size_bytes);
  return s;
}

// The KV cache: keys and values of every caching block at `ctx` tokens; a key length of 128 runs
// with an 8-bit cache.
double kv_cache_bytes(const FitInput& in, std::uint32_t ctx) {
  const std::uint32_t kv_layers = in.kv_layers == 0 ? in.layers : std::min(in.layers, in.kv_layers);
  const double kv_value_bytes = in.head_dim == 128 ? 1.0625 : 2.0;
  return 2.0 * kv_layers * static_cast<double>(in.kv_heads) * in.head_dim * ctx * kv_value_bytes;
}

// Free VRAM less a reserve; what is in use is assumed when the GPU does not report it.
double vram_budget(const GpuInfo& gpu) {
  double in_use = gpu.vram_used_bytes ? static_cast<double>(*gpu.vram_used_bytes) : kAssumedVramInUse;
  return std::max(static_cast<double>(gpu.vram_bytes) - in_use - kVramReserve, 0.0);
}

// The expert share comes from the parameter counts when all are known, kept within bounds.
WeightSplit split_weights(const FitInput& in, double size) {
  if (in.experts == 0) return {};
  double share = kDefaultExpertShare;
  if (in.total_params > 0 && in.active_params > 0 && in.experts_used > 0) {
    share = (in.total_params - in.active_params) / (1.0 - static_cast<double>(in.experts_used) / in.experts) /
            in.total_params;
    share = std::min(std::max(share, kMinExpertShare), kMaxExpertShare);
  }
  return {(1.0 - share) * size, share * size};
}

// A mixture-of-experts model that does not fit whole on a large GPU keeps a second GiB free.
bool is_large_moe(const Shape& s, const FitPlan& plan) {
  return s.gpu != nullptr && s.is_moe && plan.vram_budget >= kLargeMoeBudget &&
         plan.kv_bytes + s.size + kMargin > plan.vram_budget;
}

// Fills `ngl`, `n_cpu_moe` and `gpu_bytes`; answers the bytes left for system memory and disk. A
// mixture-of-experts model whose shared part fits puts all blocks on the GPU and as many blocks'
// experts as fit; any other model puts whole blocks from the first.
double place_on_gpu(const Shape& s, const WeightSplit& w, double room, FitPlan& plan) {
  if (s.gpu == nullptr || !(room > 0)) return s.size;
  const double L = s.layers;
  if (s.is_moe && room >= w.shared) {
    const double per_block = w.experts / L;
    const std::uint32_t k = std::min(floor_count((room - w.shared) / per_block), s.layers);
    plan.n_cpu_moe = s.layers - k;
    plan.ngl = kAllLayers;
    plan.gpu_bytes = w.shared + k * per_block;
    return (s.layers - k) * per_block;
  }
  const double per_block = s.size / L;
  const std::uint32_t n = floor_count(room / per_block);
  if (n < s.layers) {
    plan.ngl = n;
    plan.gpu_bytes = n * per_block;
    return s.size - plan.gpu_bytes;
  }
  plan.ngl = kAllLayers;
  plan.gpu_bytes = s.size;
  return 0;
}

// What system memory holds besides the weights: with no layer on the GPU the server keeps its KV cache
// there too, beside its own runtime; otherwise the KV cache is counted against the GPU.
double engine_ram_bytes(const FitPlan& plan) { return plan.ngl == 0 ? plan.kv_bytes + kEngineRuntimeBytes : 0.0; }

// Fills `ram_bytes`, `disk_bytes` and `server_ram_bytes`: the remainder goes to system memory above the
// system's reserve and what the server holds there besides (an integrated GPU's share comes out of it
// too), the rest to disk.
void place_in_memory(const HardwareInfo& hw, const Shape& s, double remainder, FitPlan& plan) {
  const double engine = engine_ram_bytes(plan);
  double ram_room = std::max(static_cast<double>(hw.memory.available_bytes) - kSystemReserveGiB * kGiB - engine, 0.0);
  if (s.gpu != nullptr && s.gpu->integrated) ram_room = std::max(ram_room - plan.gpu_bytes, 0.0);
  plan.ram_bytes = std::isnan(ram_room) ? remainder : std::min(remainder, ram_room);
  plan.disk_bytes = std::max(remainder - plan.ram_bytes, 0.0);
  plan.server_ram_bytes = plan.ram_bytes + engine;
}

// A dense model reads every placed byte per token; a mixture-of-experts model reads its shared part
// and the used experts' share of each place's experts, and only a tenth of that from disk.
TokenReads token_reads(const FitInput& in, const Shape& s, const WeightSplit& w, const FitPlan& plan) {
  if (!s.is_moe) return {plan.gpu_bytes, plan.ram_bytes, plan.disk_bytes};
  const double active = static_cast<double>(std::max<std::uint32_t>(in.experts_used, 1)) / in.experts;
  const double shared_on_gpu = w.shared <= plan.gpu_bytes ? w.shared : 0.0;
  double fg = 0, fr = 0, fd = 0;
  if (w.experts > 0) {
    fg = std::max(plan.gpu_bytes - w.shared, 0.0) / w.experts;
    fr = plan.ram_bytes / w.experts;
    fd = plan.disk_bytes / w.experts;
  }
  return {shared_on_gpu + active * w.experts * fg, (w.shared - shared_on_gpu) + active * w.experts * fr,
          kDiskExpertShareRead * active * w.experts * fd};
}

// Tokens per second from the time to read one token's bytes at each place's usable bandwidth.
double estimate_tps(const HardwareInfo& hw, const GpuInfo* gpu, const TokenReads& r) {
  const double gpu_bandwidth = gpu != nullptr ? kGpuBandwidthShare * gpu->bandwidth_gbs : kGpuBandwidthShare;
  const bool any_ssd = std::any_of(hw.disks.begin(), hw.disks.end(), [](const DiskInfo& d) { return d.is_ssd; });
  const double seconds = (r.gpu / kGiB) / gpu_bandwidth +
                         (r.ram / kGiB) / (kMemoryBandwidthShare * hw.memory.bandwidth_gbs) +
                         (r.disk / kGiB) / (any_ssd ? kSsdSpeed : kHddSpeed) + kFixedTokenTime;
  return std::min(1.0 / seconds, kMaxTps);
}

void rate_tier(double remainder, FitPlan& plan) {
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
}

std::string gpu_note(const Shape& s, const FitPlan& plan) {
  const std::uint32_t ctx_k = plan.ctx / 1024;
  if (plan.gpu_bytes <= 0) return "没有放进显卡";
  if (s.is_moe && plan.ngl == kAllLayers) {
    return fmt::format("全部 {} 层的注意力和共享部分 · {} 层专家 · KV 缓存（{}K 上下文）", s.layers,
                       s.layers - plan.n_cpu_moe, ctx_k);
  }
  if (plan.ngl == kAllLayers) return fmt::format("全部 {} 层 · KV 缓存（{}K 上下文）", s.layers, ctx_k);
  return fmt::format("前 {} 层（共 {} 层）· KV 缓存", plan.ngl, s.layers);
}

std::string ram_note(const Shape& s, const FitPlan& plan) {
  if (plan.ram_bytes <= 0) return "不需要";
  if (s.is_moe && plan.n_cpu_moe != 0) {
    return fmt::format("{} 层的 MoE 专家 · 保留 {} GB 给系统", plan.n_cpu_moe, kSystemReserveGiB);
  }
  return fmt::format("剩下的 {} 层 · 保留 {} GB 给系统", s.layers - std::min(plan.ngl, s.layers), kSystemReserveGiB);
}

std::string disk_note(const FitPlan& plan) {
  return plan.disk_bytes <= 0 ? "不需要" : "内存放不下的部分，内存映射，用到才读（会明显变慢）";
}

// A placed amount as the summary tells it: GB with one decimal from 1 GiB on (and for nothing), the
// listings' MB below, so a small model never reads "0.0 GB".
std::string amount_text(double bytes) {
  if (bytes >= kGiB || !(bytes > 0)) return fmt::format("{:.1f} GB", bytes / kGiB);
  return format_size(static_cast<std::uint64_t>(bytes));
}

std::string summary(const GpuInfo* gpu, const FitPlan& plan) {
  // Without a GPU nothing is "too big for video memory": the model simply runs in memory.
  if (gpu == nullptr && plan.tier == "ok") {
    return fmt::format("没有独立显卡，模型放在内存里运行（{}），不用你调参数", amount_text(plan.ram_bytes));
  }
  if (gpu == nullptr && plan.tier == "slow" && plan.disk_bytes <= 0) {
    return fmt::format("没有独立显卡，模型放在内存里运行（{}），能跑但比较慢", amount_text(plan.ram_bytes));
  }
  if (plan.tier == "fast") {
    std::string gpu_name = gpu == nullptr    ? std::string("无独立显卡")
                           : gpu->integrated ? fmt::format("核显 {}", gpu->name)
                                             : gpu->name;
    return fmt::format("整个模型都能放进 {}，速度最快", gpu_name);
  }
  if (plan.tier == "ok") {
    return fmt::format("显存放不下，{} 放显卡、{} 放内存，不用你调参数", amount_text(plan.gpu_bytes),
                       amount_text(plan.ram_bytes));
  }
  if (plan.tier == "slow" && plan.disk_bytes > 0) {
    return fmt::format("显存和内存都不够，{} 要从硬盘按需读取，能跑但很慢", amount_text(plan.disk_bytes));
  }
  if (plan.tier == "slow") {
    // Every weight fits in VRAM and system memory, yet the memory bandwidth keeps it under 5 tokens/s.
    return fmt::format("显存放不下，{} 放显卡、{} 放内存，能跑但比较慢", amount_text(plan.gpu_bytes),
                       amount_text(plan.ram_bytes));
  }
  return "这台电脑跑这个模型太慢了，建议换小一号的模型或更低的量化";
}

// The model server's base options for the plan.
std::vector<std::string> server_args(const FitInput& in, const GpuInfo* gpu, bool large_moe, const FitPlan& plan) {
  std::vector<std::string> args = {"-ngl", gpu != nullptr ? std::to_string(plan.ngl) : "0"};
  if (gpu != nullptr && plan.n_cpu_moe != 0) args.insert(args.end(), {"--n-cpu-moe", std::to_string(plan.n_cpu_moe)});
  args.insert(args.end(), {"-c", std::to_string(plan.ctx), "-np", "1", "-fa", "on", "--jinja"});
  if (in.head_dim == 128) args.insert(args.end(), {"--cache-type-k", "q8_0", "--cache-type-v", "q8_0"});
  if (large_moe && plan.n_cpu_moe != 0) args.insert(args.end(), {"-b", "2048", "-ub", "2048"});
  if (plan.disk_bytes <= 0) args.push_back("--no-mmap");
  return args;
}

}  // namespace

FitPlan plan_model_fit(const HardwareInfo& hw, const FitInput& in, std::uint32_t ctx) {
  const Shape s = model_shape(hw, in);
  FitPlan plan;
  plan.ctx = ctx;
  plan.is_moe = s.is_moe;
  plan.kv_bytes = kv_cache_bytes(in, ctx);
  if (s.gpu != nullptr) plan.vram_budget = vram_budget(*s.gpu);

  const WeightSplit weights = split_weights(in, s.size);
  const bool large_moe = is_large_moe(s, plan);
  const double room = plan.vram_budget - plan.kv_bytes - kMargin - (large_moe ? kMargin : 0.0);
  const double remainder = place_on_gpu(s, weights, room, plan);
  place_in_memory(hw, s, remainder, plan);

  plan.est_tps = estimate_tps(hw, s.gpu, token_reads(in, s, weights, plan));
  rate_tier(remainder, plan);
  plan.gpu_note = gpu_note(s, plan);
  plan.ram_note = ram_note(s, plan);
  plan.disk_note = disk_note(plan);
  plan.summary = summary(s.gpu, plan);
  plan.args = server_args(in, s.gpu, large_moe, plan);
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
  out["server_ram_bytes"] = json_finite(plan.server_ram_bytes);
  return out;
}

}  // namespace quillark
