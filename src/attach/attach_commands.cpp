/*
 * Both commands end in one loading loop and differ only in where the paths come from: the call's
 * arguments or the file dialog.
 */
#include "attach/attach_commands.h"

#include "attach/attachment.h"
#include "commands/dispatch.h"

namespace quillark {
namespace {

// A file that fails to load still gives a record, with its `error` set, so the answer holds one
// entry per path, repeated paths included.
Json load_all(const std::vector<std::string>& paths) {
  Json out = Json::array();
  for (const std::string& path : paths) out.push_back(attachment_json(load_attachment(path)));
  return out;
}

}  // namespace

OpenFilesRequest attachment_picker_request() {
  FileFilter filter{"图片和文档", {}};
  // Loading lower-cases the extension, so PHOTO.PNG is read as png.
  for (const std::string& ext : attachment_extensions()) filter.patterns.push_back(any_case_pattern(ext));
  return OpenFilesRequest{"选择图片或文档", {std::move(filter)}, true};
}

void attach_attach_commands(CommandRegistry& registry) {
  // Both run as tasks of the runtime already (asynchronous commands), where blocking is allowed.
  registry.attach("load_attachments", [](CommandContext& call) -> Result<Json> {
    return load_all(call.args.get<std::vector<std::string>>("paths"));
  });
  registry.attach("pick_attachments", [](CommandContext& call) -> Result<Json> {
    Result<std::vector<ChosenLocation>> chosen = call.dialogs().open_files(attachment_picker_request());
    if (!chosen) return Err(chosen.error());
    std::vector<std::string> paths;
    for (const ChosenLocation& location : *chosen) {
      if (location.path) paths.push_back(*location.path);  // remote entries have no local path
    }
    // Skipped remote entries leave no record, so the answer can be shorter than the selection,
    // even empty.
    return load_all(paths);
  });
}

}  // namespace quillark
