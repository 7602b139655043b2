// The device choice: which GPU becomes primary and how much memory it gets, as a table over synthetic
// hardware records and engine device lists.
#include "engine/devices.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillark {
namespace {

// Feeds pick_gpu_devices a made-up machine with two cards, a choice of device ids and a device
// list, then checks which card is primary and how much memory it was given. The table covers the
// summing of memory and the cases that leave the record alone; the second test covers how device
// names are matched to the detected cards.
constexpr std::uint64_t kMiB = 1ull << 20;

// The first card's 24564 MiB differs from the 24576 MiB in kTwoCuda, so a result shows whether its
// memory came from detection or from the engine's list.
HardwareInfo two_gpus() {
  HardwareInfo hw;
  hw.backend = "cuda";
  GpuInfo a;
  a.name = "NVIDIA GeForce RTX 4090";
  a.vram_bytes = 24564 * kMiB;
  GpuInfo b;
  b.name = "NVIDIA GeForce RTX 3060";
  b.vram_bytes = 12288 * kMiB;
  hw.gpus = {a, b};
  hw.primary_gpu = 0;
  return hw;
}

const EngineDeviceList kTwoCuda =
    std::vector<EngineGpu>{{"CUDA0", "NVIDIA GeForce RTX 4090", 24576}, {"CUDA1", "NVIDIA GeForce RTX 3060", 12288}};

TEST(PickGpuDevices, Table) {
  struct Case {
    const char* what;
    EngineDeviceList devices;
    std::vector<std::string> chosen;
    std::string backend;
    std::optional<std::size_t> primary;  // expected
    std::uint64_t primary_vram;          // expected, bytes
  };
  const std::uint64_t unchanged = 24564 * kMiB;
  // With all devices the memory adds up: 24576 + 12288 = 36864 MiB, which is 38,654,705,664 bytes.
  // Ids are compared with letter case, so "cuda1" does not select CUDA1. In the case of the zero,
  // the first device's name moves the primary to card 1 although its memory counts for nothing.
  const std::vector<Case> cases = {
      {"no engine check yet", std::nullopt, {}, "cuda", 0, unchanged},
      {"one device", std::vector<EngineGpu>{{"CUDA0", "NVIDIA GeForce RTX 4090", 4096}}, {}, "cuda", 0, unchanged},
      {"metal", kTwoCuda, {}, "metal", 0, unchanged},
      {"all devices", kTwoCuda, {}, "cuda", 0, 38'654'705'664},
      {"only the second", kTwoCuda, {"CUDA1"}, "cuda", 1, 12288 * kMiB},
      {"ids the engine does not list", kTwoCuda, {"Vulkan0", "cuda1"}, "cuda", 0, unchanged},
      {"no memory listed",
       std::vector<EngineGpu>{{"CUDA0", "NVIDIA GeForce RTX 4090", 0}, {"CUDA1", "x", 0}},
       {},
       "cuda",
       0,
       unchanged},
      {"a zero adds nothing",
       std::vector<EngineGpu>{{"CUDA0", "RTX 3060", 0}, {"CUDA1", "x", 8192}},
       {},
       "cuda",
       1,
       8192 * kMiB},
      {"no name matches: the detected primary gets the total",
       std::vector<EngineGpu>{{"Vulkan0", "Some Other Card", 100}, {"Vulkan1", "x", 100}},
       {},
       "vulkan",
       0,
       200 * kMiB},
  };
  for (const Case& c : cases) {
    // pick_gpu_devices changes the record in place, so each case starts from a new one.
    HardwareInfo hw = two_gpus();
    hw.backend = c.backend;
    pick_gpu_devices(hw, c.chosen, c.devices);
    EXPECT_EQ(hw.primary_gpu, c.primary) << c.what;
    EXPECT_EQ(hw.gpus[*hw.primary_gpu].vram_bytes, c.primary_vram) << c.what;
    EXPECT_EQ(hw.backend, c.backend) << c.what;
  }
}

TEST(PickGpuDevices, NamesMatchWithoutLetterCaseEitherWay) {
  HardwareInfo hw = two_gpus();
  pick_gpu_devices(hw, {"Vulkan1"}, std::vector<EngineGpu>{{"Vulkan0", "a", 1}, {"Vulkan1", "geforce rtx 3060", 2}});
  EXPECT_EQ(hw.primary_gpu, 1u);  // the device's name is contained in the detected name
  hw = two_gpus();
  // The matched card gets the total of both devices, 2 + 1 = 3 MiB, in place of its own figure,
  // and the former primary keeps its memory.
  pick_gpu_devices(hw, {}, std::vector<EngineGpu>{{"CUDA0", "NVIDIA GEFORCE RTX 3060 (12 GB)", 2}, {"CUDA1", "b", 1}});
  EXPECT_EQ(hw.primary_gpu, 1u);  // the detected name is contained in the device's name
  EXPECT_EQ(hw.gpus[1].vram_bytes, 3 * kMiB);
  EXPECT_EQ(hw.gpus[0].vram_bytes, 24564 * kMiB);

  HardwareInfo none;
  none.gpus = {GpuInfo{}};
  none.gpus[0].name = "Radeon";
  pick_gpu_devices(none, {}, kTwoCuda);
  EXPECT_EQ(none.primary_gpu, std::nullopt);  // nothing primary before, nothing matching: unchanged
  EXPECT_EQ(none.gpus[0].vram_bytes, 0u);

  // Lowering covers letters outside ASCII, and the capital sigma becomes the ordinary small one.
  EXPECT_EQ(unicode_lower("ÄÖÜ RTX ΣΑ"), "äöü rtx σα");
}

}  // namespace
}  // namespace quillark
