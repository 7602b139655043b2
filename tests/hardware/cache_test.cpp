// The hardware cache, the GPU override and the VRAM baseline.

#include "hardware/cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

#include "hardware/gpu_rules.h"

namespace quillark {
namespace {

// Runs the cache, the override and the baseline on hand-built HardwareInfo records and a counting
// probe callback, so no real hardware is read. The first tests call apply_gpu_override and
// apply_vram_baseline directly; the fixture's tests reach them through hardware_info. There an
// empty slot or a refresh runs the probe, the override is worked into the record that is stored,
// and the baseline is put on each copy handed out. The baseline slot lies outside the fixture and
// outlives a single test.
constexpr std::uint64_t kGiB = 1ull << 30;

GpuInfo gpu(std::string name, std::string vendor, std::uint64_t vram, bool integrated = false) {
  GpuInfo g;
  g.name = std::move(name);
  g.vendor = std::move(vendor);
  g.vram_bytes = vram;
  g.integrated = integrated;
  // The arguments were moved from above, so the lookup reads the fields of g. Names must be ones
  // the bandwidth rules know where a test checks the figure.
  g.bandwidth_gbs = gpu_bandwidth_gbs(g.vendor, g.name);
  return g;
}

HardwareInfo machine(std::vector<GpuInfo> gpus, std::optional<std::size_t> primary) {
  HardwareInfo info;
  info.gpus = std::move(gpus);
  info.primary_gpu = primary;
  // Reads info.gpus because the parameter has been moved from. A given primary must be a valid
  // index here; without one, the backend is that of a machine with no GPU.
  info.backend = backend_for(primary ? std::optional<std::string>(info.gpus[*primary].vendor) : std::nullopt);
  return info;
}

TEST(GpuOverride, Cases) {
  const HardwareInfo two_cards = machine(
      {gpu("Intel(R) UHD Graphics 770", "intel", 128 << 20, true), gpu("NVIDIA GeForce RTX 4060", "nvidia", 8 * kGiB)},
      1);
  struct Case {
    const char* what;
    HardwareInfo start;
    GpuOverride set;
    std::size_t primary;
    std::size_t gpu_count;
    const char* name;
    const char* vendor;
    std::uint64_t vram;
    bool integrated;
    const char* backend;
  };
  // The override's name is searched for in the detected names. "RX 6600" fits two cards and the
  // first wins, moving the primary from 1 to 0; "Apple M3 Max" fits none and is appended at index
  // 2. "NVIDIA GeForce" normalises to nothing, which fits the first GPU. Sizes are in units of
  // 2^30 bytes: 7.5 gives 8053063680. The vendor is compared with its case, so "NVIDIA" is not
  // "nvidia".
  const Case cases[] = {
      // clang-format off
      {"fractional GB", two_cards, {"nvidia", "RTX 4060", 7.5}, 1, 2, "NVIDIA GeForce RTX 4060", "nvidia",
       8053063680, false, "cuda"},
      {"blank name appends the manual GPU", two_cards, {"amd", "   ", 16}, 2, 3, "手动指定的显卡", "amd", 16 * kGiB,
       false, "vulkan"},
      {"vendor in capitals counts as amd", two_cards, {"NVIDIA", "RTX 4060", 8}, 1, 2, "NVIDIA GeForce RTX 4060",
       "amd", 8 * kGiB, false, "vulkan"},
      {"capital first letter counts as amd", two_cards, {"Nvidia", "RTX 4060", 8}, 1, 2, "NVIDIA GeForce RTX 4060",
       "amd", 8 * kGiB, false, "vulkan"},
      {"apple gives metal", two_cards, {"apple", "Apple M3 Max", 48}, 2, 3, "Apple M3 Max", "apple", 48 * kGiB, false,
       "metal"},
      {"intel gives vulkan", two_cards, {"intel", "UHD Graphics", 4}, 0, 2, "Intel(R) UHD Graphics 770", "intel",
       4 * kGiB, false, "vulkan"},  // UHD is not capable: no longer integrated
      {"empty normalised name takes the first GPU", two_cards, {"nvidia", "NVIDIA GeForce", 12}, 0, 2,
       "Intel(R) UHD Graphics 770", "nvidia", 12 * kGiB, false, "cuda"},
      {"no GPU detected", machine({}, std::nullopt), {"nvidia", "RTX 4090", 8}, 0, 1, "RTX 4090", "nvidia",
       8589934592, false, "cuda"},
      // clang-format on
      {"capable integrated stays integrated",
       machine({gpu("AMD Radeon(TM) Graphics", "amd", 16 * kGiB, true)}, 0),
       {"amd", "radeon", 20},
       0,
       1,
       "AMD Radeon(TM) Graphics",
       "amd",
       20 * kGiB,
       true,
       "vulkan"},
      {"first of two matches",
       machine({gpu("AMD Radeon RX 6600", "amd", 8 * kGiB), gpu("AMD Radeon RX 6600 XT", "amd", 8 * kGiB)}, 1),
       {"amd", "RX 6600", 10},
       0,
       2,
       "AMD Radeon RX 6600",
       "amd",
       10 * kGiB,
       false,
       "vulkan"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HardwareInfo info = c.start;
    apply_gpu_override(info, c.set);
    ASSERT_EQ(info.gpus.size(), c.gpu_count);
    // Both checks are ASSERTs because the next line indexes the list with this number.
    ASSERT_EQ(info.primary_gpu, c.primary);
    const GpuInfo& chosen = info.gpus[c.primary];
    EXPECT_EQ(chosen.name, c.name);
    EXPECT_EQ(chosen.vendor, c.vendor);
    EXPECT_EQ(chosen.vram_bytes, c.vram);
    EXPECT_EQ(chosen.integrated, c.integrated);
    EXPECT_EQ(info.backend, c.backend);
  }
}

TEST(GpuOverride, MatchedGpuKeepsItsDetectedFigures) {
  HardwareInfo info = machine({gpu("NVIDIA GeForce RTX 4090", "nvidia", 24 * kGiB)}, 0);
  info.gpus[0].driver = "550.54.14";
  info.gpus[0].cuda_version = "12.4";
  info.gpus[0].vram_used_bytes = kGiB;
  apply_gpu_override(info, {"amd", "4090", 20});
  EXPECT_EQ(info.gpus[0].driver, "550.54.14");
  EXPECT_EQ(info.gpus[0].cuda_version, "12.4");
  EXPECT_EQ(info.gpus[0].vram_used_bytes, kGiB);
  // The bandwidth is not looked up again: the vendor is now amd, yet the figure remains that of
  // the detected RTX 4090.
  EXPECT_DOUBLE_EQ(info.gpus[0].bandwidth_gbs, 1008);
}

TEST(VramBaseline, OnlyWhileTheModelServerRuns) {
  Guarded<std::optional<ModelServerProcess>> server;
  Guarded<std::optional<std::uint64_t>> baseline{std::optional<std::uint64_t>(kGiB)};
  const HardwareInfo probed = [] {
    HardwareInfo info = machine({gpu("NVIDIA GeForce RTX 4090", "nvidia", 24 * kGiB)}, 0);
    info.gpus[0].vram_used_bytes = 5 * kGiB;
    return info;
  }();

  HardwareInfo info = probed;
  apply_vram_baseline(server, info, baseline);
  EXPECT_EQ(info.gpus[0].vram_used_bytes, 5 * kGiB);  // no server: the probe's reading

  // An empty record is enough, since the presence of a value is what marks the server as running.
  server.set(ModelServerProcess{});
  apply_vram_baseline(server, info, baseline);
  EXPECT_EQ(info.gpus[0].vram_used_bytes, kGiB);

  baseline.set(100 * kGiB);  // never more than the card has
  apply_vram_baseline(server, info, baseline);
  EXPECT_EQ(info.gpus[0].vram_used_bytes, 24 * kGiB);

  HardwareInfo amd = machine({gpu("AMD Radeon RX 7900 XTX", "amd", 24 * kGiB)}, 0);
  apply_vram_baseline(server, amd, baseline);
  EXPECT_EQ(amd.gpus[0].vram_used_bytes, std::nullopt);  // NVIDIA only

  HardwareInfo broken = probed;
  // The list has one GPU, so index 3 must be checked before it is used to reach an element.
  broken.primary_gpu = 3;  // outside the list: left alone
  apply_vram_baseline(server, broken, baseline);
  EXPECT_EQ(broken.gpus[0].vram_used_bytes, 5 * kGiB);
}

class HardwareCache : public ::testing::Test {
 protected:
  // vram_baseline() is shared by the whole process; a value left in it would change the readings
  // of later tests.
  void TearDown() override { vram_baseline().set(std::nullopt); }

  void set_override(std::optional<GpuOverride> gpu_override) { override_.set(gpu_override); }

  Guarded<std::optional<HardwareInfo>> cache;
  Guarded<std::optional<ModelServerProcess>> server;
  Guarded<std::optional<GpuOverride>> override_;
  // The slots work on the members declared above, which must be constructed first and live as
  // long. The lambda reads override_ at the time of the call, so set_override takes effect without
  // rebuilding the slots.
  HardwareSlots slots{cache, server, [this] { return override_.get(); }};
  std::atomic<int> probes{0};
  HardwareCacheOptions options{[this] {
    ++probes;
    HardwareInfo info = machine({gpu("NVIDIA GeForce RTX 4090", "nvidia", 24 * kGiB)}, 0);
    info.gpus[0].vram_used_bytes = 3 * kGiB;
    info.cpu.logical_cores = static_cast<std::uint64_t>(probes.load());  // tells the probes apart
    return info;
  }};
};

TEST_F(HardwareCache, ProbesOnceThenCopiesUntilRefresh) {
  Result<HardwareInfo> first = hardware_info(slots, false, options);
  ASSERT_TRUE(first);
  EXPECT_EQ(probes, 1);
  first->gpus.clear();  // a caller's copy never reaches the slot

  Result<HardwareInfo> second = hardware_info(slots, false, options);
  ASSERT_TRUE(second);
  EXPECT_EQ(probes, 1);
  EXPECT_EQ(second->gpus.size(), 1u);

  Result<HardwareInfo> fresh = hardware_info(slots, true, options);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(probes, 2);
  EXPECT_EQ(fresh->cpu.logical_cores, 2u);
  // A refresh replaces the record in the slot as well as the one returned, so later callers see
  // the second probe.
  EXPECT_EQ(cache.get()->cpu.logical_cores, 2u);
}

TEST_F(HardwareCache, OverrideIsReadOnlyWhenAProbeRuns) {
  // "Radeon" is not found in the probed RTX 4090, so the manual GPU is appended and becomes
  // primary at index 1.
  set_override(GpuOverride{"amd", "Radeon", 16});
  Result<HardwareInfo> info = hardware_info(slots, false, options);
  ASSERT_TRUE(info);
  ASSERT_EQ(info->gpus.size(), 2u);
  EXPECT_EQ(info->primary_gpu, 1u);
  EXPECT_EQ(info->backend, "vulkan");

  // Changed without emptying the slot: the cached record still shows the old override.
  set_override(GpuOverride{"apple", "M2", 64});
  EXPECT_EQ(hardware_info(slots, false, options)->backend, "vulkan");
  EXPECT_EQ(hardware_info(slots, true, options)->backend, "metal");

  // vram_gb of 0 or below is no override.
  for (const double gb : {0.0, -4.0}) {
    set_override(GpuOverride{"amd", "Radeon", gb});
    info = hardware_info(slots, true, options);
    ASSERT_TRUE(info);
    // One GPU again: a refresh starts from a new probe result, not from the cached record with the
    // appended GPU.
    EXPECT_EQ(info->gpus.size(), 1u);
    EXPECT_EQ(info->backend, "cuda");
  }
}

TEST_F(HardwareCache, BaselineAppliesToEveryCopyWhileTheServerRuns) {
  // Fills the slot before a baseline exists, so the changed readings below come from adjusting
  // copies of the cached record, not from a new probe.
  ASSERT_TRUE(hardware_info(slots, false, options));
  vram_baseline().set(kGiB);
  EXPECT_EQ(hardware_info(slots, false, options)->gpus[0].vram_used_bytes, 3 * kGiB);  // no server yet
  server.set(ModelServerProcess{});
  EXPECT_EQ(hardware_info(slots, false, options)->gpus[0].vram_used_bytes, kGiB);
  EXPECT_EQ(hardware_info(slots, true, options)->gpus[0].vram_used_bytes, kGiB);
}

TEST_F(HardwareCache, ProbeFailureIsTheErrorAndKeepsTheSlot) {
  ASSERT_TRUE(hardware_info(slots, false, options));
  // The return type has to be written out, because a lambda that only throws would be deduced as
  // returning void.
  HardwareCacheOptions failing{[]() -> HardwareInfo { throw std::runtime_error("probe task panicked"); }};
  const Result<HardwareInfo> failed = hardware_info(slots, true, failing);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "probe task panicked");
  // Passing the failing probe again proves that the slot was used: another probe would give an
  // error. One logical core marks the record of the first probe.
  const Result<HardwareInfo> cached = hardware_info(slots, false, failing);
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->cpu.logical_cores, 1u);
}

}  // namespace
}  // namespace quillark
