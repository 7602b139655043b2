/*
 * Deletes the files of one image quantisation, and drops an adopted path from the settings.
 * Deletion looks up the record, resolves its paths and makes its refusals before it stops the
 * engine or unlinks a file.
 */
#include "imagegen/models/model_removal.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "imagegen/models/comfy_guard.h"
#include "imagegen/models/comfy_index.h"
#include "imagegen/models/image_models.h"
#include "imagegen/models/image_paths.h"
#include "imagegen/models/local_quants.h"
#include "util/text.h"

namespace quillark {
namespace fs = std::filesystem;

Result<void> delete_image_model(const Settings& settings, const std::string& id, const std::string& quant,
                                const ImageEngineControl& engine) {
  const ImageModelDef* model = image_model_def(id);
  if (model == nullptr) return Err(kNoImageModel);
  const std::optional<ImageQuantDef> found = find_image_quant(settings, *model, quant);
  if (!found) return Err(kNoImageQuant);

  const std::optional<fs::path> comfy = comfy_models_dir(settings.comfy_dir);
  const fs::path main = resolve_main_file(settings, model->id, found->file);
  if (lies_in_comfy(main, comfy)) return Err(kInComfyFolder);

  if (engine.running) {
    const std::optional<RunningImageModel> running = engine.running();
    // Compares `found->quant`, not the caller's text: a request for "q4_k_m" must still match an
    // engine running "Q4_K_M".
    if (running && running->id == model->id && running->quant == found->quant && engine.stop) engine.stop();
  }

  if (std::optional<fs::path> high_noise = resolve_high_noise_file(settings, model->id, found->hn_file)) {
    // The result is ignored, so a high-noise file that is already gone does not keep the main file
    // from being deleted.
    if (!lies_in_comfy(*high_noise, comfy)) (void)::unlink(high_noise->c_str());
  }
  // A main file found nowhere resolves to its own-folder path, so its absence is reported here as
  // a failed delete.
  if (::unlink(main.c_str()) != 0) return Err(fmt::format("删除失败：{}", os_error_text(errno)));
  return {};
}

Result<void> forget_imported_model(SettingsStore& store, const DataDirs& dirs, const std::string& path) {
  Result<bool> saved = update_settings(store, dirs, [&](Settings& record) {
    std::erase(record.imported, path);
    record.custom_args.erase(path);
    return true;
  });
  if (!saved) return Err(saved.error());
  return {};
}

}  // namespace quillark
