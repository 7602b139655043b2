/*
 * Turns file sizes and the hardware record into a tier, the bytes still to fetch and a recommended
 * list position. The rating asks for the primary GPU's memory first and falls back to a rule on
 * system memory alone when there is none. The recommendation compares tier texts, so its two words
 * must match the constants below.
 */
#include "imagegen/models/image_fit.h"

namespace quillark {

namespace {

constexpr ImageTier kFast{"fast", "流畅"};
constexpr ImageTier kOk{"ok", "能跑"};
constexpr ImageTier kSlow{"slow", "较慢"};
constexpr ImageTier kNo{"no", "跑不动"};

}  // namespace

std::optional<std::uint64_t> primary_vram(const HardwareInfo& hardware) {
  if (!hardware.primary_gpu || *hardware.primary_gpu >= hardware.gpus.size()) return std::nullopt;
  const std::uint64_t vram = hardware.gpus[*hardware.primary_gpu].vram_bytes;
  if (vram == 0) return std::nullopt;
  return vram;
}

ImageTier rate_image_fit(std::string_view kind, const FitSizes& sizes, const HardwareInfo& hardware) {
  const std::uint64_t headroom = kind == "video" ? kVideoHeadroom : kImageHeadroom;
  const std::uint64_t total = sizes.total();
  const std::uint64_t half_ram = hardware.memory.total_bytes / 2;
  const std::optional<std::uint64_t> vram = primary_vram(hardware);
  if (!vram) return headroom + total <= half_ram ? kSlow : kNo;
  if (headroom + total <= *vram) return kFast;
  // A 9 GiB picture model with 6 GiB of parts on a 12 GiB card needs 2 + 15 = 17 GiB and fails the
  // test above, but 2 + 9 = 11 passes here.
  if (headroom + sizes.main <= *vram) return kOk;
  if (total <= *vram + half_ram) return kSlow;
  return kNo;
}

QuantNeeds quant_needs(const FitSizes& sizes, const QuantPresence& presence) {
  const bool complete = presence.has_main && presence.high_noise_present;
  QuantNeeds needs;
  needs.need_bytes = presence.missing_parts_total;
  if (!complete) {
    needs.need_bytes += sizes.main + (presence.high_noise_present ? 0 : sizes.high_noise);
  }
  needs.installed = complete && presence.missing_parts == 0;
  return needs;
}

std::optional<std::size_t> recommended_index(const std::vector<std::string_view>& tiers) {
  if (tiers.empty()) return std::nullopt;
  for (const std::string_view wanted : {std::string_view("fast"), std::string_view("ok")}) {
    // The index is tested before it is decremented, so the unsigned counter ends after entry 0.
    for (std::size_t i = tiers.size(); i-- > 0;) {
      if (tiers[i] == wanted) return i;
    }
  }
  return 0;
}

}  // namespace quillark
