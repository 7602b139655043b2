// The chat's folder listing and text-file writer (`tool_list_dir`, `tool_write_file`).
//
// Paths are taken literally, relative to the program's working folder, after trimming white space at
// both ends. The writer replaces a file through a temporary file beside it (after its links, with its
// mode kept), so a failed write leaves the old content whole. Blocking file I/O: callers run these on
// the runtime's pool for blocking work. No shared state; never throw beyond std::bad_alloc.
#pragma once

#include <string>
#include <string_view>

#include "util/result.h"

namespace quillark {

// "{path} 里有 {N} 项：\n{lines}": folders ("[文件夹] name", links not followed) before files
// ("name  (size)"), each group sorted by the bytes of its lines, at most 500 lines and then
// "……还有 {} 项没列出". Failure: "打不开文件夹：{}".
Result<std::string> describe_folder(std::string_view path);

// Writes `content` to `path`, creating missing folders: "已写入 {path}（{characters} 字）".
// Failures: "创建文件夹失败：{}", "写入失败：{}".
Result<std::string> write_text_file(std::string_view path, std::string_view content);

}  // namespace quillark
