/*
 * Connects command names to the functions on works, the history and the file dialog. Each handler
 * takes its arguments from the call, runs the function, and turns the outcome into JSON or passes
 * the error text on. Handlers that need the works folder resolve it anew in each call, and the
 * options they use are copied into them, so the options object need not live on after attaching.
 */
#include "imagegen/works_commands.h"

#include <string>
#include <utility>
#include <vector>

#include "commands/dispatch.h"
#include "imagegen/works/works_folder.h"
#include "imagegen/works/works_history.h"
#include "platform/opener.h"

namespace quillark {

OpenFilesRequest image_picker_request() {
  FileFilter filter{"图片", {}};
  for (const char* extension : {"png", "jpg", "jpeg", "webp", "bmp"})
    filter.patterns.push_back(any_case_pattern(extension));
  return OpenFilesRequest{"选择图片（可多选）", {std::move(filter)}, true};
}

void attach_works_commands(CommandRegistry& registry, WorksCommandOptions options) {
  registry.attach("images_dir_path", [](CommandContext&) -> Result<Json> { return resolve_images_dir().string(); });
  registry.attach("open_images_dir", [](CommandContext&) -> Result<Json> {
    Result<void> opened = open_path(resolve_images_dir().string());
    if (!opened) return Err(opened.error());
    // null is the reply of a command that succeeded and has nothing to tell.
    return Json(nullptr);
  });
  registry.attach("image_history",
                  [](CommandContext&) -> Result<Json> { return image_records_to_json(load_image_history()); });
  registry.attach("delete_image", [](CommandContext& call) -> Result<Json> {
    // delete_image reports nothing back, so the reply is null whether or not a record or a file
    // was removed.
    delete_image(image_history_file(), call.args.get<std::string>("path"), resolve_images_dir());
    return Json(nullptr);
  });
  // The asynchronous ones run as tasks of the runtime already, where blocking is allowed.
  registry.attach("read_image", [read = options.read](CommandContext& call) -> Result<Json> {
    Result<std::string> url = read_image(call.args.get<std::string>("path"), read);
    if (!url) return Err(url.error());
    return Json(std::move(*url));
  });
  registry.attach("save_upload_image", [now_ms = options.now_ms](CommandContext& call) -> Result<Json> {
    // The folder is passed as a function and is resolved only after the data has been decoded, so
    // damaged data causes no folder creation and no probe.
    Result<std::string> path = write_upload_image(call.args.get<std::string>("data"),
                                                  UploadOptions{[] { return resolve_images_dir(); }, now_ms});
    if (!path) return Err(path.error());
    return Json(std::move(*path));
  });
  registry.attach("pick_image_files", [](CommandContext& call) -> Result<Json> {
    Result<std::vector<ChosenLocation>> chosen = call.dialogs().open_files(image_picker_request());
    if (!chosen) return Err(chosen.error());
    Json paths = Json::array();
    for (const ChosenLocation& location : *chosen) {
      if (location.path) paths.push_back(*location.path);  // an entry without a local path is left out
    }
    return paths;
  });
}

}  // namespace quillark
