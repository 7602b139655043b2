/*
 * Turns GGUF files on disk into `LocalModel` records for display. A header is read first, then
 * matched to a catalog model, and `local_fit_input` merges both into the one `FitInput` that the
 * context search and the final plan share. Header values win over catalog values, which win over
 * the constants. `inspect_local_model` leaves the planner's speed estimate as it is; only the
 * listing path through `inspect_listed_file` corrects it with measured speed.
 */
#include "catalog/local_models.h"

#include <algorithm>

#include "catalog/recommend.h"
#include "gguf/model_files.h"
#include "hardware/speed.h"
#include "util/text.h"

namespace quillark {

namespace {

namespace fs = std::filesystem;

// Last resort for a shape that neither the header nor, for the layer count, the catalog supplies.
constexpr std::uint32_t kDefaultLayers = 40;
constexpr std::uint32_t kDefaultKvHeads = 8;
constexpr std::uint32_t kDefaultHeadDim = 128;
constexpr std::uint32_t kBaseCtx = 4096;

// Reduces a plan to its tier number, so two contexts can be compared with `>=`. Speed differences
// inside one tier are not seen.
int plan_rank(const HardwareInfo& hw, const FitInput& input, std::uint32_t ctx) {
  return tier_rank(plan_model_fit(hw, input, ctx).tier);
}

}  // namespace

Json local_model_json(const LocalModel& model) {
  Json out = Json::object();
  out["path"] = model.path;
  out["name"] = model.name;
  out["info"] = gguf_info_json(model.info);
  out["plan"] = fit_plan_json(model.plan);
  out["best_ctx"] = model.best_ctx;
  out["mmproj"] = json_optional(model.mmproj);
  out["imported"] = model.imported;
  return out;
}

FitInput local_fit_input(const GgufInfo& info, const std::optional<CatalogModel>& catalog_model) {
  FitInput in;
  in.size_bytes = info.total_bytes;
  // 0.0 marks a parameter count as unknown, because the header supplies none here.
  in.total_params = catalog_model ? catalog_model->params_b : 0.0;
  in.active_params = catalog_model ? catalog_model->active_b : 0.0;
  in.layers = info.block_count != 0 ? info.block_count : catalog_model ? catalog_model->layers : kDefaultLayers;
  if (info.block_count != 0 && info.full_attention_interval >= 2) {
    // Rounds up, since a partial last group still counts as one layer: 62 blocks at interval 6
    // give (62 + 5) / 6 = 11. An interval of 0 or 1 singles out no layers and goes to the else
    // branch.
    in.kv_layers = (info.block_count + info.full_attention_interval - 1) / info.full_attention_interval;
  } else {
    in.kv_layers = catalog_model ? catalog_model->kv_layers : 0;
  }
  // Without a KV head count the full head count is used, as if no heads shared keys and values.
  // That makes the cache estimate larger rather than smaller.
  in.kv_heads = info.head_count_kv != 0 ? info.head_count_kv : info.head_count != 0 ? info.head_count : kDefaultKvHeads;
  if (info.key_length != 0) {
    in.head_dim = info.key_length;
  } else if (info.head_count != 0) {
    // The test above keeps this from dividing by zero. An embedding of 4096 over 32 heads gives
    // 128.
    in.head_dim = info.embedding_length / info.head_count;
  } else {
    in.head_dim = kDefaultHeadDim;
  }
  in.experts = info.expert_count;
  in.experts_used = info.expert_used_count;
  return in;
}

std::uint32_t best_context(const HardwareInfo& hw, const FitInput& input, std::uint32_t trained_ctx) {
  const int base = plan_rank(hw, input, kBaseCtx);
  std::uint32_t first = 0;
  // A trained context of 0 means unknown and puts no limit on the search. Other values round down
  // to a step, so 20000 starts at 16384.
  if (trained_ctx == 0 || trained_ctx >= 32768) {
    first = 32768;
  } else if (trained_ctx >= 16384) {
    first = 16384;
  } else if (trained_ctx >= 8192) {
    first = 8192;
  } else {
    return kBaseCtx;
  }
  // Halving visits 32768, 16384 and 8192 and stops before 4096, which is the base itself. If 4096
  // plans "ok", 32768 "slow" and 16384 "ok", the result is 16384.
  for (std::uint32_t ctx = first; ctx > kBaseCtx; ctx /= 2) {
    if (plan_rank(hw, input, ctx) >= base) return ctx;
  }
  return kBaseCtx;
}

std::string local_display_name(const fs::path& path, const GgufInfo& info,
                               const std::optional<CatalogModel>& catalog_model) {
  if (catalog_model) return catalog_model->name;

  const fs::path folder = path.parent_path();
  if (folder.has_filename()) {
    const std::string folder_name = lossy_utf8(folder.filename().native());
    const std::size_t separator = folder_name.find("__");
    if (separator != std::string::npos) {
      // The split is at the first "__", so any later one stays in the name. A name that is empty
      // after stripping falls through to the file name.
      std::string repo_name = strip_gguf_suffix(std::string_view(folder_name).substr(separator + 2));
      if (!repo_name.empty()) return repo_name;
    }
  }

  const std::string stem = lossy_utf8(path.stem().native());
  std::string base = model_base_name(stem);
  // A base name without a digit is taken as too generic to show. Comparing with '0' and '9'
  // directly also works for the negative `char` values that UTF-8 bytes can have.
  if (std::any_of(base.begin(), base.end(), [](char c) { return c >= '0' && c <= '9'; })) return base;
  if (!info.name.empty()) return info.name;
  return stem;
}

Result<LocalModel> inspect_local_model(const HardwareInfo& hw, const fs::path& path, bool imported,
                                       const std::vector<CatalogModel>& catalog) {
  Result<GgufInfo> info = read_gguf_info(path);
  if (!info) return Err(info.error());
  const std::optional<CatalogModel> catalog_model = catalog_model_for_file(catalog, path);
  const FitInput input = local_fit_input(*info, catalog_model);

  LocalModel model;
  // The context must be settled before the next line, so that `plan` describes the same context
  // that `best_ctx` reports.
  model.best_ctx = best_context(hw, input, info->context_length);
  model.plan = plan_model_fit(hw, input, model.best_ctx);
  model.path = lossy_utf8(path.native());
  model.name = local_display_name(path, *info, catalog_model);
  model.mmproj = find_mmproj_for_model(path, info->embedding_length);
  model.imported = imported;
  // Moved last because the lines above still read the header through `info`.
  model.info = std::move(*info);
  return model;
}

std::optional<LocalModel> inspect_listed_file(const HardwareInfo& hw, const fs::path& path, bool imported,
                                              const std::vector<CatalogModel>& catalog) {
  Result<LocalModel> model = inspect_local_model(hw, path, imported, catalog);
  // An unreadable file is dropped without its error text, so one bad file does not end the
  // listing.
  if (!model) return std::nullopt;
  // The factor is looked up by the record's lossy UTF-8 path, not by the native path.
  apply_speed_factor(model->plan, speed_factor(model->path));
  return std::move(*model);
}

std::vector<LocalModel> list_local_task(const HardwareInfo& hw, const Settings& settings,
                                        const std::vector<CatalogModel>& catalog) {
  std::vector<LocalModel> models;
  for (const ModelListing& entry : scan_models_folder(settings.models_dir, settings.imported)) {
    if (std::optional<LocalModel> model = inspect_listed_file(hw, entry.path, entry.imported, catalog)) {
      models.push_back(std::move(*model));
    }
  }
  return models;
}

}  // namespace quillark
