/*
 * Sizes and plans the offered quantisations of each catalog model, keeps one per model and sorts
 * the results. `build_catalog_entries` drives this through `quant_size_bytes`, `catalog_fit_input`
 * and `choose_quant`, then orders the picks with `compare_catalog_picks`. `catalog_items` is a
 * later step that takes finished picks and adds the measured-speed correction and the installed
 * path. It keeps the order it is given, so ranking rests on the planner's uncorrected speeds.
 */
#include "catalog/recommend.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <utility>

#include "gguf/model_files.h"
#include "hardware/gpu_rules.h"
#include "hardware/speed.h"

namespace quillark {

namespace {

struct BitsRow {
  std::string_view tag;
  double bits;
};

// A tag that contains another tag stands before it (Q2_K_XL before Q2_K, BF16 before F16), so every row
// can match.
constexpr BitsRow kBitsPerWeight[] = {
    {"IQ1_S", 1.6},   {"IQ1_M", 1.8},  {"IQ2_XXS", 2.1}, {"IQ2_XS", 2.4},  {"IQ2_S", 2.5},   {"IQ2_M", 2.7},
    {"Q2_K_XL", 3.0}, {"Q2_K", 3.0},   {"IQ3_XXS", 3.1}, {"IQ3_XS", 3.3},  {"IQ3_S", 3.5},   {"IQ3_M", 3.7},
    {"Q3_K_S", 3.5},  {"Q3_K_M", 3.9}, {"Q3_K_L", 4.3},  {"Q3_K_XL", 4.0}, {"IQ4_XS", 4.3},  {"IQ4_NL", 4.5},
    {"MXFP4", 4.25},  {"Q4_0", 4.5},   {"Q4_K_S", 4.6},  {"Q4_K_M", 4.85}, {"Q4_K_XL", 4.9}, {"Q4_1", 5.0},
    {"Q5_K_S", 5.5},  {"Q5_K_M", 5.7}, {"Q5_K_XL", 5.8}, {"Q6_K_XL", 6.9}, {"Q6_K", 6.6},    {"Q8_0", 8.5},
    {"Q8_K_XL", 9.0}, {"BF16", 16},    {"F16", 16},      {"F32", 32},
};
// The same figure as the Q4_K_M row, so an unrecognised tag is sized like that quantisation.
constexpr double kUnknownBits = 4.85;
constexpr double kGiB = 1073741824.0;
// An "ok" plan at this speed or more ranks with the "fast" ones.
constexpr double kFastEnoughTps = 15;

// An "ok" plan at 15 tokens per second gets 3, one at 14.9 stays at 2. A speed that is NaN fails
// the comparison and also keeps its plain rank.
int effective_rank(const FitPlan& plan) {
  if (plan.tier == "ok" && plan.est_tps >= kFastEnoughTps) return 3;
  return tier_rank(plan.tier);
}

// The machine-wide measured-speed correction of a listed pick; a product that is not a number shows
// as the ceiling.
void scale_catalog_tps(FitPlan& plan, std::optional<double> factor) {
  apply_speed_factor(plan, factor);
  // Only a given factor triggers the replacement; without one, an estimate that was already NaN is
  // left alone.
  if (factor && std::isnan(plan.est_tps)) plan.est_tps = kMaxScaledTps;
}

}  // namespace

double bits_per_weight(std::string_view quant) {
  std::string upper(quant);
  for (char& c : upper) {
    // Shifts ASCII letters only, so the result does not depend on the locale. The tags in the
    // table are upper case and would not match otherwise.
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  for (const BitsRow& row : kBitsPerWeight) {
    // A substring match, so text around the tag does no harm: "UD-q4_k_m" finds Q4_K_M and gives
    // 4.85.
    if (upper.find(row.tag) != std::string::npos) return row.bits;
  }
  return kUnknownBits;
}

std::uint64_t quant_size_bytes(const CatalogModel& model, std::string_view quant) {
  // This lookup is case-sensitive, unlike `bits_per_weight`: a key that differs only in case falls
  // through to the estimate.
  const auto known = model.size_gb.find(std::string(quant));
  if (known != model.size_gb.end()) return u64_from_float(known->second * kGiB);
  // An 8-billion model at Q4_K_M comes to 8e9 × 4.85 / 8 = 4.85e9 bytes.
  return u64_from_float(model.params_b * 1e9 * bits_per_weight(quant) / 8);
}

// Between quantisations of one model only `bytes` differs; the shape fields come unchanged from
// the catalog entry.
FitInput catalog_fit_input(const CatalogModel& model, std::uint64_t bytes) {
  FitInput in;
  in.size_bytes = bytes;
  in.total_params = model.params_b;
  in.active_params = model.active_b;
  in.layers = model.layers;
  in.kv_layers = model.kv_layers;
  in.kv_heads = model.kv_heads;
  in.head_dim = model.head_dim;
  in.experts = model.experts;
  in.experts_used = model.experts_used;
  return in;
}

// Later positions win within a tier, so the order of `quants` carries meaning. With tiers fast,
// fast, ok, slow the result is index 1. With Q3_K_M, Q4_K_M and Q5_K_M all "ok" it is Q4_K_M,
// although a later one also runs.
std::size_t choose_quant(const std::vector<std::string>& quants, const std::vector<FitPlan>& plans) {
  std::optional<std::size_t> last_fast;
  std::optional<std::size_t> first_q4km_ok;
  std::optional<std::size_t> last_ok;
  for (std::size_t i = 0; i < plans.size(); ++i) {
    if (plans[i].tier == "fast") last_fast = i;
    if (plans[i].tier == "ok") {
      last_ok = i;
      // The bounds test covers a `plans` list longer than `quants`.
      if (!first_q4km_ok && i < quants.size() && quants[i] == "Q4_K_M") first_q4km_ok = i;
    }
  }
  if (last_fast) return *last_fast;
  if (first_q4km_ok) return *first_q4km_ok;
  if (last_ok) return *last_ok;
  // Nothing is "fast" or "ok", so the first entry stands even if its own tier is "no".
  return 0;
}

int tier_rank(std::string_view tier) {
  if (tier == "fast") return 3;
  if (tier == "ok") return 2;
  if (tier == "slow") return 1;
  return 0;
}

// A quick "ok" and a "fast" tie on the first key, so the later release goes first. Only when the
// releases are equal does the plain rank put the "fast" one ahead.
bool compare_catalog_picks(const CatalogPick& a, const CatalogPick& b) {
  const int ea = effective_rank(a.plan);
  const int eb = effective_rank(b.plan);
  if (ea != eb) return ea > eb;
  if (a.model.release != b.model.release) return a.model.release > b.model.release;
  const int ra = tier_rank(a.plan.tier);
  const int rb = tier_rank(b.plan.tier);
  if (ra != rb) return ra > rb;
  // Comparisons with NaN are false both ways: such counts stand as equal.
  return a.model.params_b > b.model.params_b;
}

std::vector<CatalogPick> build_catalog_entries(const HardwareInfo& hw, const std::vector<CatalogModel>& models) {
  std::vector<CatalogPick> picks;
  picks.reserve(models.size());
  for (const CatalogModel& model : models) {
    // Checked before choosing, because `choose_quant` answers 0 for an empty list and that index
    // would be out of range below.
    if (model.quants.empty()) throw std::logic_error("模型至少要有一个量化");
    std::vector<FitPlan> plans;
    plans.reserve(model.quants.size());
    for (const std::string& quant : model.quants) {
      plans.push_back(plan_model_fit(hw, catalog_fit_input(model, quant_size_bytes(model, quant)), kCatalogPlanCtx));
    }
    const std::size_t chosen = choose_quant(model.quants, plans);
    CatalogPick pick;
    pick.model = model;
    pick.quant = model.quants[chosen];
    // Computed by the same function as during planning, so the size shown is the one the plan was
    // made for.
    pick.bytes = quant_size_bytes(model, pick.quant);
    // `plans` is local to this iteration and the choice is already made, so the chosen plan can be
    // moved out.
    pick.plan = std::move(plans[chosen]);
    picks.push_back(std::move(pick));
  }
  std::stable_sort(picks.begin(), picks.end(), compare_catalog_picks);
  return picks;
}

std::vector<CatalogItem> catalog_items(std::vector<CatalogPick> picks, const std::string& models_dir) {
  std::vector<CatalogItem> items;
  items.reserve(picks.size());
  for (CatalogPick& pick : picks) {
    // Passing no path asks for the machine-wide factor instead of one model's own.
    scale_catalog_tps(pick.plan, speed_factor(std::nullopt));
    CatalogItem item;
    // An empty models folder setting means no models folder: nothing is looked up relative to the
    // working folder.
    if (!models_dir.empty()) item.installed_path = find_installed_file(models_dir, pick.model.repo);
    // Moved only after the scaling and the folder lookup, which still need the plan and the repo
    // name in `pick`.
    item.rec = std::move(pick);
    items.push_back(std::move(item));
  }
  return items;
}

Json catalog_pick_json(const CatalogPick& pick) {
  Json out = Json::object();
  out["model"] = catalog_model_json(pick.model);
  out["quant"] = pick.quant;
  out["bytes"] = pick.bytes;
  out["plan"] = fit_plan_json(pick.plan);
  return out;
}

Json catalog_item_json(const CatalogItem& item) {
  Json out = Json::object();
  out["rec"] = catalog_pick_json(item.rec);
  out["installed_path"] = json_optional(item.installed_path);
  return out;
}

}  // namespace quillark
