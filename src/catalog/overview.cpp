/*
 * Words a verdict on what the machine can run and assembles the overview's JSON.
 * `overview_conclusion` supplies a planner callback to `overview_headline`, which only sees tier
 * names and so can be driven by any other callback. The detail line does not use the planner: it
 * estimates reach from raw VRAM and free memory. Picks are filtered by `overview_picks`, while
 * `overview_json` writes whatever items it is handed without trimming them.
 */
#include "catalog/overview.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <iterator>

#include "hardware/gpu_rules.h"

namespace quillark {

namespace {

constexpr std::uint32_t kProbeCtx = 8192;
// 4 GiB of available memory is held back from the reach estimate.
constexpr double kSystemReserveBytes = 4294967296.0;
constexpr double kVramShare = 0.9;
// Beyond this memory reach (billions of 4-bit parameters) the detail names a size.
constexpr double kReachWorthNaming = 30;

constexpr const char* kGpuFast = "流畅运行 {} 以内的模型";
constexpr const char* kGpuNotFast = "显存较小，推荐 4B 以内的模型";
constexpr const char* kCpuFast = "用 CPU 能跑 {} 以内的小模型";
constexpr const char* kCpuRuns = "没有独立显卡，用 CPU 能跑 {} 左右的模型";
constexpr const char* kCpuTooWeak = "这台电脑配置偏低，建议从最小的模型试起";
constexpr const char* kGpuDetailReach =
    "显存不够时，模型会自动分到内存和硬盘继续跑 —— 专家放内存的 MoE 模型最大能跑约 {}（4bit 量化），只是更慢。";
constexpr const char* kGpuDetail = "显存不够时，模型会自动分到内存和硬盘继续跑，只是更慢。";
constexpr const char* kCpuDetail =
    "没检测到能用的独立显卡，模型会在 CPU 和内存上跑。推荐选 MoE 模型（如 30B-A3B），CPU 上也有不错的速度。";

}  // namespace

std::string overview_headline(bool has_gpu, const RungTier& tier_of) {
  std::optional<double> fast;
  // The ladder runs from largest to smallest, so the first "fast" answer is the largest and the
  // smaller sizes need no planning.
  for (double size : kOverviewLadder) {
    if (tier_of(size) == "fast") {
      fast = size;
      break;
    }
  }
  if (has_gpu) return fast ? fmt::format(fmt::runtime(kGpuFast), size_text(*fast)) : std::string(kGpuNotFast);
  if (fast) return fmt::format(fmt::runtime(kCpuFast), size_text(*fast));

  // No GPU and nothing smooth: the largest size below the first one that does not run at all.
  std::optional<double> below;
  // Walks up from the smallest size. With 1.5 "ok", 4 "slow" and 8 "no" it names 4B; if 1.5 is
  // already "no", `below` is still empty and the machine counts as too weak.
  for (auto it = std::rbegin(kOverviewLadder); it != std::rend(kOverviewLadder); ++it) {
    if (tier_of(*it) == "no") {
      if (!below) return kCpuTooWeak;
      return fmt::format(fmt::runtime(kCpuRuns), size_text(*below));
    }
    below = *it;
  }
  // Reached when no size plans "no". `below` then holds the last size visited, 70.
  return fmt::format(fmt::runtime(kCpuRuns), size_text(*below));
}

std::string overview_detail(const HardwareInfo& hw) {
  // An index outside `gpus` gets the CPU text too, which keeps the lookup below in range.
  if (!hw.primary_gpu || *hw.primary_gpu >= hw.gpus.size()) return kCpuDetail;
  const double vram = static_cast<double>(hw.gpus[*hw.primary_gpu].vram_bytes);
  // The subtraction is done in double, as unsigned bytes would wrap with less than 4 GiB
  // available. Such a machine gets 0 spare.
  const double spare = std::max(static_cast<double>(hw.memory.available_bytes) - kSystemReserveBytes, 0.0);
  // Bytes divided by bytes per parameter. With 24 GiB of VRAM and 32 GiB available, about 53.3e9
  // bytes over 0.60625 give 87.8 billion, which is shown as 80B after rounding down to a ten.
  const double reach = (kVramShare * vram + spare) / (bits_per_weight("Q4_K_M") / 8) / 1e9;
  if (reach > kReachWorthNaming) {
    return fmt::format(fmt::runtime(kGpuDetailReach), size_text(std::floor(reach / 10) * 10));
  }
  return kGpuDetail;
}

std::string size_text(double billions) {
  if (billions == std::floor(billions)) return fmt::format("{:.0f}B", billions);
  return fmt::format("{:.1f}B", billions);
}

FitInput probe_model_input(double billions) {
  FitInput in;
  // For 8 billion parameters this is 8e9 × 4.85 / 8 = 4.85e9 bytes.
  in.size_bytes = u64_from_float(billions * 1e9 * bits_per_weight("Q4_K_M") / 8);
  in.total_params = billions;
  // Deeper shapes for larger probes: 70 gets 80 layers, 32 and 27 get 64, and 14 and below get 40.
  // The fields not set here keep the defaults of `FitInput`.
  in.layers = billions > 40 ? 80 : billions > 20 ? 64 : 40;
  in.kv_heads = 8;
  in.head_dim = 128;
  return in;
}

OverviewConclusion overview_conclusion(const HardwareInfo& hw) {
  // Captures `hw` by reference, which holds because the callback is used only within this call.
  const RungTier planned = [&hw](double billions) {
    return plan_model_fit(hw, probe_model_input(billions), kProbeCtx).tier;
  };
  return {overview_headline(hw.primary_gpu.has_value(), planned), overview_detail(hw)};
}

std::vector<CatalogPick> overview_picks(std::vector<CatalogPick> picks) {
  std::vector<CatalogPick> kept;
  for (CatalogPick& pick : picks) {
    // Counts kept picks, not visited ones, so a "no" near the front does not use up a place.
    if (kept.size() == kOverviewRecs) break;
    if (pick.plan.tier != "no") kept.push_back(std::move(pick));
  }
  return kept;
}

Json overview_json(const HardwareInfo& hw, const OverviewConclusion& conclusion, const std::vector<CatalogItem>& recs,
                   Json engine, const std::string& models_dir) {
  Json out = Json::object();
  out["hardware"] = hardware_json(hw);
  Json words = Json::object();
  words["headline"] = conclusion.headline;
  words["detail"] = conclusion.detail;
  out["conclusion"] = std::move(words);
  Json items = Json::array();
  for (const CatalogItem& item : recs) items.push_back(catalog_item_json(item));
  out["recs"] = std::move(items);
  out["engine"] = std::move(engine);
  out["models_dir"] = models_dir;
  return out;
}

}  // namespace quillark
