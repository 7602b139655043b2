/*
 * Matches each chosen file by name against one model's companion parts and high-noise files, then
 * links or copies it to the path the catalog gives. Unmatched names are collected and become an
 * error only when no file at all was taken; other failures end the loop at once.
 */
#include "imagegen/models/part_import.h"

#include <fmt/format.h>

#include <optional>
#include <system_error>

#include "gguf/gguf.h"
#include "gguf/model_files.h"
#include "imagegen/models/image_models.h"
#include "imagegen/models/image_paths.h"
#include "imagegen/models/model_removal.h"
#include "platform/file_place.h"
#include "util/text.h"

namespace quillark {
namespace fs = std::filesystem;

namespace {

// Where a chosen file of this name goes, or none when the model needs no file of that name.
std::optional<fs::path> destination_for(const Settings& settings, const ImageModelDef& model, const std::string& name) {
  const std::string wanted = ascii_lower(name);
  for (const ImagePartDef& part : model.parts) {
    // The path is built from the catalog's name, not the chosen one: for a part listed as
    // "sub/vae.gguf", a chosen "VAE.GGUF" is stored as "vae.gguf".
    if (ascii_lower(image_file_base_name(part.file)) == wanted) return common_part_path(settings.models_dir, part.file);
  }
  for (const ImageQuantDef& quant : model.quants) {
    if (quant.hn_file.empty()) continue;
    if (ascii_lower(image_file_base_name(quant.hn_file)) == wanted) {
      return high_noise_file_path(settings.models_dir, model.id, quant.hn_file);
    }
  }
  return std::nullopt;
}

}  // namespace

Result<std::vector<std::string>> copy_image_parts(const Settings& settings, const std::string& id,
                                                  const std::vector<fs::path>& paths) {
  const ImageModelDef* model = image_model_def(id);
  if (model == nullptr) return Err(kNoImageModel);
  std::vector<std::string> imported;
  std::vector<std::string> unknown;
  for (const fs::path& path : paths) {
    const std::string name = lossy_utf8(path.filename().native());
    const std::optional<fs::path> destination = destination_for(settings, *model, name);
    // An unmatched name is set aside before the file's content is looked at, so an unrelated file
    // in the selection does not stop the others.
    if (!destination) {
      unknown.push_back(name);
      continue;
    }
    if (std::optional<std::string> problem = explain_non_gguf(path)) {
      return Err(fmt::format("{}：{}", name, *problem));
    }
    std::error_code ec;
    fs::create_directories(destination->parent_path(), ec);
    if (ec) return Err(fmt::format("创建文件夹失败：{}", os_error_text(ec.value())));
    // A file chosen from its own destination is not replaced by itself, but it still counts as
    // imported.
    if (!paths_equal(path.string(), destination->string())) {
      const PlaceResult placed = place_file_copy(path, *destination, {.replace = true, .allow_link = true});
      if (!placed.ok) return Err(fmt::format("复制失败：{}", placed.error.message));
    }
    imported.push_back(name);
  }
  // With two matching files and one unknown, the call succeeds and returns the two names; the
  // unknown one is simply absent. An empty selection gives an empty list, not an error.
  if (imported.empty() && !unknown.empty()) {
    std::vector<std::string> expected;
    for (const ImagePartDef& part : model->parts) expected.emplace_back(image_file_base_name(part.file));
    return Err(fmt::format("这些文件不是 {} 需要的组件：{}。需要的文件名是：{}（可以点「补齐缺少的组件」自动下载）",
                           model->name, join_texts(unknown, "、"), join_texts(expected, "、")));
  }
  return imported;
}

}  // namespace quillark
