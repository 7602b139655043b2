// Image and video model fit: how well one quantisation runs on this machine, what it still lacks, and
// which quantisation a model recommends.
//
// Pure rules over given facts (sizes, presence, the hardware record): no I/O, no locks, never throw
// (beyond std::bad_alloc); safe from any thread. All arithmetic is unsigned 64-bit and "fits" means
// less than or equal.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hardware/hardware_info.h"

namespace quillark {

inline constexpr std::uint64_t kImageHeadroom = 2ull << 30;  // 2 GiB for pictures
inline constexpr std::uint64_t kVideoHeadroom = 5ull << 30;  // 5 GiB for videos

struct ImageTier {
  std::string_view tier;   // "fast", "ok", "slow" or "no"
  std::string_view label;  // "流畅", "能跑", "较慢" or "跑不动"

  bool operator==(const ImageTier&) const = default;
};

// The VRAM of the primary GPU when it is set, inside the list and above 0; otherwise none (no GPU).
std::optional<std::uint64_t> primary_vram(const HardwareInfo& hardware);

// The sizes one rating weighs.
struct FitSizes {
  std::uint64_t main = 0;         // the main file
  std::uint64_t high_noise = 0;   // the high-noise expert file (0 when none)
  std::uint64_t parts_total = 0;  // the table sizes of all the model's parts

  std::uint64_t total() const { return main + high_noise + parts_total; }
};

// The tier of a quantisation of a model of `kind` ("video" takes 5 GiB of headroom, anything else 2):
// no GPU: "slow" when headroom + total fits in half the memory, else "no"; a GPU: "fast" when
// headroom + total fits in its VRAM, "ok" when headroom + the main file alone does, "slow" when the
// total fits in VRAM plus half the memory, else "no".
ImageTier rate_image_fit(std::string_view kind, const FitSizes& sizes, const HardwareInfo& hardware);

// What one quantisation still needs, from what is present.
struct QuantPresence {
  bool has_main = false;
  bool high_noise_present = true;  // true when the quantisation has no high-noise file
  std::uint64_t missing_parts_total = 0;
  std::size_t missing_parts = 0;  // how many parts are absent, sized in the table or not
};

struct QuantNeeds {
  std::uint64_t need_bytes = 0;
  bool installed = false;
};

// `need_bytes`: the missing parts' sizes, plus the main file (and the high-noise file when absent)
// whenever the pair is incomplete. `installed`: the pair is complete and no part is absent, sized or
// not (a part of unknown size would otherwise pass while the launch fails for it).
QuantNeeds quant_needs(const FitSizes& sizes, const QuantPresence& presence);

// The recommended entry among `tiers` (built-in entries first, then local ones): the last "fast", else
// the last "ok", else the first; none when there are no entries.
std::optional<std::size_t> recommended_index(const std::vector<std::string_view>& tiers);

}  // namespace quillark
