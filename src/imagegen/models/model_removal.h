// Removing image model files and forgetting adopted chat-model paths.
//
// `delete_image_model` deletes the main file (and the high-noise file) of one quantisation; companion
// parts in models/image/common are kept, several models share them. A file inside the linked ComfyUI
// models folder, as written or with links resolved, is never deleted: that refusal is decided before
// the engine is touched, so a refused removal leaves a running job alone. Otherwise the image engine is
// stopped first when it runs this very model and quantisation. Only single files are unlinked, never a
// folder. It blocks on the file system briefly and on the engine stop; it takes no lock of its own.
//
// `forget_imported_model` drops a path from the settings' `imported` list and `custom_args` through the
// one settings writer, writing the file also when nothing changed.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "settings/settings_dirs.h"
#include "settings/settings_store.h"
#include "util/result.h"

namespace quillark {

inline constexpr const char* kNoImageModel = "找不到这个画图模型";
inline constexpr const char* kNoImageQuant = "找不到这个量化版本";
inline constexpr const char* kInComfyFolder =
    "这个模型文件在 ComfyUI 文件夹里，Quillark 不会删除它。需要的话请到 ComfyUI 的文件夹里手动删除";

// The model and quantisation the image engine runs now.
struct RunningImageModel {
  std::string id;
  std::string quant;
};

// How removal reaches the image engine.
struct ImageEngineControl {
  std::function<std::optional<RunningImageModel>()> running;  // none: the engine does not run
  std::function<void()> stop;
};

// Deletes the files of quantisation `quant` (any ASCII case; "local:" names exactly) of model `id`.
// Errors: kNoImageModel, kNoImageQuant, kInComfyFolder, "删除失败：{system text}".
Result<void> delete_image_model(const Settings& settings, const std::string& id, const std::string& quant,
                                const ImageEngineControl& engine);

// Removes every `imported` entry equal to `path` and the `custom_args` entry of `path`, then writes the
// settings (also when nothing changed); the error is the writer's text.
Result<void> forget_imported_model(SettingsStore& store, const DataDirs& dirs, const std::string& path);

}  // namespace quillark
