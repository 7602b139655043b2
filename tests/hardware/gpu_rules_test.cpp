// The GPU list rules: name tests, tables, the integrated/discrete decision, the primary GPU and backend.

#include "hardware/gpu_rules.h"

#include <gtest/gtest.h>

namespace quillark {
namespace {

constexpr std::uint64_t kGiB = 1ull << 30;
constexpr std::uint64_t kMiB = 1ull << 20;

TEST(GpuNames, NormaliseAndMatch) {
  EXPECT_EQ(normalize_gpu_name("  NVIDIA GeForce   RTX\t4090 "), "rtx 4090");
  EXPECT_EQ(normalize_gpu_name("NVIDIA GeForce"), "");
  EXPECT_EQ(normalize_gpu_name("Radeon RX 7900 XTX"), "radeon rx 7900 xtx");

  struct Case {
    const char* a;
    const char* b;
    bool match;
  };
  const Case cases[] = {
      {"NVIDIA GeForce RTX 4090", "rtx 4090", true},       // equal after normalising
      {"NVIDIA GeForce RTX 4090", "4090", true},           // one contains the other
      {"4090", "NVIDIA GeForce RTX 4090", true},           // either way round
      {"NVIDIA GeForce", "AMD Radeon RX 7900 XTX", true},  // empty normalised name matches all
      {"RTX 4090", "RTX 4080", false},
      {"Radeon RX 7900 XT", "Radeon RX 7900 XTX", true},  // containment, as the rule says
  };
  for (const Case& c : cases) EXPECT_EQ(gpu_names_match(c.a, c.b), c.match) << c.a << " / " << c.b;
}

TEST(GpuNames, VendorMarkersInTableOrder) {
  struct Case {
    const char* id;
    const char* name;
    const char* vendor;
  };
  const Case cases[] = {
      {"PCI\\VEN_10DE&DEV_2684", "Some Card", "nvidia"},
      {"pci\\ven_10de&dev_2684", "Some Card", "nvidia"},  // identifier compared in upper case
      {"", "NVIDIA GeForce GTX 1080", "nvidia"},
      {"", "Quadro RTX 5000", "nvidia"},  // "rtx" marks NVIDIA
      {"PCI\\VEN_1002&DEV_744C", "Card", "amd"},
      {"", "AMD Radeon(TM) Graphics", "amd"},
      {"PCI\\VEN_8086&DEV_56A0", "Card", "intel"},
      {"", "Intel(R) UHD Graphics 770", "intel"},
      {"PCI\\VEN_1AF4&DEV_1050", "Virtio GPU", "other"},
      {"PCI\\VEN_1002&DEV_744C", "NVIDIA something", "nvidia"},  // NVIDIA row is tested first
  };
  for (const Case& c : cases) EXPECT_EQ(gpu_vendor(c.id, c.name), c.vendor) << c.name;
}

TEST(GpuTables, KnownVramFirstMatchWins) {
  struct Case {
    const char* name;
    std::optional<std::uint32_t> gb;
  };
  const Case cases[] = {
      // clang-format off
      {"AMD Radeon RX 7900 XTX", 24}, {"AMD Radeon RX 7900 XT", 20}, {"AMD Radeon RX 9070 GRE", 12},
      {"AMD Radeon RX 9070", 16},     {"AMD Radeon AI PRO R9700", 32}, {"AMD Radeon PRO W7900", 48},
      {"AMD Radeon RX 6750 GRE 10GB", 10}, {"Intel(R) Arc(TM) A770 Graphics", 16},
      {"Intel(R) Arc(TM) B580 Graphics", 12}, {"AMD Radeon(TM) Graphics", std::nullopt},
      // clang-format on
      {"NVIDIA GeForce RTX 4090", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(known_vram_gb(c.name), c.gb) << c.name;
}

TEST(GpuTables, BandwidthRowsAndDefaults) {
  struct Case {
    const char* vendor;
    const char* name;
    double gbs;
  };
  const Case cases[] = {
      {"nvidia", "NVIDIA GeForce RTX 4070 Ti SUPER", 672},  // row 9 before row 10
      {"nvidia", "NVIDIA GeForce RTX 4070 Ti", 504},
      {"nvidia", "NVIDIA GeForce RTX 5090", 1792},
      {"nvidia", "NVIDIA RTX 6000 Ada Generation", 960},
      {"nvidia", "NVIDIA GeForce GTX 1080", 400},  // defaults by vendor
      {"amd", "AMD Radeon RX 7900 XTX", 960},
      {"amd", "AMD Radeon 780M", 90},
      {"amd", "AMD Radeon Graphics", 400},
      {"intel", "Intel(R) Arc(TM) A770 Graphics", 560},
      {"intel", "Intel(R) UHD Graphics 770", 300},
      {"other", "Virtio GPU", 100},
      {"apple", "Apple M3 Max", 400},
      {"apple", "Apple M4 Pro", 273},
      {"apple", "Apple M2 Ultra", 800},
      {"apple", "Apple M5", 153},
      {"apple", "Apple GPU", 68},  // no chip named: m1 base
  };
  for (const Case& c : cases) EXPECT_DOUBLE_EQ(gpu_bandwidth_gbs(c.vendor, c.name), c.gbs) << c.name;
}

TEST(GpuTables, CapableIntegratedAndTiers) {
  struct Case {
    const char* vendor;
    const char* name;
    bool capable;
    int tier;
  };
  const Case cases[] = {
      {"amd", "AMD Radeon(TM) Graphics", true, 1},
      {"amd", "AMD Radeon 780M Graphics", true, 2},
      {"amd", "AMD Radeon 8060S Graphics", true, 3},
      {"amd", "AMD Graphics", false, 1},
      {"intel", "Intel(R) Arc(TM) Graphics", true, 2},
      {"intel", "Intel(R) Arc(TM) 140V GPU", true, 3},
      {"intel", "Intel(R) Iris(R) Xe Graphics", true, 1},
      {"intel", "Intel(R) Graphics", true, 1},
      {"intel", "Intel(R) Graphics GPU GPU", true, 1},  // trailing " gpu" repetitions ignored
      {"intel", "Intel(R) UHD Graphics 770", false, 1},
      {"intel", "Intel(R) HD Graphics 620", false, 1},
      {"other", "Apple M1", false, 1},
      {"nvidia", "NVIDIA Radeon", false, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_capable_igpu(c.vendor, c.name), c.capable) << c.name;
    EXPECT_EQ(igpu_tier(c.name), c.tier) << c.name;
  }
}

TEST(GpuTables, BackendRule) {
  EXPECT_EQ(backend_for(std::nullopt), "cpu");
  EXPECT_EQ(backend_for(std::string("nvidia")), "cuda");
  EXPECT_EQ(backend_for(std::string("apple")), "metal");
  EXPECT_EQ(backend_for(std::string("amd")), "vulkan");
  EXPECT_EQ(backend_for(std::string("intel")), "vulkan");
  EXPECT_EQ(backend_for(std::string("other")), "vulkan");
}

WinAdapter adapter(std::string name, std::uint64_t vram, std::string id = "") {
  return {std::move(name), vram, "1.0", std::move(id)};
}

GpuList build(std::vector<WinAdapter> adapters, std::vector<SmiGpu> smi = {}, std::uint64_t memory = 32 * kGiB,
              double memory_bw = 89.6) {
  return build_gpu_list(adapters, smi, std::string("12.4"), memory, memory_bw);
}

TEST(GpuList, VirtualAdaptersNeverAppear) {
  const GpuList list =
      build({adapter("Microsoft Basic Display Adapter", 0), adapter("Parsec Virtual Display Adapter", 0),
             adapter("Microsoft Remote Display Adapter", 0)});
  EXPECT_TRUE(list.gpus.empty());
  EXPECT_EQ(list.primary_gpu, std::nullopt);
  EXPECT_EQ(list.backend, "cpu");
}

TEST(GpuList, VramFixAndIntegratedFlag) {
  struct Case {
    WinAdapter adapter;
    std::uint64_t vram;
    bool integrated;
  };
  const Case cases[] = {
      {adapter("AMD Radeon RX 7900 XTX", 4 * kGiB), 24 * kGiB, false},  // raised to the table size
      {adapter("AMD Radeon RX 6800", 20 * kGiB), 20 * kGiB, false},     // above 90 % of 16: kept
      {adapter("AMD Radeon(TM) Graphics", 512 * kMiB), 512 * kMiB, true},
      {adapter("AMD Radeon Pro WX 3200", 512 * kMiB), 512 * kMiB, false},  // " pro" marks a card
      {adapter("AMD Radeon 760M", 6 * kGiB), 6 * kGiB, false},             // 4 GiB or more: discrete
      {adapter("Intel(R) Arc(TM) A770 Graphics", 0), 16 * kGiB, false},
      {adapter("Intel(R) Arc(TM) Graphics", 128 * kMiB), 128 * kMiB, true},
      {adapter("Intel(R) UHD Graphics 770", 128 * kMiB), 128 * kMiB, true},
      {adapter("NVIDIA GeForce RTX 4090", 4 * kGiB), 4 * kGiB, false},  // no fix for NVIDIA
      {adapter("Virtio GPU", kGiB), kGiB, true},
      {adapter("Matrox G200", 2 * kGiB), 2 * kGiB, false},
  };
  for (const Case& c : cases) {
    const GpuList list = build({c.adapter}, {}, 0);  // no system memory: no integrated GPU is enlarged
    ASSERT_EQ(list.gpus.size(), 1u) << c.adapter.name;
    EXPECT_EQ(list.gpus[0].vram_bytes, c.vram) << c.adapter.name;
    EXPECT_EQ(list.gpus[0].integrated, c.integrated) << c.adapter.name;
    EXPECT_EQ(list.gpus[0].vram_used_bytes, std::nullopt);
    EXPECT_EQ(list.gpus[0].cuda_version, std::nullopt);
  }
}

TEST(GpuList, PrimaryChoice) {
  // Two discrete cards of the same size: the later one.
  GpuList list = build({adapter("AMD Radeon RX 6600", 8 * kGiB), adapter("AMD Radeon RX 7600", 8 * kGiB)});
  EXPECT_EQ(list.primary_gpu, 1u);
  EXPECT_EQ(list.backend, "vulkan");

  // A small discrete card and a capable integrated GPU: the integrated one with half the system memory.
  list = build({adapter("NVIDIA GeForce GTX 950", 1536 * kMiB), adapter("AMD Radeon(TM) Graphics", 512 * kMiB)});
  ASSERT_EQ(list.primary_gpu, 1u);
  EXPECT_EQ(list.gpus[1].vram_bytes, 16 * kGiB);
  EXPECT_DOUBLE_EQ(list.gpus[1].bandwidth_gbs, 89.6);
  EXPECT_EQ(list.backend, "vulkan");

  // Too little system memory: usable 3 GiB, no primary.
  list = build({adapter("AMD Radeon(TM) Graphics", 512 * kMiB)}, {}, 6 * kGiB);
  EXPECT_EQ(list.primary_gpu, std::nullopt);
  EXPECT_EQ(list.backend, "cpu");
  EXPECT_EQ(list.gpus[0].vram_bytes, 512 * kMiB);

  // The strongest tier wins; a weaker one later in the list does not.
  list = build({adapter("Intel(R) Arc(TM) Graphics", 128 * kMiB), adapter("Intel(R) Iris(R) Xe Graphics", 128 * kMiB)});
  EXPECT_EQ(list.primary_gpu, 0u);

  // An integrated UHD and an "other" GPU of 1 GiB never become primary.
  list = build({adapter("Intel(R) UHD Graphics 770", 128 * kMiB), adapter("Virtio GPU", kGiB)});
  EXPECT_EQ(list.primary_gpu, std::nullopt);
}

TEST(GpuList, DuplicatesAndNvidiaRows) {
  // Two identical AMD cards reported by the adapter list collapse into one.
  GpuList list = build({adapter("AMD Radeon RX 7900 XTX", 24 * kGiB), adapter("AMD Radeon RX 7900 XTX", 24 * kGiB)});
  EXPECT_EQ(list.gpus.size(), 1u);

  // An Intel UHD and an NVIDIA card, one nvidia-smi row: the row replaces the NVIDIA adapter in place.
  const SmiGpu row{"NVIDIA GeForce RTX 4060", "551.23", 8 * kGiB, 700 * kMiB};
  list = build({adapter("Intel(R) UHD Graphics 770", 128 * kMiB), adapter("NVIDIA GeForce RTX 4060", 4 * kGiB),
                adapter("AMD Radeon RX 6600", 8 * kGiB)},
               {row});
  ASSERT_EQ(list.gpus.size(), 3u);
  EXPECT_EQ(list.gpus[0].vendor, "intel");
  EXPECT_EQ(list.gpus[1].name, "NVIDIA GeForce RTX 4060");
  EXPECT_EQ(list.gpus[1].vram_bytes, 8 * kGiB);
  EXPECT_EQ(list.gpus[1].vram_used_bytes, 700 * kMiB);
  EXPECT_EQ(list.gpus[1].cuda_version, "12.4");
  EXPECT_EQ(list.gpus[1].driver, "551.23");
  EXPECT_DOUBLE_EQ(list.gpus[1].bandwidth_gbs, 272);
  EXPECT_EQ(list.gpus[2].vendor, "amd");
  // RX 6600 and the 4060 both have 8 GiB: the later one (the AMD card) is primary.
  EXPECT_EQ(list.primary_gpu, 2u);

  // Two identical NVIDIA rows stay two; with no adapter at all the rows are the list.
  list = build_gpu_list(std::nullopt, {row, row}, std::nullopt, 32 * kGiB, 45.0);
  ASSERT_EQ(list.gpus.size(), 2u);
  EXPECT_EQ(list.gpus[0].cuda_version, std::nullopt);
  EXPECT_EQ(list.primary_gpu, 1u);
  EXPECT_EQ(list.backend, "cuda");

  // Rows go to the end when the adapter list has no NVIDIA entry.
  list = build({adapter("Intel(R) UHD Graphics 770", 128 * kMiB)}, {row});
  ASSERT_EQ(list.gpus.size(), 2u);
  EXPECT_EQ(list.gpus[1].name, row.name);
  EXPECT_EQ(list.primary_gpu, 1u);
}

TEST(GpuList, IsNewGpuComparesExactNameAndVram) {
  std::vector<std::pair<std::string, std::uint64_t>> seen;
  GpuInfo gpu;
  gpu.name = "Card";
  gpu.vram_bytes = 1;
  EXPECT_TRUE(is_new_gpu(seen, gpu));
  EXPECT_FALSE(is_new_gpu(seen, gpu));
  gpu.name = "card";
  EXPECT_TRUE(is_new_gpu(seen, gpu));
  gpu.vram_bytes = 2;
  EXPECT_TRUE(is_new_gpu(seen, gpu));
}

}  // namespace
}  // namespace quillark
