/*
 * Finds weight files on disk that the catalog does not list, wraps each as a quantisation record
 * and looks such records up by name. A scan first gathers the catalog's file names as an exclusion
 * set, then walks the model's own folder, then adds ComfyUI entries whose names are still free, so
 * the own folder wins a clash. Lookup tries the catalog table first and starts a scan only for a
 * prefixed name. A disk failure leaves a file out or gives it size 0; the caller gets no error.
 */
#include "imagegen/models/local_quants.h"

#include <algorithm>
#include <set>
#include <system_error>
#include <tuple>

#include "imagegen/models/comfy_index.h"
#include "imagegen/models/image_models.h"
#include "imagegen/models/image_paths.h"
#include "imagegen/names/image_names.h"
#include "util/text.h"
#include "util/unicode_case.h"

namespace quillark {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLocalPrefix = "local:";

// The lower-cased base names of the catalog's main and high-noise files of `def`.
std::set<std::string> catalog_file_names(const ImageModelDef& def) {
  // The set holds folded text, so a name must go through `unicode_lower` before it is looked up
  // here.
  std::set<std::string> names;
  for (const auto& quant : def.quants) {
    names.insert(unicode_lower(image_file_base_name(quant.file)));
    // The second file of a two-file model is excluded too, or it would be offered as a model of
    // its own.
    if (!quant.hn_file.empty()) names.insert(unicode_lower(image_file_base_name(quant.hn_file)));
  }
  return names;
}

ImageQuantDef local_quant(std::string file_name, std::uint64_t bytes) {
  ImageQuantDef quant;
  // Built before `file_name` is moved from on the next line. "a.gguf" gives quant "local:a.gguf"
  // and file "a.gguf".
  quant.quant = std::string(kLocalPrefix) + file_name;
  quant.file = std::move(file_name);
  quant.bytes = bytes;
  return quant;
}

// Plain files of the model's own folder that may be offered.
void add_own_folder_files(const Settings& settings, const ImageModelDef& def, const std::set<std::string>& catalog,
                          std::vector<ImageQuantDef>& out) {
  std::error_code ec;
  fs::directory_iterator it(image_model_dir(settings.models_dir, def.id), ec);
  // A folder that does not exist ends here as well, so such a model adds nothing.
  if (ec) return;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return;
    std::error_code type_error;
    // `is_regular_file` follows links, so a link to a plain file passes the first test and needs
    // the second one to be left out.
    if (!it->is_regular_file(type_error) || it->is_symlink(type_error)) continue;
    const std::string name = lossy_utf8(it->path().filename().string());
    const std::string lower = unicode_lower(name);
    if (!lower.ends_with(".gguf") && !lower.ends_with(".safetensors")) continue;
    if (catalog.contains(lower)) continue;
    if (family_mismatch(def.id, name)) continue;
    std::error_code size_error;
    const std::uint64_t size = it->file_size(size_error);
    if (size_error) continue;
    out.push_back(local_quant(name, size));
  }
}

// The index entries inside a main-model folder of `models_folder` whose names classify as model `id`.
std::vector<ComfyModelFile> comfy_main_models_in(const ComfyIndex& index, const fs::path& models_folder,
                                                 std::string_view id) {
  std::vector<ComfyModelFile> out;
  const ComfyMainFolders main_folders(models_folder);
  for (const auto& [lower_name, text] : index) {
    // The text comparison comes first, so names are classified and sizes read only for entries
    // inside the main folders.
    if (!main_folders.holds(text)) continue;
    std::string name = lossy_utf8(image_file_base_name(text));
    const ImageModelDef* owner = image_model_by_file_name(name);
    if (owner == nullptr || owner->id != id) continue;
    const fs::path path(text);
    std::error_code ec;
    std::uint64_t size = fs::file_size(path, ec);  // links followed
    // The entry stays in the list, unlike in the own-folder walk, which drops a file it cannot
    // measure.
    if (ec) size = 0;
    out.push_back({std::move(name), path, size});
  }
  // Comparing all three fields makes the result independent of the order in which the index yields
  // its entries.
  std::sort(out.begin(), out.end(), [](const ComfyModelFile& a, const ComfyModelFile& b) {
    return std::tie(a.name, a.path, a.size) < std::tie(b.name, b.path, b.size);
  });
  return out;
}

}  // namespace

ComfyMainFolders::ComfyMainFolders(const fs::path& models_folder) {
  // Without the trailing "/", the prefix for "unet" would also accept a sibling folder such as
  // "unet_old".
  for (std::string_view name : COMFY_MAIN_FOLDERS) prefixes_.push_back((models_folder / name).native() + '/');
}

bool ComfyMainFolders::holds(std::string_view index_path) const {
  return std::any_of(prefixes_.begin(), prefixes_.end(),
                     [&](const std::string& prefix) { return index_path.starts_with(prefix); });
}

std::optional<ImageQuantDef> find_image_quant(const Settings& settings, const ImageModelDef& def,
                                              std::string_view name) {
  const std::string lower = ascii_lower(name);
  for (const auto& quant : def.quants) {
    if (ascii_lower(quant.quant) == lower) return quant;
  }
  if (!name.starts_with(kLocalPrefix)) return std::nullopt;
  const std::string_view file = name.substr(kLocalPrefix.size());
  // A local name costs a full scan, and the match is by exact bytes: "local:A.gguf" does not find
  // "a.gguf".
  for (auto& local : scan_local_image_models(settings, def)) {
    if (local.file == file) return std::move(local);
  }
  return std::nullopt;
}

std::vector<ImageQuantDef> scan_local_image_models(const Settings& settings, const ImageModelDef& def) {
  const std::set<std::string> catalog = catalog_file_names(def);
  std::vector<ImageQuantDef> out;
  add_own_folder_files(settings, def, catalog, out);
  for (auto& comfy : scan_comfy_main_models(settings.comfy_dir, def.id)) {
    if (catalog.contains(unicode_lower(comfy.name))) continue;
    const std::string folded = ascii_lower(comfy.name);
    // `out` also holds the ComfyUI entries accepted earlier in this loop, so of two ComfyUI names
    // that differ only in ASCII case the first one stays.
    const bool taken =
        std::any_of(out.begin(), out.end(), [&](const ImageQuantDef& q) { return ascii_lower(q.file) == folded; });
    if (taken) continue;
    out.push_back(local_quant(std::move(comfy.name), comfy.size));
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const ImageQuantDef& a, const ImageQuantDef& b) { return a.quant < b.quant; });
  return out;
}

std::vector<ComfyModelFile> scan_comfy_main_models(std::string_view comfy_dir, std::string_view id) {
  const auto models = comfy_models_dir(comfy_dir);
  if (!models) return {};
  const auto index = comfy_index(comfy_dir);
  if (!index) return {};
  return comfy_main_models_in(*index, *models, id);
}

}  // namespace quillark
