// The ComfyUI folder link: choosing the folder, unlinking it, and the summary of what it holds.
//
// The link is the setting `comfy_dir`, stored exactly as chosen (the ComfyUI root or its `models`
// folder). A folder is accepted when it, or its `models` folder, has one of the sub-folders
// diffusion_models, unet, checkpoints, text_encoders, vae or loras. The summary counts the main model
// files, the catalog's companion parts and the files in `loras`; every summary drops the cached index
// first, so it reflects the disk as it is now.
//
// Settings change through `update_settings` (one writer at a time, the file written before the record
// changes); the ComfyUI index lock is taken only after that returns. `pick_comfy_dir` shows a dialog
// and every function here scans folders: call them from a task, never from the main thread, except
// `clear_comfy_dir`, which only writes the settings. Safe from any thread; never throw.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "commands/dialogs.h"
#include "settings/settings_dirs.h"
#include "settings/settings_store.h"
#include "util/json.h"
#include "util/result.h"

namespace quillark {

struct ComfySummary {
  std::string dir;  // the setting as stored
  bool ok = false;  // the setting resolves to an existing models folder
  std::uint64_t mains = 0;
  std::uint64_t parts = 0;
  std::uint64_t loras = 0;

  bool operator==(const ComfySummary&) const = default;
};

// {"dir", "ok", "mains", "parts", "loras"} in this order.
Json comfy_summary_to_json(const ComfySummary& summary);

inline constexpr std::string_view kPickComfyDirTitle = "选择 ComfyUI 文件夹（ComfyUI 根目录或它的 models 文件夹）";
inline constexpr std::string_view kNoComfyFolders =
    "这个文件夹里没找到 ComfyUI 的模型文件夹（diffusion_models、unet、checkpoints、text_encoders、vae、loras）。"
    "请选 ComfyUI 的根目录或它的 models 文件夹";

// True when `dir` has a sub-folder (links followed) named diffusion_models, unet, checkpoints,
// text_encoders, vae or loras. Files of these names do not count.
bool has_comfy_model_folders(const std::filesystem::path& dir);

// Drops the cached index, then counts in the models folder of `comfy_dir`: `mains`, the distinct index
// entries that are main files of a model by name or a catalog quantisation's main file; `parts`, the
// distinct catalog part files found under their own or an alternate name; `loras`, the plain files
// (links followed, any name) directly inside `loras`. A setting that resolves to no folder gives
// ok false and zero counts.
ComfySummary summarize_comfy_index(std::string_view comfy_dir);

// The summary of the linked folder of the current settings.
ComfySummary comfy_summary(const SettingsStore& settings);

// Shows the folder dialog. Cancelled: the summary of the current link, nothing changed. A chosen folder
// that neither it nor its `models` folder has a ComfyUI model folder fails with `kNoComfyFolders`.
// Otherwise `comfy_dir` becomes the chosen folder; a failed settings write fails with the write's text
// (the link is then not made). Answers the summary of the new link.
Result<ComfySummary> pick_comfy_dir(SettingsStore& settings, const DataDirs& dirs, Dialogs& dialogs);

// Empties `comfy_dir` (the settings file is written also when nothing was linked), then drops the
// cached index. The error is the write's text; the setting then stays as it was.
Result<void> clear_comfy_dir(SettingsStore& settings, const DataDirs& dirs);

}  // namespace quillark
