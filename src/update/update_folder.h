// Program update: the private folder that holds downloaded installers.
//
// `<XDG cache>/Quillark/update`, mode 0700, never the shared temporary folder: there another local user
// could plant or swap the file between its download and its start. Before every use the folder is
// checked to be a real folder (not a symbolic link) owned by this user; its mode is put back to 0700.
// Blocking file-system calls; no state; safe from any thread.
#pragma once

#include <filesystem>

#include "util/result.h"

namespace quillark {

// <XDG cache>/Quillark/update; empty when no home is known.
std::filesystem::path default_update_folder();

// Creates `folder` (missing parents too; the folder itself with mode 0700) and checks it. Answers an
// open descriptor of the folder (O_DIRECTORY, close-on-exec) that the caller closes, or the reason it
// cannot be used: "更新文件夹不能用：{folder}：{why}".
Result<int> open_update_folder(const std::filesystem::path& folder);

}  // namespace quillark
