// Recommendations and the home overview: sizes and bits as tables, the choice of quantisation and the
// order of picks, the measured-speed correction and installed files, the verdict over synthetic machines.
#include "catalog/recommend.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "catalog/overview.h"
#include "fixtures.h"
#include "hardware/gpu_rules.h"
#include "hardware/speed.h"
#include "server/server_process.h"
#include "support/temp_dir.h"

namespace quillark {
namespace {

using ::testing::ElementsAre;
using testing::TempDir;

// Hands out a reference into the catalog's own list, so a test that needs an altered model copies
// it into a local first. An unknown id throws, which ends the test at once instead of letting it
// go on with a default model.
const CatalogModel& builtin(std::string_view id) {
  for (const CatalogModel& m : builtin_catalog().models) {
    if (m.id == id) return m;
  }
  throw std::runtime_error("no model " + std::string(id));
}

// Sets just the tier and the speed; the other fields of the plan keep their defaults, so a test
// built on it shows what those two values alone decide.
FitPlan plan_of(std::string tier, double tps = 10) {
  FitPlan plan;
  plan.tier = std::move(tier);
  plan.est_tps = tps;
  return plan;
}

// `quant` and `bytes` stay at their defaults. Picks made without `params` all count 7, so size
// cannot decide between them unless a test passes its own value.
CatalogPick pick_of(std::string id, std::string tier, double tps, std::string release, double params = 7) {
  CatalogPick pick;
  pick.model.id = std::move(id);
  pick.model.release = std::move(release);
  pick.model.params_b = params;
  pick.plan = plan_of(std::move(tier), tps);
  return pick;
}

// Sets the process's measured-speed table for one test and restores it.
class ScopedTpsTable {
 public:
  // The old table is saved in the initialiser list, before the body replaces it. Saving after the
  // `set` would store the new table and leak it into the tests that follow.
  explicit ScopedTpsTable(TpsTable table) : saved_(tps_table().get()) { tps_table().set(std::move(table)); }
  // Runs on every way out of the scope, including the early return of a failed ASSERT.
  ~ScopedTpsTable() { tps_table().set(saved_); }

 private:
  TpsTable saved_;
};

TEST(QuantSizes, KnownAndEstimatedSizes) {
  // No size is listed for this one, so it is estimated as parameters × bits ÷ 8: 9×10^9 × 4.85 ÷ 8
  // = 5,456,250,000.
  EXPECT_EQ(quant_size_bytes(builtin("qwen3.5-9b"), "Q4_K_M"), 5'456'250'000u);
  // A listed size wins over the estimate and is counted in units of 2^30 bytes: 16.5 ×
  // 1,073,741,824 = 17,716,740,096.
  EXPECT_EQ(quant_size_bytes(builtin("muse-glimmer-30b"), "UD-Q4_K_XL"), 17'716'740'096u);
  // Estimated again, with the 6.9 bits of this quantisation: 27×10^9 × 6.9 ÷ 8 = 23,287,500,000.
  EXPECT_EQ(quant_size_bytes(builtin("qwen3.8-27b"), "UD-Q6_K_XL"), 23'287'500'000u);

  // The known sizes are keyed by the exact text.
  CatalogModel m = builtin("qwen3.5-9b");
  // Replaces the whole size table of the copy with one lower-case key. "Q4_K_M" then finds no
  // entry and falls back to the estimate, while "q4_k_m" gets 1.0 × 2^30 bytes. The bits lookup,
  // in contrast, accepts either case.
  m.size_gb = {{"q4_k_m", 1.0}};
  EXPECT_EQ(quant_size_bytes(m, "Q4_K_M"), 5'456'250'000u);
  EXPECT_EQ(quant_size_bytes(m, "q4_k_m"), 1u << 30);

  // Converting a negative, NaN or too large double to an unsigned integer is undefined in C++, so
  // the helper settles these cases itself: below zero and NaN give 0, too large gives the maximum,
  // and a fraction is cut off rather than rounded.
  EXPECT_EQ(u64_from_float(-1), 0u);
  EXPECT_EQ(u64_from_float(std::nan("")), 0u);
  EXPECT_EQ(u64_from_float(1e30), UINT64_MAX);
  EXPECT_EQ(u64_from_float(1.9), 1u);
}

TEST(QuantSizes, BitsPerWeight) {
  // The digit after the Q does not decide alone: "q5_k_m" has 5.7 bits but "Q5_0" gets 4.85, the
  // same as "TQ1_0". Case makes no difference, as "iq1_s" shows. "UD-Q6_K_XL" differs from "Q6_K"
  // (6.9 against 6.6), whereas both Q2 spellings share 3.0.
  const std::vector<std::pair<std::string, double>> cases = {
      {"q5_k_m", 5.7}, {"Q5_0", 4.85}, {"TQ1_0", 4.85}, {"UD-Q2_K_XL", 3.0}, {"Q2_K", 3.0},
      {"F16", 16},     {"BF16", 16},   {"Q6_K", 6.6},   {"UD-Q6_K_XL", 6.9}, {"IQ4_XS", 4.3},
      {"MXFP4", 4.25}, {"Q8_0", 8.5},  {"F32", 32},     {"iq1_s", 1.6},      {"", 4.85},
  };
  for (const auto& [quant, bits] : cases) EXPECT_DOUBLE_EQ(bits_per_weight(quant), bits) << quant;
}

TEST(QuantChoice, PrefersTheLargestFastThenQ4KM) {
  struct Case {
    std::vector<std::string> quants;
    std::vector<std::string> tiers;
    // Index into `quants`, which is listed from the smallest file to the largest where the names
    // are real.
    std::size_t chosen;
  };
  // Row by row: with nothing "fast", the exact Q4_K_M at 0 beats the equally "ok" UD-Q4_K_XL. The
  // last "fast" entry, index 1, beats a larger one that is just "ok". Without an exact Q4_K_M,
  // UD-Q4_K_XL serves in its place. When every tier is "no" or "slow" and no name is of the Q4_K
  // kind, the choice falls back to index 0.
  const std::vector<Case> cases = {
      {{"Q4_K_M", "UD-Q4_K_XL", "Q8_0"}, {"ok", "ok", "slow"}, 0},
      {{"UD-Q3_K_XL", "UD-Q4_K_XL", "Q8_0"}, {"fast", "fast", "ok"}, 1},
      {{"UD-Q3_K_XL", "UD-Q4_K_XL", "Q8_0"}, {"ok", "ok", "slow"}, 1},
      {{"A", "B", "C"}, {"no", "no", "no"}, 0},
      {{"A", "B"}, {"slow", "slow"}, 0},
  };
  for (const Case& c : cases) {
    // The plans run parallel to the quants: plans[i] is the outcome for quants[i], so both lists
    // must have the same length and order.
    std::vector<FitPlan> plans;
    for (const std::string& tier : c.tiers) plans.push_back(plan_of(tier));
    EXPECT_EQ(choose_quant(c.quants, plans), c.chosen) << ::testing::PrintToString(c.tiers);
  }
}

TEST(PickOrder, RankThenReleaseThenPlainRankThenSize) {
  auto order = [](std::vector<CatalogPick> picks) {
    // The sort must be stable: picks that the comparison calls equal keep their catalog order,
    // which `std::sort` would not promise.
    std::stable_sort(picks.begin(), picks.end(), compare_catalog_picks);
    std::vector<std::string> ids;
    for (const CatalogPick& p : picks) ids.push_back(p.model.id);
    return ids;
  };
  // An "ok" at 20 tokens/s ranks with "fast": the newer release wins.
  EXPECT_THAT(order({pick_of("old-ok", "ok", 20, "2025-08"), pick_of("new-fast", "fast", 50, "2026-04")}),
              ElementsAre("new-fast", "old-ok"));
  // Same pair of picks as in the next check apart from the speed. Going from 20 to 10 tokens/s is
  // enough to move the "ok" model from first to last, although its release is the newer one.
  EXPECT_THAT(order({pick_of("new-ok", "ok", 20, "2026-04"), pick_of("old-fast", "fast", 50, "2025-08")}),
              ElementsAre("new-ok", "old-fast"));
  // At 10 tokens/s it does not.
  EXPECT_THAT(order({pick_of("new-ok", "ok", 10, "2026-04"), pick_of("old-fast", "fast", 50, "2025-08")}),
              ElementsAre("old-fast", "new-ok"));
  // Same rank and release: plain rank, then parameters, then catalog order.
  EXPECT_THAT(order({pick_of("ok", "ok", 15, "2026-04"), pick_of("fast", "fast", 15, "2026-04")}),
              ElementsAre("fast", "ok"));
  // Tier, speed and release are equal here, so 30 against 7 parameters decides and the bigger
  // model moves ahead.
  EXPECT_THAT(order({pick_of("small", "fast", 15, "2026-04", 7), pick_of("big", "fast", 15, "2026-04", 30)}),
              ElementsAre("big", "small"));
  // The two 7s tie and stay in input order. A NaN compares false with every number, and it must
  // not make its pick jump ahead of them.
  EXPECT_THAT(order({pick_of("first", "slow", 2, "2026", 7), pick_of("second", "slow", 2, "2026", 7),
                     pick_of("nan", "slow", 2, "2026", std::nan(""))}),
              ElementsAre("first", "second", "nan"));
  // A release that is the start of a longer one is the older; "no" comes last whatever its release.
  EXPECT_THAT(order({pick_of("short", "slow", 2, "2026"), pick_of("long", "slow", 2, "2026-01"),
                     pick_of("none", "no", 0, "2099")}),
              ElementsAre("long", "short", "none"));
}

TEST(CatalogEntries, OnePickPerModelOnARealMachine) {
  // 12 is the GPU memory and 32 the system memory, both in GiB.
  const HardwareInfo hw = testing::gpu_machine(12, 32);
  const std::vector<CatalogPick> picks = build_catalog_entries(hw, builtin_catalog().models);
  ASSERT_EQ(picks.size(), builtin_catalog().models.size());
  // Asks whether the later pick belongs before the earlier one. Putting it this way round lets
  // ties pass, since for equal picks the comparison is false in both directions.
  for (std::size_t i = 1; i < picks.size(); ++i) EXPECT_FALSE(compare_catalog_picks(picks[i], picks[i - 1]));
  for (const CatalogPick& p : picks) {
    EXPECT_THAT(p.model.quants, ::testing::Contains(p.quant)) << p.model.id;
    // The size stored in the pick has to be the one for the chosen quantisation, not for another
    // entry of the same model.
    EXPECT_EQ(p.bytes, quant_size_bytes(p.model, p.quant));
    // All plans use the same context size, which keeps tiers and speeds comparable between models.
    EXPECT_EQ(p.plan.ctx, 8192u);
  }
  // A 12 GiB GPU holds a 4B model whole: its largest quantisation is "fast" and chosen.
  auto small =
      std::find_if(picks.begin(), picks.end(), [](const CatalogPick& p) { return p.model.id == "qwen3.5-4b"; });
  // Must stop the test when the model is absent, because the next lines dereference the iterator.
  ASSERT_NE(small, picks.end());
  EXPECT_EQ(small->quant, "Q8_0");
  EXPECT_EQ(small->plan.tier, "fast");

  // The vector holds a copy, so clearing its quantisations leaves the built-in catalog intact for
  // other tests. With an empty list there is nothing to choose, and building the entries throws.
  std::vector<CatalogModel> broken = {builtin("qwen3.5-4b")};
  broken[0].quants.clear();
  EXPECT_THROW(
      {
        try {
          build_catalog_entries(hw, broken);
        } catch (const std::logic_error& e) {
          EXPECT_STREQ(e.what(), "模型至少要有一个量化");
          // Passed on after the text has been checked, so that the outer EXPECT_THROW still sees
          // the exception and its type.
          throw;
        }
      },
      std::logic_error);
}

TEST(CatalogEntries, ItemsCarryTheMeasuredSpeedAndTheInstalledFile) {
  // Holds real files, as the lookup of installed models searches the disk; one byte of content is
  // enough for it.
  TempDir models;
  models.write("unsloth__Qwen3.5-9B-GGUF/Qwen3.5-9B-Q8_0.gguf", "x");
  models.write("unsloth__Qwen3.5-9B-GGUF/Qwen3.5-9B-Q4_K_M.gguf", "x");
  // Lies in the same folder and also ends in .gguf, but must not be reported as the installed
  // model.
  models.write("unsloth__Qwen3.5-9B-GGUF/mmproj-F16.gguf", "x");

  // The pick names no quantisation, so the file found later does not come from a match with the
  // chosen one: Q4_K_M is reported although Q8_0 was written first.
  CatalogPick nine;
  nine.model = builtin("qwen3.5-9b");
  nine.plan = plan_of("ok", 60);
  CatalogPick four;
  four.model = builtin("qwen3.5-4b");
  four.plan = plan_of("ok", 20);

  {
    ScopedTpsTable table(std::map<std::string, TpsRecord>{{"/m/a.gguf", {600, 60}}});  // factor 10
    const std::vector<CatalogItem> items = catalog_items({nine, four}, models.path().string());
    ASSERT_EQ(items.size(), 2u);
    // The record measured 600 where 60 was estimated, so planned speeds are multiplied by 10. Here
    // 60 × 10 = 600 exceeds the limit of 400, while the next item's 20 × 10 = 200 stays below it.
    EXPECT_EQ(items[0].rec.plan.est_tps, 400);  // 600 capped
    EXPECT_EQ(items[1].rec.plan.est_tps, 200);
    EXPECT_EQ(items[0].installed_path, (models / "unsloth__Qwen3.5-9B-GGUF/Qwen3.5-9B-Q4_K_M.gguf").string());
    EXPECT_EQ(items[1].installed_path, std::nullopt);

    const Json json = catalog_item_json(items[0]);
    // The keys are compared in sequence and are not in alphabetical order, so the JSON object has
    // to keep the order in which they were inserted.
    std::vector<std::string> keys;
    for (const auto& [key, value] : json["rec"].items()) keys.push_back(key);
    EXPECT_THAT(keys, ElementsAre("model", "quant", "bytes", "plan"));
    EXPECT_EQ(json["installed_path"], Json(*items[0].installed_path));
  }
  {
    ScopedTpsTable table(std::nullopt);
    const std::vector<CatalogItem> items = catalog_items({nine}, "");
    EXPECT_EQ(items[0].rec.plan.est_tps, 60);          // no measurements: as planned
    EXPECT_EQ(items[0].installed_path, std::nullopt);  // no models folder: nothing looked up
    EXPECT_EQ(catalog_item_json(items[0])["installed_path"], Json(nullptr));
  }
}

TEST(OverviewHeadline, OverTheLadder) {
  struct Case {
    bool gpu;
    std::map<double, std::string> tiers;  // rungs not listed plan "slow"
    std::string headline;
  };
  // With a GPU the largest "fast" rung is named, even if smaller rungs are "slow"; with none, the
  // 4B advice appears. Without a GPU a "fast" rung also wins; otherwise the climb from the bottom
  // ends at the first "no". In the fifth row 8B is the last rung before 14B says "no", so the
  // unlisted 32B and 70B, planned as "slow", do not count. A "no" at 1.5B leaves nothing to name.
  const std::vector<Case> cases = {
      {true, {{70, "ok"}, {32, "ok"}, {27, "ok"}, {14, "fast"}, {8, "fast"}}, "流畅运行 14B 以内的模型"},
      {true, {{1.5, "ok"}}, "显存较小，推荐 4B 以内的模型"},
      {true, {{70, "fast"}}, "流畅运行 70B 以内的模型"},
      {false, {{1.5, "fast"}, {4, "ok"}}, "用 CPU 能跑 1.5B 以内的小模型"},
      {false, {{1.5, "ok"}, {4, "slow"}, {8, "ok"}, {14, "no"}, {27, "no"}}, "没有独立显卡，用 CPU 能跑 8B 左右的模型"},
      {false, {{4, "no"}}, "没有独立显卡，用 CPU 能跑 1.5B 左右的模型"},
      {false, {}, "没有独立显卡，用 CPU 能跑 70B 左右的模型"},
      {false, {{1.5, "no"}, {4, "ok"}}, "这台电脑配置偏低，建议从最小的模型试起"},
  };
  for (const Case& c : cases) {
    // Stands in for real planning. The keys are doubles found by exact comparison, which works
    // because rungs such as 1.5 and 14 have exact binary forms.
    const RungTier tier_of = [&](double size) {
      auto found = c.tiers.find(size);
      return found != c.tiers.end() ? found->second : std::string("slow");
    };
    EXPECT_EQ(overview_headline(c.gpu, tier_of), c.headline);
  }
}

TEST(OverviewDetail, MemoryReach) {
  EXPECT_EQ(
      overview_detail(testing::gpu_machine(8, 16)),
      "显存不够时，模型会自动分到内存和硬盘继续跑 —— 专家放内存的 MoE 模型最大能跑约 30B（4bit 量化），只是更慢。");
  EXPECT_EQ(
      overview_detail(testing::gpu_machine(24, 64)),
      "显存不够时，模型会自动分到内存和硬盘继续跑 —— 专家放内存的 MoE 模型最大能跑约 140B（4bit 量化），只是更慢。");
  // On a machine this small the sentence leaves out the MoE size altogether instead of naming a
  // tiny one.
  EXPECT_EQ(overview_detail(testing::gpu_machine(4, 8)), "显存不够时，模型会自动分到内存和硬盘继续跑，只是更慢。");
  // Below 4 GiB of free memory only the GPU counts: 0.9 × 40 GiB ÷ 0.60625 ≈ 63.7.
  EXPECT_EQ(
      overview_detail(testing::gpu_machine(40, 2)),
      "显存不够时，模型会自动分到内存和硬盘继续跑 —— 专家放内存的 MoE 模型最大能跑约 60B（4bit 量化），只是更慢。");
  EXPECT_EQ(overview_detail(testing::cpu_machine(64)),
            "没检测到能用的独立显卡，模型会在 CPU 和内存上跑。推荐选 MoE 模型（如 30B-A3B），CPU 上也有不错的速度。");
}

TEST(OverviewConclusionTest, PlannedOnSyntheticMachines) {
  // 14B at 4 bits needs about 10.5 GiB of VRAM, 27B about 18.3 GiB.
  EXPECT_EQ(overview_conclusion(testing::gpu_machine(12, 16)).headline, "流畅运行 14B 以内的模型");
  EXPECT_EQ(overview_conclusion(testing::gpu_machine(2, 16)).headline, "显存较小，推荐 4B 以内的模型");
  // Without a GPU nothing is "fast"; at 45 GB/s 32B still makes more than one token per second, 70B not.
  const OverviewConclusion cpu = overview_conclusion(testing::cpu_machine(64));
  EXPECT_EQ(cpu.headline, "没有独立显卡，用 CPU 能跑 32B 左右的模型");
  // Even the 1.5B rung plans as "no" here, the one case on a CPU in which no size is named,
  // although there is just as much memory as above.
  EXPECT_EQ(overview_conclusion(testing::cpu_machine(64, 0.5)).headline, "这台电脑配置偏低，建议从最小的模型试起");

  EXPECT_EQ(size_text(70), "70B");
  EXPECT_EQ(size_text(1.5), "1.5B");
  const FitInput probe = probe_model_input(70);
  // 70×10^9 parameters × 4.85 bits ÷ 8 = 42,437,500,000 bytes, the same 0.60625 bytes per
  // parameter that the memory reach is computed with.
  EXPECT_EQ(probe.size_bytes, 42'437'500'000u);
  // Layers do not grow in proportion to size: 14B has 40, 27B has 64 and 70B has 80.
  EXPECT_EQ(probe.layers, 80u);
  EXPECT_EQ(probe_model_input(27).layers, 64u);
  EXPECT_EQ(probe_model_input(14).layers, 40u);
}

TEST(OverviewRecs, FirstThreeThatRun) {
  std::vector<CatalogPick> picks = {pick_of("a", "no", 0, ""), pick_of("b", "ok", 9, ""), pick_of("c", "no", 0, ""),
                                    pick_of("d", "slow", 2, "")};
  std::vector<std::string> ids;
  for (const CatalogPick& p : overview_picks(picks)) ids.push_back(p.model.id);
  EXPECT_THAT(ids, ElementsAre("b", "d"));
  // The picks are taken in the order given, without sorting. "e" fills the third place and "f" is
  // cut off although it is "fast", so callers have to pass a list that is already ranked.
  picks.push_back(pick_of("e", "fast", 90, ""));
  picks.push_back(pick_of("f", "fast", 90, ""));
  ids.clear();
  for (const CatalogPick& p : overview_picks(picks)) ids.push_back(p.model.id);
  EXPECT_THAT(ids, ElementsAre("b", "d", "e"));
}

}  // namespace
}  // namespace quillark
