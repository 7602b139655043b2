/*
 * Maps model and part names to places on disk and picks between the application's own copy and one
 * in a linked ComfyUI folder. Repository sub-folders are dropped, so a file is known by its base
 * name; main and high-noise files go to the model's folder, parts to the common one. The resolve
 * functions prefer an existing own file, then a ComfyUI hit, and otherwise return the own path
 * although nothing is there, so callers must still check that it exists.
 */
#include "imagegen/models/image_paths.h"

#include <string>
#include <system_error>

#include "imagegen/models/comfy_index.h"

namespace quillark {
namespace fs = std::filesystem;

// The error_code overload does not throw on a file system error; an unreadable path or a dangling
// link counts as absent.
bool exists_following_links(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

std::string_view image_file_base_name(std::string_view file) {
  const std::size_t slash = file.rfind('/');
  // "split_files/vae/ae.safetensors" gives "ae.safetensors"; a name ending in a slash gives an
  // empty view. The result points into the argument's text and must not outlive it.
  return slash == std::string_view::npos ? file : file.substr(slash + 1);
}

fs::path image_model_dir(const fs::path& models_dir, std::string_view id) { return models_dir / "image" / id; }

fs::path image_common_dir(const fs::path& models_dir) { return models_dir / "image" / "common"; }

fs::path model_file_path(const fs::path& models_dir, std::string_view id, std::string_view file) {
  return image_model_dir(models_dir, id) / image_file_base_name(file);
}

std::optional<fs::path> high_noise_file_path(const fs::path& models_dir, std::string_view id,
                                             std::string_view hn_file) {
  if (hn_file.empty()) return std::nullopt;
  return model_file_path(models_dir, id, hn_file);
}

fs::path common_part_path(const fs::path& models_dir, std::string_view file) {
  return image_common_dir(models_dir) / image_file_base_name(file);
}

// Compares whole components, so "/a/models2" is not inside "/a/models" as a text prefix test would
// say. Nothing is normalised: "..", links and letter case are taken as written.
bool path_starts_with(const fs::path& path, const fs::path& folder) {
  auto p = path.begin();
  for (const auto& component : folder) {
    // A trailing separator adds an empty last component; it names no further folder.
    if (component.empty()) continue;
    if (p == path.end() || *p != component) return false;
    ++p;
  }
  return true;
}

namespace {

// The own path when it exists, else the ComfyUI file of the same base name, else the own path.
fs::path own_or_comfy(const Settings& settings, const fs::path& own, std::string_view file) {
  if (exists_following_links(own)) return own;
  if (auto hit = comfy_index_lookup(settings.comfy_dir, {std::string(image_file_base_name(file))})) return *hit;
  return own;
}

}  // namespace

fs::path resolve_main_file(const Settings& settings, std::string_view id, std::string_view file) {
  return own_or_comfy(settings, model_file_path(settings.models_dir, id, file), file);
}

std::optional<fs::path> resolve_high_noise_file(const Settings& settings, std::string_view id,
                                                std::string_view hn_file) {
  const auto own = high_noise_file_path(settings.models_dir, id, hn_file);
  if (!own) return std::nullopt;
  return own_or_comfy(settings, *own, hn_file);
}

fs::path resolve_part_file(const Settings& settings, std::string_view file) {
  const fs::path own = common_part_path(settings.models_dir, file);
  if (exists_following_links(own)) return own;
  // Parts use their own ComfyUI lookup and pass the full repository path, not just the base name.
  if (auto hit = find_part_in_comfy(settings.comfy_dir, file)) return *hit;
  return own;
}

fs::path loras_dir(const Settings& settings) {
  if (const auto comfy = comfy_models_dir(settings.comfy_dir)) {
    std::error_code ec;
    if (fs::is_directory(*comfy / "loras", ec)) return *comfy / "loras";
  }
  const fs::path own = fs::path(settings.models_dir) / "image" / "loras";
  std::error_code ec;
  // A failed creation is ignored and the path returned anyway, so the folder may not exist.
  fs::create_directories(own, ec);
  return own;
}

}  // namespace quillark
