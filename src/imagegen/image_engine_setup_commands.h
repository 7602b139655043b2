// The image engine's setup commands: `image_engine_status` (the installed engine or null).
#pragma once

#include <optional>

#include "settings/settings_dirs.h"

namespace quillark {

class CommandRegistry;

struct ImageEngineSetupOptions {
  std::optional<DataDirs> dirs;  // none: the process's data folder
};

void attach_image_engine_setup_commands(CommandRegistry& registry, const ImageEngineSetupOptions& options);

}  // namespace quillark
