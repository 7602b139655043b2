// The fit planner's worked cases as one golden table (integers, texts and options exact, floats to a
// relative 1e-9), the edge rules the table does not show, and the measured-speed factor.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "hardware/fit.h"
#include "hardware/speed.h"

namespace quillark {
namespace {

// Feeds fixed machines and model shapes to plan_model_fit and compares the placement, texts,
// server options and speed it returns; fit_plan_json then turns a plan into JSON. The machines and
// shapes are constants that the case tables refer to, so a test that varies a machine changes its
// own copy. The last tests cover the factor of measured to estimated speed, first on tables passed
// in and then on the shared tps_table(), which the test empties again when it is done.
constexpr std::uint64_t GiB = 1ull << 30;

GpuInfo gpu(std::string name, std::uint64_t vram, std::optional<std::uint64_t> used, double bandwidth,
            bool integrated = false) {
  GpuInfo g;
  g.name = std::move(name);
  g.vram_bytes = vram;
  g.vram_used_bytes = used;
  g.bandwidth_gbs = bandwidth;
  g.integrated = integrated;
  return g;
}

HardwareInfo machine(std::vector<GpuInfo> gpus, std::optional<std::size_t> primary, std::uint64_t available,
                     double memory_bandwidth, std::vector<bool> ssd) {
  HardwareInfo hw;
  hw.gpus = std::move(gpus);
  hw.primary_gpu = primary;
  hw.memory.available_bytes = available;
  hw.memory.bandwidth_gbs = memory_bandwidth;
  // The mount is the same for each disk, as these cases depend only on whether an SSD is among
  // them.
  for (bool s : ssd) hw.disks.push_back(DiskInfo{.mount = "/", .is_ssd = s});
  return hw;
}

// The machines of the table.
const HardwareInfo kRtx4070 =
    machine({gpu("NVIDIA GeForce RTX 4070", 12 * GiB, std::nullopt, 504)}, 0, 24 * GiB, 89.6, {true});
const HardwareInfo kNoGpuHdd = machine({}, std::nullopt, 16 * GiB, 45, {false});
const HardwareInfo kRadeon780m =
    machine({gpu("AMD Radeon 780M", 16 * GiB, GiB, 89.6, true)}, 0, 28 * GiB, 89.6, {false, true});
const HardwareInfo kRtx3060Ti =
    machine({gpu("NVIDIA GeForce RTX 3060 Ti", 8 * GiB, 536870912, 448)}, 0, 48 * GiB, 51.2, {true});
// The list holds one GPU, so index 3 points past it and the plan must come out as for a machine
// without a GPU, with a VRAM budget of 0.
const HardwareInfo kPrimaryOutOfRange =
    machine({gpu("NVIDIA GeForce RTX 4070", 12 * GiB, std::nullopt, 504)}, 3, 24 * GiB, 89.6, {true});
const HardwareInfo kGtx1650 =
    machine({gpu("NVIDIA GeForce GTX 1650", 4 * GiB, std::nullopt, 128)}, 0, 12 * GiB, 25.6, {true});

// The model shapes of the table.
const FitInput kDense8b{.size_bytes = 5027783488, .layers = 36, .kv_heads = 8, .head_dim = 128};
const FitInput kDense70b{.size_bytes = 42520393728, .layers = 80, .kv_heads = 8, .head_dim = 128};
// clang-format off
const FitInput kMoe30b{.size_bytes = 18556686336, .total_params = 30.5, .active_params = 3.3, .layers = 48,
                       .kv_heads = 4, .head_dim = 128, .experts = 128, .experts_used = 8};
// Without parameter counts the expert share cannot be derived from them. The split by whole layers
// then places nothing on the GTX 1650, as one layer takes 1.75 GiB and about 1.44 GiB is left
// after the KV cache and the free 1 GiB.
const FitInput kMoeNoCounts{.size_bytes = 63 * GiB, .layers = 36, .kv_heads = 8, .head_dim = 64, .experts = 128,
                            .experts_used = 4};
// kv_layers is limited to the 36 layers there are. Head size 80 keeps the KV cache at two bytes a
// value, so the q8_0 options are absent from the expected arguments.
const FitInput kDense8bHead80{.size_bytes = 5027783488, .layers = 36, .kv_layers = 100, .kv_heads = 8, .head_dim = 80};
// The size is chosen for the boundary: 10734796800 bytes of weights and 2621440 of KV cache at
// 1024 tokens make exactly 10 GiB. With the 1 GiB kept free this equals the 11 GiB budget, so the
// comparison has to accept equality.
const FitInput kExactFit{.size_bytes = 10734796800, .layers = 10, .kv_heads = 1, .head_dim = 64};
// The expert share follows from (1 - active/total) / (1 - used/experts), here 0.1 / 0.75 = 0.13,
// which is raised to 0.5. The shared half is then 10 GiB, too much for the 11 GiB budget once 2
// GiB is kept free, so the model is split by whole layers.
const FitInput kMoeShareLow{.size_bytes = 20 * GiB, .total_params = 10, .active_params = 9, .layers = 40,
                            .kv_heads = 4, .head_dim = 128, .experts = 8, .experts_used = 2};
const FitInput kMoeShareHigh{.size_bytes = 20 * GiB, .total_params = 100, .active_params = 1, .layers = 40,
                             .kv_layers = 10, .kv_heads = 4, .head_dim = 128, .experts = 100, .experts_used = 1};
// clang-format on

const std::string kTooSlow = "这台电脑跑这个模型太慢了，建议换小一号的模型或更低的量化";
// Rows with bytes left on disk expect this text as their disk note.
const std::string kSpill = "内存放不下的部分，内存映射，用到才读（会明显变慢）";

// hw is a reference, so a row must name a machine that outlives the table. One built inside the
// row would be gone by the time the loop reads it.
struct GoldenCase {
  std::string label;
  const HardwareInfo& hw;
  FitInput input;
  std::uint32_t ctx;
  FitPlan expected;
};

std::vector<std::string> args(std::vector<std::string> head, std::uint32_t ctx, bool q8,
                              std::vector<std::string> tail) {
  // The argument vectors are compared whole, so the order counts: GPU options, the fixed part, the
  // cache types, then the tail.
  head.insert(head.end(), {"-c", std::to_string(ctx), "-np", "1", "-fa", "on", "--jinja"});
  if (q8) head.insert(head.end(), {"--cache-type-k", "q8_0", "--cache-type-v", "q8_0"});
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

void expect_near_rel(double actual, double expected, const std::string& what) {
  // Zero has no relative error and would divide by zero, so it is compared exactly. A NaN result
  // fails in either branch.
  if (expected == 0) {
    EXPECT_EQ(actual, 0.0) << what;
  } else {
    EXPECT_LE(std::fabs(actual - expected) / std::fabs(expected), 1e-9) << what << ": " << actual << " vs " << expected;
  }
}

// The tier does not follow from speed alone. With the whole model on the GPU, 12.9 tokens/s is
// "fast"; with part of it read from disk, 12.4 is "slow"; in memory alone, 5.2 is "ok". Below
// that, 1.7 is still "slow" and 0.8 is "no".
TEST(FitPlanner, GoldenTable) {
  // clang-format off
  const std::vector<GoldenCase> cases = {
      {"dense model fits the GPU", kRtx4070, kDense8b, 8192,
       {"fast", "流畅", 8192, 5027783488.0, 0, 0, 641728512.0, 11811160064.0, 999, 0, false, 61.45390466752286,
        "整个模型都能放进 NVIDIA GeForce RTX 4070，速度最快", "全部 36 层 · KV 缓存（8K 上下文）", "不需要", "不需要",
        args({"-ngl", "999"}, 8192, true, {"--no-mmap"})}},
      {"dense 70B split over GPU, memory and disk", kRtx4070, kDense70b, 8192,
       {"no", "跑不动", 8192, 9035583667.2, 21474836480.0, 12009973580.8, 1426063360.0, 11811160064.0, 17, 0, false,
        0.1267512374062454, kTooSlow, "前 17 层（共 80 层）· KV 缓存", "剩下的 63 层 · 保留 4 GB 给系统", kSpill,
        args({"-ngl", "17"}, 8192, true, {})}},
      {"dense 70B with the rest in memory", kRtx3060Ti, kDense70b, 4096,
       {"no", "跑不动", 4096, 5315049216.0, 37205344512.0, 0, 713031680.0, 7623566950.4, 10, 0, false,
        0.8004741601882142, kTooSlow, "前 10 层（共 80 层）· KV 缓存", "剩下的 70 层 · 保留 4 GB 给系统", "不需要",
        args({"-ngl", "10"}, 4096, true, {"--no-mmap"})}},
      {"MoE on a GPU of 6 GiB budget or more", kRtx3060Ti, kMoe30b, 16384,
       {"ok", "能跑", 16384, 4582048086.900109, 13974638249.099892, 0, 855638016.0, 7623566950.4, 999, 38, true,
        28.36490328343985, "显存放不下，4.3 GB 放显卡、13.0 GB 放内存，不用你调参数",
        "全部 48 层的注意力和共享部分 · 10 层专家 · KV 缓存（16K 上下文）", "38 层的 MoE 专家 · 保留 4 GB 给系统", "不需要",
        args({"-ngl", "999", "--n-cpu-moe", "38"}, 16384, true, {"-b", "2048", "-ub", "2048", "--no-mmap"})}},
      {"MoE on a small GPU spills to disk", kGtx1650, kMoe30b, 4096,
       {"slow", "勉强", 4096, 1640018981.826448, 8589934592.0, 8326732762.173553, 213909504.0, 3221225472.0, 999, 46,
        true, 12.391135811354456, "显存和内存都不够，7.8 GB 要从硬盘按需读取，能跑但很慢",
        "全部 48 层的注意力和共享部分 · 2 层专家 · KV 缓存（4K 上下文）", "46 层的 MoE 专家 · 保留 4 GB 给系统", kSpill,
        args({"-ngl", "999", "--n-cpu-moe", "46"}, 4096, true, {})}},
      {"MoE whose shared part does not fit is split like a dense model", kGtx1650, kMoeNoCounts, 8192,
       {"slow", "勉强", 8192, 0, 7947157504.0, 59698577408.0, 603979776.0, 3221225472.0, 0, 0, true,
        1.7161468796631363, "显存和内存都不够，55.6 GB 要从硬盘按需读取，能跑但很慢", "没有放进显卡",
        "剩下的 36 层 · 保留 4 GB 给系统", kSpill, args({"-ngl", "0"}, 8192, false, {})}},
      {"no GPU, a hard disk only", kNoGpuHdd, kDense70b, 8192,
       {"no", "跑不动", 8192, 0, 11420041216.0, 31100352512.0, 1426063360.0, 0, 0, 0, false, 0.004135594051957482,
        kTooSlow, "没有放进显卡", "剩下的 80 层 · 保留 4 GB 给系统", kSpill, args({"-ngl", "0"}, 8192, true, {})}},
      {"no GPU, the model fits in memory", kNoGpuHdd, kDense8b, 4096,
       {"ok", "能跑", 4096, 0, 5027783488.0, 0, 320864256.0, 0, 0, 0, false, 5.203145229646131,
        "没有独立显卡，模型放在内存里运行（4.7 GB），不用你调参数", "没有放进显卡", "剩下的 36 层 · 保留 4 GB 给系统",
        "不需要", args({"-ngl", "0"}, 4096, true, {"--no-mmap"})}},
      {"zero size and layers: capped at 250 tokens/s", kRtx4070, FitInput{}, 512,
       {"fast", "流畅", 512, 0, 0, 0, 0, 11811160064.0, 999, 0, false, 250,
        "整个模型都能放进 NVIDIA GeForce RTX 4070，速度最快", "没有放进显卡", "不需要", "不需要",
        args({"-ngl", "999"}, 512, false, {"--no-mmap"})}},
      {"integrated GPU, head size 80, kv_layers above layers", kRadeon780m, kDense8bHead80, 32768,
       {"fast", "流畅", 32768, 5027783488.0, 0, 0, 3019898880.0, 15676630630.4, 999, 0, false, 12.877135982271163,
        "整个模型都能放进 核显 AMD Radeon 780M，速度最快", "全部 36 层 · KV 缓存（32K 上下文）", "不需要", "不需要",
        args({"-ngl", "999"}, 32768, false, {"--no-mmap"})}},
      {"integrated GPU takes its bytes from system memory", kRadeon780m, kDense70b, 4096,
       {"no", "跑不动", 4096, 13819127961.6, 11950675814.4, 16750589952.000002, 713031680.0, 15676630630.4, 26, 0,
        false, 0.0923004383665502, kTooSlow, "前 26 层（共 80 层）· KV 缓存", "剩下的 54 层 · 保留 4 GB 给系统", kSpill,
        args({"-ngl", "26"}, 4096, true, {})}},
      {"primary GPU index outside the list, context under 1K", kPrimaryOutOfRange, kDense8b, 1000,
       {"ok", "能跑", 1000, 0, 5027783488.0, 0, 78336000.0, 0, 0, 0, false, 10.202205175374555,
        "没有独立显卡，模型放在内存里运行（4.7 GB），不用你调参数", "没有放进显卡", "剩下的 36 层 · 保留 4 GB 给系统",
        "不需要", args({"-ngl", "0"}, 1000, true, {"--no-mmap"})}},
      {"a context too large for any weight on the GPU", kGtx1650, kDense8b, 131072,
       {"no", "跑不动", 131072, 0, 0, 5027783488.0, 10267656192.0, 3221225472.0, 0, 0, false, 0.3200349384171137,
        kTooSlow, "没有放进显卡", "不需要", kSpill, args({"-ngl", "0"}, 131072, true, {})}},
      {"dense model that fits to the byte", kRtx4070, kExactFit, 1024,
       {"fast", "流畅", 1024, 10734796800.0, 0, 0, 2621440.0, 11811160064.0, 999, 0, false, 31.91039447266381,
        "整个模型都能放进 NVIDIA GeForce RTX 4070，速度最快", "全部 10 层 · KV 缓存（1K 上下文）", "不需要", "不需要",
        args({"-ngl", "999"}, 1024, false, {"--no-mmap"})}},
      {"expert share clamped to 0.5: the shared part does not fit", kRtx4070, kMoeShareLow, 8192,
       {"slow", "勉强", 8192, 9126805504.0, 12348030976.0, 0, 356515840.0, 11811160064.0, 17, 0, true,
        3.7841208215719457, "显存放不下，8.5 GB 放显卡、11.5 GB 放内存，能跑但比较慢", "前 17 层（共 40 层）· KV 缓存",
        "剩下的 23 层 · 保留 4 GB 给系统", "不需要", args({"-ngl", "17"}, 8192, true, {"--no-mmap"})}},
      {"expert share clamped to 0.98, kv_layers below layers", kRtx3060Ti, kMoeShareHigh, 8192,
       {"ok", "能跑", 8192, 5164698173.440001, 16310138306.560001, 0, 89128960.0, 7623566950.4, 999, 31, true,
        101.93356411404288, "显存放不下，4.8 GB 放显卡、15.2 GB 放内存，不用你调参数",
        "全部 40 层的注意力和共享部分 · 9 层专家 · KV 缓存（8K 上下文）", "31 层的 MoE 专家 · 保留 4 GB 给系统", "不需要",
        args({"-ngl", "999", "--n-cpu-moe", "31"}, 8192, true, {"-b", "2048", "-ub", "2048", "--no-mmap"})}},
      {"zero layers split as one, no KV cache", kGtx1650,
       FitInput{.size_bytes = 2 * GiB, .layers = 0, .kv_heads = 8, .head_dim = 128}, 8192,
       {"fast", "流畅", 8192, 2147483648.0, 0, 0, 0, 3221225472.0, 999, 0, false, 39.492242595204516,
        "整个模型都能放进 NVIDIA GeForce GTX 1650，速度最快", "全部 1 层 · KV 缓存（8K 上下文）", "不需要", "不需要",
        args({"-ngl", "999"}, 8192, true, {"--no-mmap"})}},
  };
  // clang-format on

  for (const GoldenCase& c : cases) {
    SCOPED_TRACE(c.label);
    FitPlan got = plan_model_fit(c.hw, c.input, c.ctx);
    const FitPlan& want = c.expected;
    EXPECT_EQ(got.tier, want.tier);
    EXPECT_EQ(got.tier_label, want.tier_label);
    EXPECT_EQ(got.ctx, want.ctx);
    expect_near_rel(got.gpu_bytes, want.gpu_bytes, "gpu_bytes");
    expect_near_rel(got.ram_bytes, want.ram_bytes, "ram_bytes");
    expect_near_rel(got.disk_bytes, want.disk_bytes, "disk_bytes");
    expect_near_rel(got.kv_bytes, want.kv_bytes, "kv_bytes");
    expect_near_rel(got.vram_budget, want.vram_budget, "vram_budget");
    EXPECT_EQ(got.ngl, want.ngl);
    // Counts the blocks whose experts stay in system memory. For the 30B model on the 7.1 GiB
    // budget, 0.80 GiB of KV cache, 0.84 GiB of shared weights and 2 GiB kept free leave 3.46 GiB.
    // An expert block takes 0.34 GiB, so 10 go to the GPU and 48 - 10 = 38 remain.
    EXPECT_EQ(got.n_cpu_moe, want.n_cpu_moe);
    EXPECT_EQ(got.is_moe, want.is_moe);
    expect_near_rel(got.est_tps, want.est_tps, "est_tps");
    EXPECT_EQ(got.summary, want.summary);
    EXPECT_EQ(got.gpu_note, want.gpu_note);
    EXPECT_EQ(got.ram_note, want.ram_note);
    EXPECT_EQ(got.disk_note, want.disk_note);
    EXPECT_EQ(got.args, want.args);
  }
}

// Without a layer on the GPU the server keeps its KV cache in system memory beside a runtime of 37 MiB:
// both take room from the weights there and show in the memory the server will hold. With GPU layers
// the KV cache is counted against the GPU, and system memory holds only the weights placed there.
TEST(FitPlanner, WithoutGpuLayersTheKvCacheAndRuntimeTakeSystemMemory) {
  // Worked through for the 8B model at 131072 tokens: 12 GiB of room less 10267656192 bytes of KV
  // cache and 38797312 of runtime leaves 2578448384 for weights, and the other 2449335104 stay on
  // disk. A KV cache larger than the room is still reported in full, so server_ram can exceed 12
  // GiB.
  constexpr double kRuntime = 37.0 * 1048576;
  struct Case {
    std::string label;
    const HardwareInfo& hw;
    FitInput input;
    std::uint32_t ctx;
    double ram;
    double disk;
    double server_ram;
  };
  // kNoGpuHdd has 16 GiB available: 12 GiB above the system's reserve.
  const std::vector<Case> cases = {
      {"weights and KV cache fit", kNoGpuHdd, kDense8b, 4096, 5027783488.0, 0, 5027783488.0 + 320864256.0 + kRuntime},
      {"the KV cache leaves room for part of the weights", kNoGpuHdd, kDense8b, 131072, 2578448384.0, 2449335104.0,
       12.0 * GiB},
      {"a KV cache beyond the room leaves none", kNoGpuHdd, kDense70b, 131072, 0, 42520393728.0,
       22817013760.0 + kRuntime},
      {"a GPU without room for a layer", kGtx1650, kDense8b, 131072, 0, 5027783488.0, 10267656192.0 + kRuntime},
      {"every layer on the GPU", kRtx4070, kDense8b, 8192, 0, 0, 0},
      {"some layers on the GPU", kRtx4070, kDense70b, 8192, 21474836480.0, 12009973580.8, 21474836480.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const FitPlan plan = plan_model_fit(c.hw, c.input, c.ctx);
    expect_near_rel(plan.ram_bytes, c.ram, "ram_bytes");
    expect_near_rel(plan.disk_bytes, c.disk, "disk_bytes");
    expect_near_rel(plan.server_ram_bytes, c.server_ram, "server_ram_bytes");
    // Weights left on disk are read through memory mapping.
    EXPECT_EQ(plan.args.back() == "--no-mmap", c.disk == 0);
  }
  EXPECT_EQ(fit_plan_json(plan_model_fit(kNoGpuHdd, kDense8b, 4096))["server_ram_bytes"].get<double>(),
            5027783488.0 + 320864256.0 + kRuntime);
}

TEST(FitPlanner, ReportedVramInUseCountsEvenWhenSmall) {
  HardwareInfo hw = kRtx4070;
  EXPECT_DOUBLE_EQ(plan_model_fit(hw, kDense8b, 4096).vram_budget, 12.0 * GiB - 0.6 * GiB - 0.4 * GiB);
  // A single reported byte replaces the assumed 0.6 GiB; the larger of the two is not taken.
  hw.gpus[0].vram_used_bytes = 1;
  EXPECT_DOUBLE_EQ(plan_model_fit(hw, kDense8b, 4096).vram_budget, 12.0 * GiB - 1 - 0.4 * GiB);
  hw.gpus[0].vram_used_bytes = 20 * GiB;  // more in use than there is: no budget, never negative
  FitPlan full = plan_model_fit(hw, kDense8b, 4096);
  EXPECT_EQ(full.vram_budget, 0.0);
  EXPECT_EQ(full.ngl, 0u);
  // The element after "-ngl" is its value, so the server is told to place no layers on the GPU.
  EXPECT_EQ(full.args[1], "0");
}

TEST(FitPlanner, LargeMoeMarginOnlyFromSixGiB) {
  // The same model on budgets a byte under and just over 6 GiB (6.4 GiB of VRAM, none in use, less the
  // 0.4 GiB reserve): the options for large models appear only from 6 GiB.
  FitInput moe{.size_bytes = 12 * GiB, .layers = 24, .kv_heads = 4, .head_dim = 64, .experts = 32, .experts_used = 4};
  HardwareInfo hw = machine({gpu("GPU", 0, 0, 300)}, 0, 64 * GiB, 60, {true});
  // 6.4 GiB is 6871947673.6 bytes. Leaving out the fraction puts the budget just under the limit,
  // and the one byte added below lifts it 0.4 bytes over.
  hw.gpus[0].vram_bytes = 6871947673;  // budget 6 GiB - 0.6 bytes
  FitPlan under = plan_model_fit(hw, moe, 4096);
  EXPECT_LT(under.vram_budget, 6.0 * GiB);
  ASSERT_NE(under.n_cpu_moe, 0u);
  EXPECT_THAT(under.args, ::testing::Not(::testing::Contains("-ub")));
  hw.gpus[0].vram_bytes += 1;
  FitPlan at = plan_model_fit(hw, moe, 4096);
  EXPECT_GE(at.vram_budget, 6.0 * GiB);
  ASSERT_NE(at.n_cpu_moe, 0u);
  EXPECT_GT(at.n_cpu_moe, under.n_cpu_moe);  // the second GiB kept free holds fewer expert blocks
  EXPECT_THAT(at.args, ::testing::Contains("-ub"));
}

TEST(FitPlanner, WithoutAGpuTheSummarySaysMemoryAndSmallAmountsInMegabytes) {
  // A fifth of a GiB is 204.8 MiB, which the summary prints as MB; units in the texts are powers
  // of 1024.
  const FitInput small{.size_bytes = GiB / 5, .layers = 2, .kv_heads = 4, .head_dim = 64};
  FitPlan plan = plan_model_fit(kNoGpuHdd, small, 4096);
  ASSERT_EQ(plan.tier, "ok");
  EXPECT_EQ(plan.summary, "没有独立显卡，模型放在内存里运行（204.8 MB），不用你调参数");
  // Slow in memory alone says the same; a spill to disk keeps the disk's text.
  HardwareInfo slow_memory = kNoGpuHdd;
  // A third of the machine's 45 lowers the estimate enough to leave "ok", with the placement
  // unchanged.
  slow_memory.memory.bandwidth_gbs = 15;
  plan = plan_model_fit(slow_memory, kDense8b, 4096);
  ASSERT_EQ(plan.tier, "slow");
  EXPECT_EQ(plan.summary, "没有独立显卡，模型放在内存里运行（4.7 GB），能跑但比较慢");
}

TEST(FitPlanner, NoSsdReadsAtHardDiskSpeed) {
  HardwareInfo ssd = kNoGpuHdd;
  ssd.disks.push_back(DiskInfo{.mount = "/data", .is_ssd = true});
  FitPlan slow = plan_model_fit(kNoGpuHdd, kDense70b, 8192);
  FitPlan fast = plan_model_fit(ssd, kDense70b, 8192);
  const double disk_gib = slow.disk_bytes / GiB;
  // An estimate is the inverse of the seconds spent on a token, and the disk's share of those is
  // its GiB divided by its speed. Taking that share out at 0.12 GiB/s leaves the time of the other
  // parts, which must reappear unchanged when the disk reads at 1.5 GiB/s.
  const double other = 1.0 / slow.est_tps - disk_gib / 0.12;
  EXPECT_NEAR(1.0 / fast.est_tps, other + disk_gib / 1.5, 1e-9);
  HardwareInfo no_disks = kNoGpuHdd;
  no_disks.disks.clear();
  // An empty disk list is treated like a hard disk.
  EXPECT_DOUBLE_EQ(plan_model_fit(no_disks, kDense70b, 8192).est_tps, slow.est_tps);
}

TEST(FitPlanner, NonFiniteInputsNeverReachAnIntegerConversion) {
  // Infinite and NaN bandwidths and parameter counts: the plan stays defined (UBSan checks every cast).
  HardwareInfo hw = kRtx4070;
  // Converting an infinite or NaN double to an integer is undefined behaviour in C++, so layer and
  // block counts need a check before the cast. Both kinds of value are fed in, through the
  // bandwidths and through the parameter counts.
  hw.gpus[0].bandwidth_gbs = std::numeric_limits<double>::infinity();
  hw.memory.bandwidth_gbs = std::numeric_limits<double>::quiet_NaN();
  FitInput moe = kMoe30b;
  moe.total_params = std::numeric_limits<double>::infinity();
  moe.active_params = std::numeric_limits<double>::quiet_NaN();
  FitPlan plan = plan_model_fit(hw, moe, 8192);
  EXPECT_EQ(plan.args.front(), "-ngl");
  Json json = fit_plan_json(plan);
  EXPECT_TRUE(json["est_tps"].is_null() || json["est_tps"].is_number());

  // It has experts but no bytes, so the expert blocks have size zero. The plan must put everything
  // on the GPU and move no block to memory.
  FitInput zero_experts_bytes{.size_bytes = 0, .layers = 4, .kv_heads = 1, .head_dim = 8, .experts = 8};
  FitPlan empty = plan_model_fit(kRtx4070, zero_experts_bytes, 1024);
  EXPECT_EQ(empty.n_cpu_moe, 0u);
  EXPECT_EQ(empty.ngl, 999u);
}

TEST(FitPlanner, JsonFormKeysInOrder) {
  FitPlan plan = plan_model_fit(kRtx3060Ti, kMoe30b, 16384);
  // JSON has no infinity, so such a value has to be written as null.
  plan.disk_bytes = std::numeric_limits<double>::infinity();
  Json json = fit_plan_json(plan);
  std::vector<std::string> keys;
  for (auto it = json.begin(); it != json.end(); ++it) keys.push_back(it.key());
  // ElementsAre fixes the sequence, which is not alphabetical, so the JSON type must keep its keys
  // in insertion order.
  EXPECT_THAT(keys, ::testing::ElementsAre("tier", "tier_label", "ctx", "gpu_bytes", "ram_bytes", "disk_bytes",
                                           "kv_bytes", "vram_budget", "ngl", "n_cpu_moe", "is_moe", "est_tps",
                                           "summary", "gpu_note", "ram_note", "disk_note", "args", "server_ram_bytes"));
  EXPECT_TRUE(json["disk_bytes"].is_null());
  EXPECT_TRUE(json["ctx"].is_number_unsigned());
  EXPECT_TRUE(json["ngl"].is_number_unsigned());
  EXPECT_TRUE(json["is_moe"].is_boolean());
  EXPECT_EQ(json["args"][2], "--n-cpu-moe");
  // The trailing ".0" shows that byte counts stay floating-point numbers in the output, even when
  // they are whole.
  EXPECT_EQ(json["kv_bytes"].dump(), "855638016.0");
}

// ---- measured-speed factor ----

TpsTable table(std::map<std::string, TpsRecord> records) { return TpsTable(std::move(records)); }

TEST(SpeedFactor, OwnRecordThenMedianOfAll) {
  const std::optional<std::string> none;
  // No table, and further down a table without records, both mean that there is no factor; neither
  // is read as a factor of 1.
  EXPECT_EQ(speed_factor_in(std::nullopt, "/m/a.gguf"), std::nullopt);
  EXPECT_EQ(speed_factor_in(std::nullopt, none), std::nullopt);
  EXPECT_EQ(speed_factor_in(table({}), "/m/a.gguf"), std::nullopt);
  EXPECT_EQ(speed_factor_in(table({}), none), std::nullopt);

  struct Case {
    std::string label;
    std::map<std::string, TpsRecord> records;
    std::optional<std::string> path;
    std::optional<double> factor;
  };
  const std::vector<Case> cases = {
      {"own record", {{"/m/a", {30, 10}}, {"/m/b", {1, 1}}}, "/m/a", 3.0},
      {"own record capped at 20", {{"/m/a", {50, 1}}}, "/m/a", 20.0},
      {"own record raised to 0.1", {{"/m/a", {1, 50}}}, "/m/a", 0.1},
      {"own estimate 0 falls to the median", {{"/m/a", {30, 0}}, {"/m/b", {2, 1}}}, "/m/a", 2.0},
      {"unknown path takes the median", {{"/m/a", {3, 1}}}, "/m/zzz", 3.0},
      {"paths compare exactly", {{"/m/a", {3, 1}}, {"/m/b", {4, 1}}, {"/m/c", {5, 1}}}, "/m//a", 4.0},
      {"no path: general factor even with a record", {{"/m/a", {30, 10}}, {"/m/b", {1, 1}}}, none, 3.0},
      {"even count takes the upper middle", {{"/m/a", {0.8, 1}}, {"/m/b", {1.2, 1}}}, none, 1.2},
      {"median raised to 0.5", {{"/m/a", {0.2, 1}}, {"/m/b", {0.3, 1}}, {"/m/c", {0.4, 1}}}, none, 0.5},
      {"median lowered to 10", {{"/m/a", {12, 1}}}, none, 10.0},
      {"non-positive records are skipped", {{"/m/a", {-1, 1}}, {"/m/b", {2, 0}}, {"/m/c", {6, 2}}}, none, 3.0},
      {"all skipped: no factor", {{"/m/a", {0, 1}}, {"/m/b", {2, -1}}}, none, std::nullopt},
  };
  // A ratio is measured over estimated speed, so {30, 10} gives 3. A file's own ratio is kept
  // within 0.1 to 20; otherwise the median of the usable ratios is kept within 0.5 to 10. The
  // median of an even count is the upper middle: 0.8 and 1.2 give 1.2. Paths are compared as text,
  // so "/m//a" misses "/m/a" and takes the median of 3, 4 and 5.
  for (const Case& c : cases) EXPECT_EQ(speed_factor_in(table(c.records), c.path), c.factor) << c.label;
}

TEST(SpeedFactor, SharedTableAndHowCallersApplyIt) {
  tps_table().set(std::nullopt);
  EXPECT_EQ(speed_factor("/m/a"), std::nullopt);
  tps_table().set(table({{"/m/a", {30, 10}}}));
  EXPECT_EQ(speed_factor("/m/a"), 3.0);
  EXPECT_EQ(speed_factor(std::nullopt), 3.0);
  // Empties the shared table so that later tests in the process see no factor.
  tps_table().set(std::nullopt);

  FitPlan plan;
  plan.est_tps = 250;
  plan.tier = "fast";
  apply_speed_factor(plan, 2.0);
  // 250 x 2 would be 500; the corrected speed is capped at 400, above the planner's own cap of
  // 250. The tier keeps the value the planner gave it.
  EXPECT_EQ(plan.est_tps, 400);
  EXPECT_EQ(plan.tier, "fast");
  plan.est_tps = 100;
  apply_speed_factor(plan, 0.5);
  EXPECT_EQ(plan.est_tps, 50);
  apply_speed_factor(plan, std::nullopt);
  EXPECT_EQ(plan.est_tps, 50);
}

}  // namespace
}  // namespace quillark
