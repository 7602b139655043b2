// Engine build choice: which archive of a release suits this computer, whether a CUDA runtime archive
// goes beside it, and the variant the engine is recorded under.
//
// The name rules of a platform are data (`AssetRules`): the Linux rules are this build's, the Windows
// rules are kept for the archive names of the Windows releases. Which CUDA build fits is bounded by a
// limit from the GPU's CUDA version or its NVIDIA driver, and filtered for the newest and the oldest GPU
// generations. Everything here is pure; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/releases.h"
#include "hardware/hardware_info.h"

namespace quillark {

// How a platform's release archives are named.
struct AssetRules {
  std::string platform_word;           // "bin-win", "bin-ubuntu"
  std::vector<std::string> endings;    // ".zip"; ".tar.gz" and ".zip"
  std::string processor_word;          // "x64", "arm64"
  std::vector<std::string> cpu_words;  // tried in order
  std::string listing_word;            // archives named in the failure text contain it
};

AssetRules windows_asset_rules();
AssetRules linux_asset_rules();
// This build's rules.
AssetRules current_asset_rules();

struct EngineBuild {
  Asset asset;
  std::optional<Asset> cudart;
  std::string variant;  // "cuda-12.4", "vulkan", "cpu"

  bool operator==(const EngineBuild&) const = default;
};

using VersionPair = std::pair<std::uint32_t, std::uint32_t>;

// The archives that can be a main package here, in the release's order.
std::vector<Asset> match_release_assets(const std::vector<Asset>& assets, const AssetRules& rules);
// The first package whose lower-cased name contains `word`.
std::optional<Asset> find_asset_by_word(const std::vector<Asset>& packages, std::string_view word);
// The digits and dots right after the first "cuda-", when there are any.
std::optional<std::string> cuda_asset_tag(std::string_view name);
// "12.4" → (12, 4); "13" → (13, 0); unreadable parts are 0.
VersionPair parse_version_pair(std::string_view text);
// The CUDA limit of the primary GPU, from its CUDA version or its NVIDIA driver; none for (0, 0).
std::optional<VersionPair> cuda_version_limit(const GpuInfo* primary);
bool is_new_gpu_generation(std::string_view lower_name);
bool is_old_gpu_generation(std::string_view lower_name);

struct CudaBuild {
  Asset asset;
  std::string version;
  VersionPair pair;
};
// Stable, ascending by version pair.
void order_cuda_builds(std::vector<CudaBuild>& builds);

// The build of `release` for `hw`, or none.
std::optional<EngineBuild> choose_engine_build(const Release& release, const HardwareInfo& hw,
                                               const AssetRules& rules = current_asset_rules());

// The failure text for a release without a build: the archives of this platform it holds.
std::string no_build_text(const Release& release, const AssetRules& rules = current_asset_rules());

}  // namespace quillark
