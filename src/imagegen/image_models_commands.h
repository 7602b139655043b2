// The commands of the ComfyUI link and the LoRA folder: `comfy_summary`, `pick_comfy_dir` and
// `import_lora` (asynchronous: they scan, show dialogs and copy), `clear_comfy_dir`, `list_loras` and
// `lora_dir_path` (synchronous).
#pragma once

#include <optional>

#include "settings/settings_dirs.h"

namespace quillark {

class CommandRegistry;

struct ImageModelsCommandOptions {
  std::optional<DataDirs> dirs;  // where the settings file is written; none: the process's folders
};

void attach_image_models_commands(CommandRegistry& registry, const ImageModelsCommandOptions& options = {});

}  // namespace quillark
