/*
 * Keeps the link to a ComfyUI folder and counts what that folder holds. Choosing and clearing both
 * change `comfy_dir` through `update_settings`, and a choice is answered by reading the setting
 * back from the store, so the counts belong to what was stored. A summary takes main files and
 * parts from one shared index held for the whole count, while loras are counted by listing their
 * folder directly.
 */
#include "imagegen/models/comfy_link.h"

#include <algorithm>
#include <set>
#include <system_error>
#include <vector>

#include "imagegen/models/comfy_index.h"
#include "imagegen/models/image_models.h"
#include "imagegen/models/image_paths.h"
#include "imagegen/models/local_quants.h"
#include "imagegen/names/image_names.h"
#include "util/text.h"

namespace quillark {
namespace fs = std::filesystem;

Json comfy_summary_to_json(const ComfySummary& summary) {
  Json out = Json::object();
  out["dir"] = summary.dir;
  out["ok"] = summary.ok;
  out["mains"] = summary.mains;
  out["parts"] = summary.parts;
  out["loras"] = summary.loras;
  return out;
}

bool has_comfy_model_folders(const fs::path& dir) {
  for (std::string_view name : {"diffusion_models", "unet", "checkpoints", "text_encoders", "vae", "loras"}) {
    std::error_code ec;
    if (fs::is_directory(dir / name, ec)) return true;
  }
  return false;
}

namespace {

std::uint64_t count_files(const fs::path& folder) {
  std::uint64_t count = 0;
  std::error_code ec;
  // A missing or unreadable folder counts as 0. If the listing fails midway, the failed increment
  // ends the loop and the count reached so far is returned.
  fs::directory_iterator it(folder, ec);
  if (ec) return 0;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    std::error_code type_error;
    if (it->is_regular_file(type_error)) ++count;  // the listing's type; links followed
  }
  return count;
}

}  // namespace

ComfySummary summarize_comfy_index(std::string_view comfy_dir) {
  reset_comfy_index();
  ComfySummary summary;
  summary.dir = std::string(comfy_dir);
  const auto models = comfy_models_dir(comfy_dir);
  if (!models) return summary;
  // Set before the index is fetched: a setting that resolves to a models folder but yields no
  // index reports ok true with zero counts.
  summary.ok = true;
  // The freshly built index, shared with the slot, serves every lookup of this summary.
  const SharedComfyIndex shared = comfy_index(comfy_dir);
  if (!shared) return summary;
  const ComfyIndex& index = *shared;

  // The main files by name: what `scan_comfy_main_models` gives for some model, with each entry
  // classified once instead of once per model.
  // Index paths are texts of one models folder, so equal files have equal texts.
  std::set<std::string> mains;
  const ComfyMainFolders main_folders(*models);
  for (const auto& [lower_name, path] : index) {
    // The folder test is needed because the index also holds parts; a name alone does not make a
    // file a main file here.
    if (main_folders.holds(path) && image_model_by_file_name(lossy_utf8(image_file_base_name(path))) != nullptr) {
      mains.insert(path);
    }
  }
  // The catalog's main files, wherever they are indexed.
  for (const auto& model : IMAGE_MODELS) {
    for (const auto& quant : model.quants) {
      // This lookup has no folder test, so a file with a catalog name counts wherever it lies. One
      // already found by the loop above has the same path text and the set keeps it once.
      if (auto hit = lookup_in_comfy_index(index, {std::string(image_file_base_name(quant.file))})) {
        mains.insert(hit->native());
      }
    }
  }
  summary.mains = mains.size();

  std::set<std::string> seen_parts;
  for (const auto& model : IMAGE_MODELS) {
    for (const auto& part : model.parts) {
      // Models can share a part. The file is marked as seen before the lookup, so a part listed by
      // three models adds at most 1 and is looked up once even when absent.
      if (!seen_parts.insert(part.file).second) continue;
      if (lookup_in_comfy_index(index, comfy_part_candidates(part.file))) ++summary.parts;
    }
  }
  summary.loras = count_files(*models / "loras");
  return summary;
}

ComfySummary comfy_summary(const SettingsStore& settings) {
  return summarize_comfy_index(settings_snapshot(settings).comfy_dir);
}

Result<ComfySummary> pick_comfy_dir(SettingsStore& settings, const DataDirs& dirs, Dialogs& dialogs) {
  Result<std::optional<ChosenLocation>> chosen = dialogs.pick_folder(std::string(kPickComfyDirTitle));
  if (!chosen) return Err(std::move(chosen.error()));
  // The answer has three layers: the outer result fails when the dialog does, an empty optional is
  // a cancel, and a location without a path is not on the local file system.
  if (!*chosen) return comfy_summary(settings);
  if (!(*chosen)->path) return Err(not_a_local_path(**chosen));

  const fs::path folder = *(*chosen)->path;
  if (!has_comfy_model_folders(folder) && !has_comfy_model_folders(folder / "models")) {
    return Err(std::string(kNoComfyFolders));
  }
  const std::string text = lossy_utf8(folder.string());
  Result<bool> stored = update_settings(settings, dirs, [&](Settings& record) {
    record.comfy_dir = text;
    return true;
  });
  if (!stored) return Err(std::move(stored.error()));
  return comfy_summary(settings);
}

Result<void> clear_comfy_dir(SettingsStore& settings, const DataDirs& dirs) {
  Result<bool> stored = update_settings(settings, dirs, [](Settings& record) {
    record.comfy_dir.clear();
    return true;
  });
  // Runs even when the write failed: dropping the index costs only a rebuild, and the write's
  // error is still returned below.
  reset_comfy_index();
  if (!stored) return Err(std::move(stored.error()));
  return {};
}

}  // namespace quillark
