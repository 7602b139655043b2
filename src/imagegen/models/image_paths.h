// Where the files of image and video models live: the model's own folder models/image/<id>, the
// shared folder models/image/common for companion parts, the LoRA folder, and the linked ComfyUI
// folder (comfy_index.h) where the own folders do not hold a file.
//
// Catalog file names may carry "/" sub-paths inside their repository; on disk only the base name (the
// text after the last "/") is used. The `resolve_` functions always give a path (the own-folder path
// when the file is nowhere); the caller tests whether it exists. They read the disk and the ComfyUI
// index but never write, except `loras_dir`, which creates the program's own LoRA folder. Safe from
// any thread; never throw.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "settings/settings.h"

namespace quillark {

// The text after the last "/" of a catalog file name (the whole text when it has none).
std::string_view image_file_base_name(std::string_view file);

// <models_dir>/image/<id>/<base name of file>.
std::filesystem::path model_file_path(const std::filesystem::path& models_dir, std::string_view id,
                                      std::string_view file);

// None for an empty `hn_file`, else <models_dir>/image/<id>/<base name>.
std::optional<std::filesystem::path> high_noise_file_path(const std::filesystem::path& models_dir, std::string_view id,
                                                          std::string_view hn_file);

// <models_dir>/image/common/<base name of file>.
std::filesystem::path common_part_path(const std::filesystem::path& models_dir, std::string_view file);

// <models_dir>/image/<id>, the model's own folder.
std::filesystem::path image_model_dir(const std::filesystem::path& models_dir, std::string_view id);

// <models_dir>/image/common, the shared folder of companion parts.
std::filesystem::path image_common_dir(const std::filesystem::path& models_dir);

// True when something is at `path`, links followed; false when the disk cannot be read.
bool exists_following_links(const std::filesystem::path& path);

// True when `path` begins with every component of `folder` (compared component by component, no
// link resolution); a path equals its own prefix.
bool path_starts_with(const std::filesystem::path& path, const std::filesystem::path& folder);

// The main file: the own path when it exists (links followed), else the ComfyUI file of its base name,
// else the own path.
std::filesystem::path resolve_main_file(const Settings& settings, std::string_view id, std::string_view file);

// As `resolve_main_file` for the high-noise file; none for an empty `hn_file`.
std::optional<std::filesystem::path> resolve_high_noise_file(const Settings& settings, std::string_view id,
                                                             std::string_view hn_file);

// A companion part: the `common` path when it exists, else `find_part_in_comfy`, else the `common` path.
std::filesystem::path resolve_part_file(const Settings& settings, std::string_view file);

// The LoRA folder: the `loras` folder of the linked ComfyUI models folder when it is a folder (links
// followed); else <models_dir>/image/loras, created with its parents (a failure to create is ignored:
// the path is given all the same).
std::filesystem::path loras_dir(const Settings& settings);

}  // namespace quillark
