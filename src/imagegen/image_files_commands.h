// The commands over image model files: `image_catalog`, `download_image_model`, `delete_image_model`,
// `import_image_file`, `adopt_image_model`, `auto_adopt_image_models` and `import_image_parts`.
//
// The adaptor reads the arguments, takes the slots it needs from AppState and calls the area's
// functions (image_catalog.h, image_download.h, model_removal.h, model_placement.h, part_import.h).
// `delete_image_model` is synchronous (the window's thread); the others run as tasks. The state that
// only these commands share (the destinations downloads are writing, the lock that keeps
// `auto_adopt_image_models` to one call at a time) lives with the attached handlers.
#pragma once

#include "imagegen/models/image_download.h"
#include "imagegen/models/model_removal.h"

namespace quillark {

class CommandRegistry;

struct ImageFilesOptions {
  ImageDownloadOptions download;
  // How a removal sees and stops the image engine; unset: the process's engine.
  ImageEngineControl engine;
};

void attach_image_files_commands(CommandRegistry& registry, ImageFilesOptions options);

}  // namespace quillark
