// The agent page's folder commands: copy a file to a path the page chose, and let the user pick the
// agent's working folder. Neither keeps state. Both block (file I/O, a dialog): callers run them on
// the runtime's pool for blocking work. Never throw beyond std::bad_alloc.
#pragma once

#include <optional>
#include <string>

#include "commands/dialogs.h"
#include "util/result.h"

namespace quillark {

inline constexpr const char* kWorkspaceDialogTitle = "选择 Agent 的工作文件夹";

// Copies `src` to `dst` (both literal), creating `dst`'s missing folders and replacing a file there;
// answers `dst`. Failures: "创建文件夹失败：{}", "复制失败：{}".
Result<std::string> copy_into_workspace(const std::string& src, const std::string& dst);

// The folder the user picked (as valid UTF-8), or nothing when the dialog was cancelled or the choice
// has no local path. The error is the dialog service's.
Result<std::optional<std::string>> choose_workspace_folder(Dialogs& dialogs);

}  // namespace quillark
