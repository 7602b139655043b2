/*
 * Turns adapter records and nvidia-smi rows into one GPU list, with a primary GPU and the backend
 * that follows from its vendor. `build_gpu_list` converts the adapters, drops duplicates, swaps in
 * the nvidia-smi rows and then picks the primary; the steps depend on that order. Kind, size and
 * speed are judged largely by substring tests on the name, so the row order of the tables is part
 * of the rules. No state is kept between calls.
 */
#include "hardware/gpu_rules.h"
#include "util/text.h"

#include <algorithm>
#include <array>
#include <limits>

namespace quillark {

namespace {

constexpr std::uint64_t kGiB = 1ull << 30;

struct MarkerValue {
  std::string_view marker;
  std::uint32_t value;
};

constexpr std::array<std::string_view, 4> kVirtualAdapterMarkers = {"basic display", "remote display", "virtual",
                                                                    "parsec"};

constexpr std::array<std::string_view, 5> kAmdDiscreteMarkers = {" rx ", "rx ", " pro", "w7", "r9700"};

// Full model names, because "arc" alone also stands in names of integrated GPUs: "Intel(R) Arc(TM)
// A770 Graphics" counts as discrete, "Intel(R) Arc(TM) Graphics" as integrated.
constexpr std::array<std::string_view, 14> kArcDiscreteNames = {"a310",    "a380",    "a580",    "a750",    "a770",
                                                                "b570",    "b580",    "b770",    "pro a40", "pro a50",
                                                                "pro a60", "pro b50", "pro b60", "pro b70"};

// Known VRAM sizes in GB of 2^30 bytes (AMD and Intel cards whose drivers report too little).
constexpr std::array<MarkerValue, 35> kKnownVramTable = {{
    {"r9700", 32},    {"9070 xt", 16}, {"9070 gre", 12}, {"9070", 16},    {"9060 xt", 16}, {"9060", 8},
    {"7900 xtx", 24}, {"7900 xt", 20}, {"7900 gre", 16}, {"7800 xt", 16}, {"7700 xt", 12}, {"7700", 12},
    {"7650 gre", 8},  {"7600 xt", 16}, {"7600", 8},      {"6950 xt", 16}, {"6900 xt", 16}, {"6800 xt", 16},
    {"6800", 16},     {"6750 xt", 12}, {"6750 gre", 10}, {"6700 xt", 12}, {"6700", 10},    {"6650 xt", 8},
    {"6600 xt", 8},   {"6600", 8},     {"6500 xt", 4},   {"w7900", 48},   {"w7800", 32},   {"b580", 12},
    {"b570", 10},     {"a770", 16},    {"a750", 8},      {"a580", 8},     {"a380", 6},
}};

// Memory bandwidth in GB/s.
constexpr std::array<MarkerValue, 52> kGpuBandwidthTable = {{
    {"5090", 1792},      {"5080", 960},          {"5070 ti", 896}, {"5070", 672},          {"5060 ti", 448},
    {"5060", 448},       {"4090", 1008},         {"4080", 736},    {"4070 ti super", 672}, {"4070 ti", 504},
    {"4070 super", 504}, {"4070", 504},          {"4060 ti", 288}, {"4060", 272},          {"3090", 936},
    {"3080 ti", 912},    {"3080", 760},          {"3070", 448},    {"3060 ti", 448},       {"3060", 360},
    {"2080 ti", 616},    {"2080", 448},          {"2070", 448},    {"2060", 336},          {"a6000", 768},
    {"6000 ada", 960},   {"rtx pro 6000", 1792}, {"9070 xt", 640}, {"9070", 640},          {"9060", 320},
    {"r9700", 640},      {"7900 xtx", 960},      {"7900 xt", 800}, {"7900 gre", 576},      {"7800 xt", 624},
    {"7700 xt", 432},    {"7600", 288},          {"6950", 576},    {"6900", 512},          {"6800", 512},
    {"6700", 384},       {"b580", 456},          {"a770", 560},    {"a750", 512},          {"8060s", 256},
    {"8050s", 256},      {"8040s", 256},         {"890m", 120},    {"880m", 120},          {"780m", 90},
    {"760m", 90},        {"680m", 80},
}};

struct AppleChip {
  std::string_view chip;
  std::uint32_t base, pro, max, ultra;
};

// Tested in this order; a name that names no chip counts as "m1" (the last row).
constexpr std::array<AppleChip, 5> kAppleChipBandwidth = {{
    {"m5", 153, 300, 600, 900},
    {"m4", 120, 273, 546, 819},
    {"m3", 100, 150, 400, 800},
    {"m2", 100, 200, 400, 800},
    {"m1", 68, 200, 400, 800},
}};

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

template <class Markers>
bool contains_any(std::string_view haystack, const Markers& markers) {
  return std::any_of(markers.begin(), markers.end(), [&](std::string_view m) { return contains(haystack, m); });
}

// A longer marker must stand before a shorter one it contains. "radeon rx 9070 gre" gets 12 from
// the row "9070 gre"; with "9070" placed first it would get 16. `lower_name` must already be in
// lower case, as the markers are.
template <std::size_t N>
std::optional<std::uint32_t> first_match(const std::array<MarkerValue, N>& table, std::string_view lower_name) {
  for (const MarkerValue& row : table) {
    if (contains(lower_name, row.marker)) return row.value;
  }
  return std::nullopt;
}

// A fixed ASCII set: std::isspace depends on the locale and is undefined for negative `char`
// values, which bytes of non-ASCII names can be.
bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// `word` must not be empty, or the loop would erase nothing and find the same place forever.
void remove_all(std::string& text, std::string_view word) {
  for (std::size_t at = text.find(word); at != std::string::npos; at = text.find(word, at)) text.erase(at, word.size());
}

// One GpuInfo per adapter: vendor, the VRAM fix, the integrated flag and the bandwidth.
std::optional<GpuInfo> gpu_from_adapter(const WinAdapter& adapter) {
  const std::string lower = ascii_lower(adapter.name);
  if (is_virtual_adapter(lower)) return std::nullopt;

  GpuInfo gpu;
  gpu.name = adapter.name;
  gpu.driver = adapter.driver;
  gpu.vendor = gpu_vendor(adapter.matching_id, adapter.name);
  gpu.vram_bytes = adapter.vram;

  const std::optional<std::uint32_t> known = known_vram_gb(lower);
  if (gpu.vendor != "nvidia" && known) {
    const double table_bytes = static_cast<double>(*known) * static_cast<double>(kGiB);
    // The table wins only over a reading below 90 % of its size. A "7900 xtx" (24 GiB, limit 21.6)
    // that reports 4 GiB is raised to 24 GiB, while one that reports 23 GiB keeps its own figure.
    if (table_bytes * 0.9 > static_cast<double>(adapter.vram)) gpu.vram_bytes = std::uint64_t{*known} * kGiB;
  }

  if (gpu.vendor == "nvidia") {
    gpu.integrated = false;
  } else if (gpu.vendor == "amd") {
    // Size decides only for a name with neither a discrete marker nor a VRAM row: below 4 GiB it
    // counts as integrated.
    gpu.integrated = !contains_any(lower, kAmdDiscreteMarkers) && !known && gpu.vram_bytes < 4 * kGiB;
  } else if (gpu.vendor == "intel") {
    gpu.integrated = !contains_any(lower, kArcDiscreteNames);
  } else {
    gpu.integrated = gpu.vram_bytes < 2 * kGiB;
  }
  gpu.bandwidth_gbs = gpu_bandwidth_gbs(gpu.vendor, adapter.name);
  return gpu;
}

GpuInfo gpu_from_smi(const SmiGpu& row, const std::optional<std::string>& cuda_version) {
  GpuInfo gpu;
  gpu.name = row.name;
  gpu.vendor = "nvidia";
  gpu.vram_bytes = row.total_bytes;
  gpu.vram_used_bytes = row.used_bytes;
  gpu.driver = row.driver;
  gpu.integrated = false;
  gpu.cuda_version = cuda_version;
  gpu.bandwidth_gbs = gpu_bandwidth_gbs("nvidia", row.name);
  return gpu;
}

}  // namespace

std::uint64_t u64_from_float(double value) {
  // The negated test also catches NaN, for which `value > 0.0` is false.
  if (!(value > 0.0)) return 0;
  // This is 2^64, the first double out of range. Casting it or anything larger would be undefined,
  // so the cap has to come before the cast.
  if (value >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(value);
}

// "NVIDIA GeForce RTX 4090" becomes "rtx 4090". Removing the words leaves their blanks behind, so
// the split at white space has to come afterwards.
std::string normalize_gpu_name(std::string_view name) {
  std::string lower = ascii_lower(name);
  remove_all(lower, "nvidia");
  remove_all(lower, "geforce");
  std::string out;
  std::size_t i = 0;
  while (i < lower.size()) {
    while (i < lower.size() && is_ascii_space(lower[i])) ++i;
    const std::size_t start = i;
    while (i < lower.size() && !is_ascii_space(lower[i])) ++i;
    if (i > start) {
      if (!out.empty()) out += ' ';
      out.append(lower, start, i - start);
    }
  }
  return out;
}

// Containment lets names of different length match, such as "NVIDIA GeForce RTX 4090" and "RTX
// 4090 Laptop GPU".
bool gpu_names_match(std::string_view a, std::string_view b) {
  const std::string na = normalize_gpu_name(a);
  const std::string nb = normalize_gpu_name(b);
  return na == nb || contains(na, nb) || contains(nb, na);
}

// Both identifier and name are tested for one vendor before the next is tried, so a name with
// "rtx" gives "nvidia" whatever the identifier says. Raising the identifier to upper case lets
// "ven_10de" count too.
std::string gpu_vendor(std::string_view matching_id, std::string_view name) {
  const std::string id = ascii_upper(matching_id);
  const std::string lower = ascii_lower(name);
  constexpr std::array<std::string_view, 3> kNvidiaNames = {"nvidia", "geforce", "rtx"};
  constexpr std::array<std::string_view, 2> kAmdNames = {"radeon", "amd"};
  if (contains(id, "VEN_10DE") || contains_any(lower, kNvidiaNames)) return "nvidia";
  if (contains(id, "VEN_1002") || contains_any(lower, kAmdNames)) return "amd";
  if (contains(id, "VEN_8086") || contains(lower, "intel")) return "intel";
  return "other";
}

bool is_virtual_adapter(std::string_view name) { return contains_any(ascii_lower(name), kVirtualAdapterMarkers); }

std::optional<std::uint32_t> known_vram_gb(std::string_view name) {
  return first_match(kKnownVramTable, ascii_lower(name));
}

double gpu_bandwidth_gbs(std::string_view vendor, std::string_view name) {
  const std::string lower = ascii_lower(name);
  if (vendor == "apple") {
    const AppleChip* chip = &kAppleChipBandwidth.back();
    for (const AppleChip& row : kAppleChipBandwidth) {
      if (contains(lower, row.chip)) {
        chip = &row;
        break;
      }
    }
    // Without a variant word the base figure applies: "Apple M4 Pro" gives 273, "Apple M4" gives
    // 120.
    if (contains(lower, "ultra")) return chip->ultra;
    if (contains(lower, "max")) return chip->max;
    if (contains(lower, "pro")) return chip->pro;
    return chip->base;
  }
  if (const std::optional<std::uint32_t> row = first_match(kGpuBandwidthTable, lower)) return *row;
  if (vendor == "nvidia" || vendor == "amd") return 400;
  if (vendor == "intel") return 300;
  return 100;
}

// For Intel, "uhd" or "hd graphics" rules a name out even when one of the accepting tests passed.
bool is_capable_igpu(std::string_view vendor, std::string_view name) {
  const std::string lower = ascii_lower(name);
  if (vendor == "amd") return contains(lower, "radeon");
  if (vendor != "intel") return false;

  // `stem` is a view into `lower` and must not outlive it. Cutting the trailing " gpu" lets
  // "Intel(R) Graphics GPU" pass the ending test just as "Intel(R) Graphics" does.
  std::string_view stem = lower;
  while (stem.ends_with(" gpu")) stem.remove_suffix(4);
  const bool passes = contains(lower, "arc") || contains(lower, "iris") || stem.ends_with("intel(r) graphics");
  return passes && !contains(lower, "uhd") && !contains(lower, "hd graphics");
}

int igpu_tier(std::string_view name) {
  const std::string lower = ascii_lower(name);
  constexpr std::array<std::string_view, 5> kTier3 = {"8060s", "890m", "b390", "140v", "140t"};
  constexpr std::array<std::string_view, 4> kTier2 = {"arc", "780m", "880m", "8050s"};
  // The top tier goes first because a name can hit both lists: "Intel(R) Arc(TM) 140V GPU" holds
  // "arc" and "140v" and gets 3.
  if (contains_any(lower, kTier3)) return 3;
  if (contains_any(lower, kTier2)) return 2;
  return 1;
}

bool is_new_gpu(std::vector<std::pair<std::string, std::uint64_t>>& seen, const GpuInfo& gpu) {
  for (const auto& [name, vram] : seen) {
    if (name == gpu.name && vram == gpu.vram_bytes) return false;
  }
  seen.emplace_back(gpu.name, gpu.vram_bytes);
  return true;
}

std::string backend_for(const std::optional<std::string>& primary_vendor) {
  if (!primary_vendor) return "cpu";
  if (*primary_vendor == "apple") return "metal";
  if (*primary_vendor == "nvidia") return "cuda";
  return "vulkan";
}

GpuList build_gpu_list(const std::optional<std::vector<WinAdapter>>& adapters, const std::vector<SmiGpu>& smi_rows,
                       const std::optional<std::string>& cuda_version, std::uint64_t memory_total_bytes,
                       double memory_bandwidth_gbs) {
  GpuList out;
  std::vector<GpuInfo>& gpus = out.gpus;

  // Step 1; when it yields nothing the list starts empty and the nvidia-smi rows below fill it whole.
  if (adapters) {
    for (const WinAdapter& adapter : *adapters) {
      if (std::optional<GpuInfo> gpu = gpu_from_adapter(adapter)) gpus.push_back(std::move(*gpu));
    }
  }

  std::vector<std::pair<std::string, std::uint64_t>> seen;
  // The lambda holds `seen` by reference, so copies of it made by the algorithm share one record,
  // and the first of equal entries stays. It runs before the nvidia-smi rows come in, so two
  // identical cards reported there remain two entries.
  std::erase_if(gpus, [&](const GpuInfo& gpu) { return !is_new_gpu(seen, gpu); });

  // nvidia-smi knows NVIDIA cards better than the adapter list: its rows take their place.
  if (!smi_rows.empty()) {
    const auto first_nvidia =
        std::find_if(gpus.begin(), gpus.end(), [](const GpuInfo& gpu) { return gpu.vendor == "nvidia"; });
    // Kept as an index because the erase below invalidates iterators. The entries before it are
    // not NVIDIA and stay, so it remains right: for [intel, nvidia, amd] it is 1, and the rows
    // land between intel and amd. With no NVIDIA entry it equals the list size and the rows go to
    // the end.
    const std::size_t insert_at = static_cast<std::size_t>(first_nvidia - gpus.begin());
    std::erase_if(gpus, [](const GpuInfo& gpu) { return gpu.vendor == "nvidia"; });
    std::vector<GpuInfo> rows;
    for (const SmiGpu& row : smi_rows) rows.push_back(gpu_from_smi(row, cuda_version));
    gpus.insert(gpus.begin() + static_cast<std::ptrdiff_t>(insert_at), rows.begin(), rows.end());
  }

  // Primary: the discrete GPU with the most VRAM (the later one on a tie).
  for (std::size_t i = 0; i < gpus.size(); ++i) {
    if (gpus[i].integrated || gpus[i].vram_bytes < 2 * kGiB) continue;
    if (!out.primary_gpu || gpus[i].vram_bytes >= gpus[*out.primary_gpu].vram_bytes) out.primary_gpu = i;
  }

  // Otherwise the strongest capable integrated GPU, when it may use at least 4 GiB of system memory.
  if (!out.primary_gpu) {
    std::optional<std::size_t> best;
    for (std::size_t i = 0; i < gpus.size(); ++i) {
      if (!gpus[i].integrated || !is_capable_igpu(gpus[i].vendor, gpus[i].name)) continue;
      // `>=` lets the later of two GPUs in the same tier win; their VRAM plays no part.
      if (!best || igpu_tier(gpus[i].name) >= igpu_tier(gpus[*best].name)) best = i;
    }
    if (best) {
      GpuInfo& igpu = gpus[*best];
      // Half of system memory counts when it exceeds the GPU's own figure: 16 GiB of memory with
      // 512 MiB reported gives 8 GiB.
      const double usable =
          std::max(static_cast<double>(igpu.vram_bytes), static_cast<double>(memory_total_bytes) / 2.0);
      // If the best candidate falls short, no other is tried and the backend becomes "cpu". If it
      // passes, its list entry takes over the usable size and the system memory bandwidth.
      if (usable >= static_cast<double>(4 * kGiB)) {
        igpu.vram_bytes = u64_from_float(usable);
        igpu.bandwidth_gbs = memory_bandwidth_gbs;
        out.primary_gpu = best;
      }
    }
  }

  out.backend = backend_for(out.primary_gpu ? std::optional<std::string>(gpus[*out.primary_gpu].vendor) : std::nullopt);
  return out;
}

}  // namespace quillark
