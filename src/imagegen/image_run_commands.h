// The image engine's run commands: `start_image`, `stop_image`, `image_status` and `image_logs`, thin
// adaptors from the application state and the process-wide image engine slots to the imagegen module.
// `stop_image`, `image_status` and `image_logs` run on the main thread and wait for nothing but a lock
// and a bounded stop; `start_image` runs as a task.
#pragma once

#include "imagegen/engine/start_image.h"

namespace quillark {

class CommandRegistry;

using ImageRunCommandOptions = ImageStartOptions;

void attach_image_run_commands(CommandRegistry& registry, const ImageRunCommandOptions& options = {});

}  // namespace quillark
