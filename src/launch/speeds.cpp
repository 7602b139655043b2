/*
 * Feeds reported generation speeds back into the settings and shapes memory figures for display. A
 * report goes through `record_tps`: quick rejection, hardware query, planner estimate, then one
 * settings update in which `update_tps_records` blends and trims the map and the speed table is
 * set from the result. The update order lives only in process memory, so after a restart each
 * stored entry counts as not yet updated until its path is reported again.
 */
#include "launch/speeds.h"

#include <algorithm>
#include <cmath>

#include "catalog/local_models.h"
#include "hardware/fit.h"
#include "launch/launcher.h"
#include "server/tps_table.h"

namespace quillark {
namespace {

// Paths in the order `record_tps` updated them in this run, oldest first. Reached only inside a
// settings update, which runs one at a time.
std::vector<std::string>& recent_tps_updates() {
  static std::vector<std::string> recent;
  return recent;
}

}  // namespace

std::optional<double> estimate_model_tps(const HardwareInfo& hw, const std::string& path,
                                         std::optional<std::uint32_t> ctx, bool imported,
                                         const std::vector<CatalogModel>& catalog) {
  Result<LocalModel> model = inspect_local_model(hw, path, imported, catalog);
  if (!model) return std::nullopt;
  const FitInput input = local_fit_input(model->info, catalog_model_for_file(catalog, path));
  const double tps = plan_model_fit(hw, input, ctx.value_or(model->best_ctx)).est_tps;
  // Written as a negated test so that NaN is refused too; `tps <= 0.0` would let it through.
  if (!(tps > 0.0)) return std::nullopt;
  return tps;
}

void update_tps_records(std::map<std::string, TpsRecord>& records, std::vector<std::string>& recent,
                        const std::string& path, double tps, double estimate) {
  const auto old = records.find(path);
  // A stored 10 and a reported 20 give 10 × 0.6 + 20 × 0.4 = 14. An old value of zero or less is
  // replaced outright, so it cannot drag the first real measurement down.
  const double measured =
      old != records.end() && old->second.measured > 0 ? old->second.measured * 0.6 + tps * 0.4 : tps;
  records[path] = TpsRecord{measured, estimate};
  // Removing the path before appending it keeps it in the list once, at the place of its latest
  // update.
  std::erase(recent, path);
  recent.push_back(path);
  if (records.size() <= kTpsRecordLimit) return;
  // Oldest first: an entry this run never updated, else the least recently updated one.
  auto victim = std::find_if(records.begin(), records.end(), [&](const auto& entry) {
    return entry.first != path && std::find(recent.begin(), recent.end(), entry.first) == recent.end();
  });
  // Reached with no victim only when the other entries were all updated in this run; then list
  // order decides. A listed path without an entry in `records` is passed over.
  if (victim == records.end()) {
    for (const std::string& candidate : recent) {
      if (candidate == path) continue;
      victim = records.find(candidate);
      if (victim != records.end()) break;
    }
  }
  if (victim == records.end()) return;
  // Must come before the map erase: `victim->first` lives in the node that erase destroys.
  std::erase(recent, victim->first);
  records.erase(victim);
}

Result<Json> record_tps(SettingsStore& settings, const std::function<Result<HardwareInfo>()>& hardware,
                        const std::string& path, double tps, std::optional<std::uint32_t> ctx,
                        const std::vector<CatalogModel>& catalog, const DataDirs& dirs) {
  if (!std::isfinite(tps) || tps <= 0.3 || path.empty()) return Json(nullptr);
  Result<HardwareInfo> hw = hardware();
  if (!hw) return Err(hw.error());
  const bool imported = settings.read(
      [&](const Settings& s) { return std::find(s.imported.begin(), s.imported.end(), path) != s.imported.end(); });
  const std::optional<double> estimate = estimate_model_tps(*hw, path, ctx, imported, catalog);
  // Without an estimate nothing is stored, yet the command still succeeds with null.
  if (!estimate) return Json(nullptr);
  Result<bool> saved = update_settings(settings, dirs, [&](Settings& s) {
    update_tps_records(s.tps_records, recent_tps_updates(), path, tps, *estimate);
    // Set after the trimming, so the table is given the map without the dropped entry.
    tps_table().set(s.tps_records);
    return true;
  });
  if (!saved) return Err(saved.error());
  return Json(nullptr);
}

Result<Json> restore_vision(SettingsStore& settings, const std::string& path, const DataDirs& dirs) {
  Result<bool> saved = update_settings(settings, dirs, [&](Settings& s) {
    // Looked up with `find` because `[]` would add an entry for a path that has no level. A stored
    // 5 becomes 3; a 2 stays.
    const auto level = s.safe_levels.find(path);
    if (level != s.safe_levels.end() && level->second > 3) level->second = 3;
    return true;  // written in every case
  });
  if (!saved) return Err(saved.error());
  return Json(nullptr);
}

Json live_stats_json(const HardwareInfo& hw, const MemorySample& sample) {
  Json out = Json::object();
  // An index outside the GPU list is treated like no primary GPU: the used figure is null and the
  // total 0.
  const bool primary = hw.primary_gpu && *hw.primary_gpu < hw.gpus.size();
  const GpuInfo* gpu = primary ? &hw.gpus[*hw.primary_gpu] : nullptr;
  out["vram_used"] =
      gpu != nullptr && gpu->vendor == "nvidia" && sample.vram_used ? Json(*sample.vram_used) : Json(nullptr);
  out["vram_total"] = gpu != nullptr ? gpu->vram_bytes : 0;
  // The comparison keeps the difference from going below zero when a sample reports more available
  // than total memory.
  out["ram_used"] = sample.ram_total > sample.ram_available ? sample.ram_total - sample.ram_available : 0;
  out["ram_total"] = sample.ram_total;
  return out;
}

}  // namespace quillark
