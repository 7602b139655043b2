// The works commands: `images_dir_path`, `open_images_dir`, `image_history`, `delete_image` (answered
// at once on the calling thread), `read_image`, `save_upload_image` and `pick_image_files`
// (asynchronous tasks). Every command resolves the works folder and loads the history afresh.
#pragma once

#include <cstdint>
#include <functional>

#include "commands/dialogs.h"
#include "imagegen/works/picture_transfer.h"

namespace quillark {

class CommandRegistry;

struct WorksCommandOptions {
  ReadImageOptions read;
  std::function<std::int64_t()> now_ms = upload_clock_ms;  // names the uploads
};

// The dialog of `pick_image_files`: title "选择图片（可多选）", one filter "图片" of png, jpg, jpeg,
// webp and bmp in any letter case, several files.
OpenFilesRequest image_picker_request();

void attach_works_commands(CommandRegistry& registry, WorksCommandOptions options = {});

}  // namespace quillark
