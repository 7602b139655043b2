// A folder of this user's alone: where files go that another local user must not plant, swap or read
// (downloaded installers, the engines' port claims).
//
// The folder is created when missing and checked before every use: a real folder (not a symbolic link,
// which could lead to a folder someone else can write), owned by this user, its mode put back to 0700.
// Blocking file-system calls; no state; safe from any thread.
#pragma once

#include <filesystem>

#include "util/fd.h"
#include "util/result.h"

namespace quillark {

// Creates `folder` (missing parents too; the folder itself with mode 0700) and checks it as above.
// Answers an open descriptor of the folder (O_DIRECTORY, close-on-exec), or why it cannot be used: the
// system's text, "不是一个真正的文件夹（是链接或文件）" or "不属于当前用户".
Result<UniqueFd> open_private_folder(const std::filesystem::path& folder);

}  // namespace quillark
