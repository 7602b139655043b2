// The fit rating of image and video quantisations, what a quantisation still needs, and the
// recommended quantisation, as tables over given sizes and hardware.
#include "imagegen/models/image_fit.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillark {
namespace {

// The 64-bit literal matters: products such as 24 * GiB do not fit in 32 bits.
constexpr std::uint64_t GiB = 1ull << 30;

HardwareInfo machine(std::optional<std::uint64_t> vram, std::uint64_t ram) {
  HardwareInfo info;
  // Tests whether a value was given, not whether it is non-zero: `machine(0, ...)` lists a GPU
  // with no memory, while `std::nullopt` lists none.
  if (vram) {
    GpuInfo gpu;
    gpu.vram_bytes = *vram;
    info.gpus.push_back(gpu);
    info.primary_gpu = 0;
  }
  info.memory.total_bytes = ram;
  return info;
}

// z-image-turbo's four quantisations with its two parts (2,497,281,120 + 335,304,388 bytes).
constexpr std::uint64_t kZParts = 2497281120ull + 335304388ull;

// "fast" needs everything plus headroom in VRAM, "ok" the main file plus headroom, and "slow"
// everything within VRAM plus half the memory. Without a usable GPU, only "slow" or "no" remain,
// and headroom counts against half the memory.
TEST(ImageFit, TiersFollowTheOrderOfTheTests) {
  struct Case {
    const char* what;
    std::string kind;
    // In order: the main file, the second expert (0 if there is none) and the parts together.
    FitSizes sizes;
    HardwareInfo hardware;
    std::string tier;
  };
  // The limits here are 8 GiB for "fast" and "ok", and 8 + 16 / 2 = 16 GiB for "slow".
  const HardwareInfo gpu8 = machine(8 * GiB, 16 * GiB);
  const HardwareInfo no_gpu32 = machine(std::nullopt, 32 * GiB);
  const HardwareInfo zero_vram = machine(0, 32 * GiB);
  HardwareInfo bad_index = machine(24 * GiB, 32 * GiB);
  // The list has one entry, so index 3 points at nothing. If the 24 GiB card were used anyway, the
  // 6 GiB case would be "fast", since 6 + 2 fits.
  bad_index.primary_gpu = 3;
  const Case cases[] = {
      {"Q3_K: main, parts and 2 GiB fit in 8 GiB", "image", {3143559104ull, 0, kZParts}, gpu8, "fast"},
      {"Q4_K: only main and headroom fit", "image", {3864250304ull, 0, kZParts}, gpu8, "ok"},
      {"Q6_K", "image", {5263239104ull, 0, kZParts}, gpu8, "ok"},
      {"Q8_0: fits in VRAM plus half the memory", "image", {6577440704ull, 0, kZParts}, gpu8, "slow"},
      {"too large anywhere", "image", {20 * GiB, 0, 0}, gpu8, "no"},
      {"no GPU: slow at best", "image", {3143559104ull, 0, kZParts}, no_gpu32, "slow"},
      {"VRAM 0 counts as no GPU", "image", {6577440704ull, 0, kZParts}, zero_vram, "slow"},
      {"a primary index outside the list counts as no GPU", "image", {6 * GiB, 0, 0}, bad_index, "slow"},
      {"no GPU and more than half the memory", "image", {15 * GiB, 0, 0}, no_gpu32, "no"},
      // Equality fits: headroom + total exactly the VRAM; headroom + total exactly half the memory.
      {"equal to the VRAM", "image", {5 * GiB, 0, 1 * GiB}, machine(8 * GiB, 16 * GiB), "fast"},
      {"equal to half the memory", "video", {9 * GiB, 0, 2 * GiB}, machine(std::nullopt, 32 * GiB), "slow"},
      {"one byte over half the memory", "video", {9 * GiB + 1, 0, 2 * GiB}, machine(std::nullopt, 32 * GiB), "no"},
      // Video takes 5 GiB of headroom; "ok" counts the main file alone, not the expert or the parts.
      {"video headroom", "video", {3 * GiB, 0, 1 * GiB}, machine(8 * GiB, 16 * GiB), "ok"},
      {"a14b Q8_0 at 24/64 GiB",
       "video",
       {15406608896ull, 15406608896ull, 6043068256ull + 253815318ull},
       machine(24 * GiB, 64 * GiB),
       "ok"},
      {"slow needs no headroom", "image", {23 * GiB, 0, 1 * GiB}, machine(8 * GiB, 32 * GiB), "slow"},
      {"a kind other than video takes the picture headroom", "Video", {6 * GiB, 0, 0}, gpu8, "fast"},
  };
  for (const Case& c : cases) {
    const ImageTier tier = rate_image_fit(c.kind, c.sizes, c.hardware);
    EXPECT_EQ(tier.tier, c.tier) << c.what;
  }
  // The table compares the tier name alone; these four lines also pin the label that goes with
  // each tier.
  EXPECT_EQ(rate_image_fit("image", {1, 0, 0}, gpu8), (ImageTier{"fast", "流畅"}));
  // 7 + 2 GiB exceeds the 8 GiB of VRAM, but 7 GiB is within the 16 GiB limit for "slow".
  EXPECT_EQ(rate_image_fit("image", {7 * GiB, 0, 0}, gpu8), (ImageTier{"slow", "较慢"}));
  EXPECT_EQ(rate_image_fit("image", {50 * GiB, 0, 0}, gpu8), (ImageTier{"no", "跑不动"}));
  EXPECT_EQ(rate_image_fit("image", {3864250304ull, 0, kZParts}, gpu8), (ImageTier{"ok", "能跑"}));
}

TEST(ImageFit, NeedsCountTheMainFileWheneverThePairIsIncomplete) {
  struct Case {
    const char* what;
    FitSizes sizes;
    // In order: main file present, second expert present, bytes of the missing parts, number of
    // missing parts. Without a second expert the flag is true, so it adds nothing.
    QuantPresence presence;
    std::uint64_t need;
    bool installed;
  };
  const Case cases[] = {
      {"all present", {10, 0, 5}, {true, true, 0, 0}, 0, true},
      {"a part missing", {10, 0, 5}, {true, true, 3, 1}, 3, false},
      {"main missing", {10, 0, 5}, {false, true, 3, 1}, 13, false},
      {"both experts missing", {10, 10, 5}, {false, false, 5, 2}, 25, false},
      {"only the high-noise expert missing", {10, 10, 5}, {true, false, 0, 0}, 20, false},
      // A missing part the table gives no size for adds nothing, yet the quantisation is not installed.
      {"an unsized part missing", {10, 0, 5}, {true, true, 0, 1}, 0, false},
  };
  for (const Case& c : cases) {
    // If either expert is missing, both sizes count: with only the second absent, 10 + 10 = 20.
    // The missing parts' bytes come on top, as in 10 + 3 = 13.
    const QuantNeeds needs = quant_needs(c.sizes, c.presence);
    EXPECT_EQ(needs.need_bytes, c.need) << c.what;
    // Checked apart from the bytes, because a need of 0 does not prove that nothing is missing.
    EXPECT_EQ(needs.installed, c.installed) << c.what;
  }
}

TEST(ImageFit, TheRecommendationIsTheLastFastThenTheLastOkThenTheFirst) {
  using Tiers = std::vector<std::string_view>;
  EXPECT_EQ(recommended_index(Tiers{"fast", "ok", "ok", "slow"}), 0u);
  // The last "fast" wins even behind an "ok", so the tiers need not be sorted.
  EXPECT_EQ(recommended_index(Tiers{"fast", "fast", "ok", "fast"}), 3u);
  EXPECT_EQ(recommended_index(Tiers{"ok", "slow", "ok", "no"}), 2u);
  // With neither "fast" nor "ok", index 0 is given although that entry is slow.
  EXPECT_EQ(recommended_index(Tiers{"slow", "no"}), 0u);
  // An empty list has no first entry, so the result is empty and callers must check it before
  // indexing.
  EXPECT_EQ(recommended_index(Tiers{}), std::nullopt);
}

}  // namespace
}  // namespace quillark
