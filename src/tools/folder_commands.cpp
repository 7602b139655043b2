/*
 * Copies a single file to a given path, creating the folders above it, and asks the user for a
 * workspace folder through a dialog.
 */
#include "tools/folder_commands.h"

#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "tools/workspace_paths.h"
#include "util/text.h"

namespace quillark {

Result<std::string> copy_into_workspace(const std::string& src, const std::string& dst) {
  for (const std::string& path : {src, dst}) {
    if (std::optional<std::string> refused = nul_path_refusal(path)) return Err(*refused);
  }
  const std::filesystem::path parent = std::filesystem::path(dst).parent_path();
  std::error_code ec;
  // A bare file name has an empty parent, for which there is nothing to create.
  if (!parent.empty()) {
    std::filesystem::create_directories(parent, ec);
    if (ec) return Err(fmt::format("创建文件夹失败：{}", os_error_text(ec.value())));
  }
  std::filesystem::copy_file(src, dst, std::filesystem::copy_options::overwrite_existing, ec);
  if (ec) return Err(fmt::format("复制失败：{}", os_error_text(ec.value())));
  return dst;
}

Result<std::optional<std::string>> choose_workspace_folder(Dialogs& dialogs) {
  auto chosen = dialogs.pick_folder(kWorkspaceDialogTitle);
  if (!chosen) return Err(std::move(chosen.error()));
  // No choice, or a choice without a path, is a success with an empty result; a failure means that
  // the dialog itself failed.
  if (!*chosen || !(*chosen)->path) return std::optional<std::string>();
  return std::optional<std::string>(lossy_utf8(*(*chosen)->path));
}

}  // namespace quillark
