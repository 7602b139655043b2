// Recommendations: the catalog evaluated on this machine, one pick per model, best first.
//
// For every catalog model each offered quantisation is sized (the catalog's known size, else an
// estimate from the parameter count and the bits per weight of the quantisation) and planned at
// context 8192; one quantisation is recommended and the models are ordered by fit, release and size.
// `catalog_items` adds what the page shows beside a pick: the speed corrected by measured speeds and
// the installed file.
//
// The rules are pure functions. `catalog_items` reads the measured-speed table (under its own lock) and
// lists folders of the models folder; it takes no other lock. Safe from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/catalog.h"
#include "hardware/fit.h"
#include "hardware/hardware_info.h"
#include "util/json.h"

namespace quillark {

// One evaluated catalog model.
struct CatalogPick {
  CatalogModel model;
  std::string quant;
  std::uint64_t bytes = 0;
  FitPlan plan;  // at context 8192
};

// One recommendation as the page gets it.
struct CatalogItem {
  CatalogPick rec;
  std::optional<std::string> installed_path;
};

// The context every pick is planned at.
inline constexpr std::uint32_t kCatalogPlanCtx = 8192;

// Bits one parameter takes in a file of quantisation `quant`: the first row of the table whose tag
// occurs in the ASCII-upper-cased text; 4.85 when none does.
double bits_per_weight(std::string_view quant);

// The size of the file of quantisation `quant`: `size_gb[quant]` × 2^30 when the catalog knows it
// (exact key), else params_b × 10^9 × bits_per_weight ÷ 8.
std::uint64_t quant_size_bytes(const CatalogModel& model, std::string_view quant);

// The planner's view of a catalog model in a file of `bytes`.
FitInput catalog_fit_input(const CatalogModel& model, std::uint64_t bytes);

// The recommended quantisation among planned ones (index into `plans`, in `quants` order): the last
// "fast", else the first "Q4_K_M" that is "ok", else the last "ok", else the first. `plans` must not
// be empty.
std::size_t choose_quant(const std::vector<std::string>& quants, const std::vector<FitPlan>& plans);

// The rank of a tier: "fast" 3, "ok" 2, "slow" 1, anything else 0.
int tier_rank(std::string_view tier);

// Whether pick `a` goes before pick `b`: effective rank (an "ok" at 15 tokens per second or more counts
// as "fast"), then the later `release`, then the plain rank, then more parameters.
bool compare_catalog_picks(const CatalogPick& a, const CatalogPick& b);

// One pick per model, in the order above (stable: equal picks keep catalog order). A model without any
// quantisation breaks the catalog's invariant: std::logic_error "模型至少要有一个量化".
std::vector<CatalogPick> build_catalog_entries(const HardwareInfo& hw, const std::vector<CatalogModel>& models);

// The page's items for `picks`, in order: each plan's `est_tps` scaled by the machine-wide measured-speed
// factor (at most 400), and the installed file found in `models_dir` (none when it is empty).
std::vector<CatalogItem> catalog_items(std::vector<CatalogPick> picks, const std::string& models_dir);

// JSON forms: a pick as {model, quant, bytes, plan}; an item as {rec, installed_path}.
Json catalog_pick_json(const CatalogPick& pick);
Json catalog_item_json(const CatalogItem& item);

}  // namespace quillark
