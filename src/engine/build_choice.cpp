/*
 * Picks one `EngineBuild` from a release by matching asset names against the platform's rules and
 * the detected hardware. `choose_engine_build` first narrows the assets to main packages, then
 * tries the backend's own kind and falls back towards CPU. For CUDA, version tags parsed from the
 * names are sorted, filtered by GPU generation and held against a limit from the GPU's CUDA
 * version or driver. Names are lower-cased before matching, so the words in the rules must be
 * lower case.
 */
#include "engine/build_choice.h"

#include <algorithm>
#include <array>

#include "util/text.h"

namespace quillark {

namespace {

// An unsigned 32-bit decimal with an optional leading "+"; none for anything else.
bool is_platform_package(const std::string& lower, const AssetRules& rules) {
  // Runtime archives can carry the same platform and processor words as a main package, so the
  // "cudart" prefix has to rule them out here; `choose_cuda` looks them up separately.
  if (lower.starts_with("cudart") || !contains_text(lower, rules.platform_word) ||
      !contains_text(lower, rules.processor_word)) {
    return false;
  }
  return std::any_of(rules.endings.begin(), rules.endings.end(), [&](const auto& e) { return lower.ends_with(e); });
}

// Decodes one UTF-8 character at `at` (advancing it); a broken byte counts as itself.
char32_t next_char(std::string_view text, std::size_t& at) {
  const auto b = static_cast<unsigned char>(text[at]);
  std::size_t extra = b >= 0xF0 ? 3 : b >= 0xE0 ? 2 : b >= 0xC0 ? 1 : 0;
  // A sequence cut off by the end of the text is read as a single byte, which keeps the loop below
  // inside `text`.
  if (at + extra >= text.size()) extra = 0;
  // The mask strips the length bits of the lead byte: 0x1F for two bytes, 0x0F for three, 0x07 for
  // four.
  char32_t c = extra == 0 ? b : (b & (0x3F >> extra));
  for (std::size_t i = 1; i <= extra; ++i) c = (c << 6) | (static_cast<unsigned char>(text[at + i]) & 0x3F);
  at += 1 + extra;
  return c;
}

std::optional<EngineBuild> choose_cuda(const Release& release, const std::vector<Asset>& packages,
                                       const HardwareInfo& hw, const AssetRules& rules) {
  std::vector<CudaBuild> builds;
  for (const Asset& asset : packages) {
    std::optional<std::string> tag = cuda_asset_tag(ascii_lower(asset.name));
    if (tag) builds.push_back({asset, *tag, parse_version_pair(*tag)});
  }
  // The selection loops below rely on ascending order: the last build that fits is the highest,
  // and `front()` is the lowest.
  order_cuda_builds(builds);

  // `primary_gpu` is an index that may be unset or out of range; both cases count as having no
  // primary GPU.
  const GpuInfo* primary = hw.primary_gpu && *hw.primary_gpu < hw.gpus.size() ? &hw.gpus[*hw.primary_gpu] : nullptr;
  const std::optional<VersionPair> limit = cuda_version_limit(primary);
  const std::string name = primary ? ascii_lower(primary->name) : std::string();
  const bool newest = primary && is_new_gpu_generation(name);
  const bool oldest = primary && is_old_gpu_generation(name);
  if (newest) {
    // For the newest generation 12.8 itself stays and 12.4 goes.
    std::erase_if(builds, [](const CudaBuild& b) { return b.pair < VersionPair{12, 8}; });
  }
  if (oldest) {
    std::erase_if(builds, [](const CudaBuild& b) { return b.pair.first >= 13; });
  }
  // None here, as at the other early returns, sends `choose_engine_build` on to Vulkan and then
  // CPU.
  if (builds.empty()) return std::nullopt;

  const CudaBuild* chosen = nullptr;
  if (newest) {
    // Without a known limit nothing is guessed for a new GPU, whereas other GPUs get the lowest
    // build in that case.
    if (!limit) return std::nullopt;
    for (const CudaBuild& b : builds) {
      // Only the major version counts here, because a limit derived from the driver has minor 0:
      // with (13, 0), a 13.1 build would fail a comparison of whole pairs.
      if (b.pair.first <= limit->first) chosen = &b;
    }
    if (!chosen) return std::nullopt;
  } else if (!limit) {
    chosen = &builds.front();
  } else {
    for (const CudaBuild& b : builds) {
      if (b.pair <= *limit) chosen = &b;
    }
    // When every build is above the limit, the lowest is taken: a limit of (12, 0) with builds
    // 12.4 and 13.1 gives 12.4.
    if (!chosen) chosen = &builds.front();
  }

  std::optional<Asset> companion;
  // The closing "-" keeps version 12.4 from matching an archive for 12.41.
  const std::string version_word = "cuda-" + chosen->version + "-";
  // The whole release is searched, since `packages` no longer holds any "cudart" names. Without a
  // match the build is still returned, with no companion.
  for (const Asset& asset : release.assets) {
    if (asset.name.empty()) continue;
    const std::string lower = ascii_lower(asset.name);
    const bool ending =
        std::any_of(rules.endings.begin(), rules.endings.end(), [&](const auto& e) { return lower.ends_with(e); });
    if (lower.starts_with("cudart") && contains_text(lower, version_word) &&
        contains_text(lower, rules.processor_word) && ending) {
      companion = asset;
      break;
    }
  }
  return EngineBuild{chosen->asset, companion, "cuda-" + chosen->version};
}

std::optional<EngineBuild> choose_vulkan(const std::vector<Asset>& packages) {
  std::optional<Asset> found = find_asset_by_word(packages, "vulkan");
  if (!found) return std::nullopt;
  return EngineBuild{*found, std::nullopt, "vulkan"};
}

std::optional<EngineBuild> choose_cpu(const std::vector<Asset>& packages, const AssetRules& rules) {
  // The order of the words outranks the order of the packages: each word is tried on all packages
  // before the next one, so the specific word wins over plain "cpu".
  for (const std::string& word : rules.cpu_words) {
    if (std::optional<Asset> found = find_asset_by_word(packages, word))
      return EngineBuild{*found, std::nullopt, "cpu"};
  }
  return std::nullopt;
}

std::string processor_word() {
#if defined(__aarch64__) || defined(_M_ARM64)
  return "arm64";
#else
  return "x64";
#endif
}

}  // namespace

AssetRules windows_asset_rules() { return {"bin-win", {".zip"}, processor_word(), {"win-cpu-x64", "cpu"}, "win"}; }

// GitHub's Linux CPU archive carries no "cpu": it is the plain "…-bin-ubuntu-x64…" one.
AssetRules linux_asset_rules() {
  // A Vulkan or CUDA archive with its variant between "ubuntu" and the processor does not contain
  // this run of text, so it is not taken for the CPU one.
  const std::string cpu = "bin-ubuntu-" + processor_word();
  return {"bin-ubuntu", {".tar.gz", ".zip"}, processor_word(), {cpu, "cpu"}, "ubuntu"};
}

AssetRules current_asset_rules() {
#ifdef _WIN32
  return windows_asset_rules();
#else
  return linux_asset_rules();
#endif
}

std::vector<Asset> match_release_assets(const std::vector<Asset>& assets, const AssetRules& rules) {
  std::vector<Asset> out;
  for (const Asset& asset : assets) {
    if (is_platform_package(ascii_lower(asset.name), rules)) out.push_back(asset);
  }
  return out;
}

std::optional<Asset> find_asset_by_word(const std::vector<Asset>& packages, std::string_view word) {
  for (const Asset& asset : packages) {
    if (contains_text(ascii_lower(asset.name), word)) return asset;
  }
  return std::nullopt;
}

std::optional<std::string> cuda_asset_tag(std::string_view name) {
  const std::size_t at = name.find("cuda-");
  if (at == std::string_view::npos) return std::nullopt;
  std::string out;
  for (std::size_t i = at + 5; i < name.size() && ((name[i] >= '0' && name[i] <= '9') || name[i] == '.'); ++i) {
    out += name[i];
  }
  if (out.empty()) return std::nullopt;
  return out;
}

VersionPair parse_version_pair(std::string_view text) {
  const std::size_t first = text.find('.');
  const std::string_view major = text.substr(0, first);
  std::string_view minor;
  if (first != std::string_view::npos) {
    minor = text.substr(first + 1);
    // Anything after a second dot is dropped, so "12.4.1" gives (12, 4) and ties with "12.4" when
    // sorted.
    minor = minor.substr(0, minor.find('.'));
  }
  const std::uint32_t minor_number =
      first == std::string_view::npos ? 0 : parse_unsigned<std::uint32_t>(minor).value_or(0);
  return {parse_unsigned<std::uint32_t>(major).value_or(0), minor_number};
}

std::optional<VersionPair> cuda_version_limit(const GpuInfo* primary) {
  if (!primary) return std::nullopt;
  // A reported CUDA version settles the matter: if it reads as (0, 0) the answer is none, and the
  // driver is not consulted.
  if (primary->cuda_version) {
    const VersionPair pair = parse_version_pair(*primary->cuda_version);
    if (pair == VersionPair{0, 0}) return std::nullopt;
    return pair;
  }
  const std::string_view driver = trim(primary->driver);
  std::vector<std::string_view> parts;
  for (std::size_t at = 0;;) {
    const std::size_t dot = driver.find('.', at);
    parts.push_back(driver.substr(at, dot == std::string_view::npos ? std::string_view::npos : dot - at));
    if (dot == std::string_view::npos) break;
    at = dot + 1;
  }
  std::optional<std::uint32_t> number;
  // Windows driver versions have four parts and hide the NVIDIA number in the last digit of the
  // third and the start of the fourth: "31.0.15.5222" joins to "55222" and gives 552. Otherwise
  // the first part is the number, as in "550.54.14".
  if (parts.size() >= 4) {
    if (parts[2].empty()) return std::nullopt;
    const std::string joined = std::string(1, parts[2].back()) + std::string(parts[3]);
    if (joined.size() < 3) return std::nullopt;
    number = parse_unsigned<std::uint32_t>(std::string_view(joined).substr(0, 3));
  } else {
    number = parse_unsigned<std::uint32_t>(parts[0]);
  }
  // Drivers are mapped to a major version only: 450 to 524 give 11, 525 to 579 give 12, and 580
  // upwards 13.
  if (!number || *number < 450) return std::nullopt;
  if (*number < 525) return VersionPair{11, 0};
  if (*number < 580) return VersionPair{12, 0};
  return VersionPair{13, 0};
}

bool is_new_gpu_generation(std::string_view name) {
  if (contains_text(name, "blackwell") || contains_text(name, "gb10") || contains_text(name, "dgx spark")) return true;
  if (const std::size_t rtx = name.find("rtx"); rtx != std::string_view::npos) {
    std::u32string model;
    // Collects the first four characters after "rtx" that are not white space, so "rtx 5070 ti"
    // and "rtx5070" both give "5070". Whole characters are decoded so that white space outside
    // ASCII is skipped too.
    for (std::size_t at = rtx + 3; at < name.size() && model.size() < 4;) {
      const char32_t c = next_char(name, at);
      if (!is_white_space(c)) model += c;
    }
    for (const char32_t* m : {U"5050", U"5060", U"5070", U"5080", U"5090"}) {
      if (model == m) return true;
    }
  }
  std::string word;
  // The loop runs one step past the end with a made-up space, so that a word ending the name is
  // compared too. Whole words are needed: "gb200" does not count as "b200".
  for (std::size_t i = 0; i <= name.size(); ++i) {
    const char c = i < name.size() ? name[i] : ' ';
    const bool part = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (part) {
      word += c;
      continue;
    }
    if (word == "b100" || word == "b200" || word == "b300") return true;
    word.clear();
  }
  return false;
}

bool is_old_gpu_generation(std::string_view name) {
  // Matched anywhere in the lower-cased name, so a short fragment covers a series: "gtx 10" takes
  // in "gtx 1080", "mx1" takes in "mx150".
  static constexpr std::array<std::string_view, 20> kOld = {
      "gtx 9",   "gtx 10", "gtx titan", "titan x", "titan xp", "titan v", "quadro p", "quadro m", "tesla p", "tesla v",
      "tesla m", "p40",    "p100",      "v100",    "mx1",      "mx2",     "mx3",      "p102",     "p104",    "p106"};
  return std::any_of(kOld.begin(), kOld.end(), [&](std::string_view f) { return contains_text(name, f); });
}

void order_cuda_builds(std::vector<CudaBuild>& builds) {
  // Stability keeps builds with equal pairs in release order, which makes the choice among them
  // repeatable.
  std::stable_sort(builds.begin(), builds.end(),
                   [](const CudaBuild& a, const CudaBuild& b) { return a.pair < b.pair; });
}

std::optional<EngineBuild> choose_engine_build(const Release& release, const HardwareInfo& hw,
                                               const AssetRules& rules) {
  const std::vector<Asset> packages = match_release_assets(release.assets, rules);
  if (hw.backend == "cuda") {
    if (auto build = choose_cuda(release, packages, hw, rules)) return build;
    if (auto build = choose_vulkan(packages)) return build;
    return choose_cpu(packages, rules);
  }
  if (hw.backend == "vulkan") {
    if (auto build = choose_vulkan(packages)) return build;
  }
  return choose_cpu(packages, rules);
}

std::string no_build_text(const Release& release, const AssetRules& rules) {
  std::string names;
  for (const Asset& asset : release.assets) {
    // The listing word is looser than the package rules, so the text also names archives rejected
    // for their processor or ending.
    if (!contains_text(asset.name, rules.listing_word)) continue;
    if (!names.empty()) names += "、";
    names += asset.name;
  }
  if (names.empty()) names = "无";
  return "在 llama.cpp 的发布页里没找到适合这台电脑的引擎包（" + release.tag_name + " 里对应本系统的包：" + names +
         "）";
}

}  // namespace quillark
