// Start with the desktop session: the XDG autostart entry "Quillark.desktop".
//
// The entry lives in <XDG config home>/autostart and starts the running executable, quoted, with
// " --autostart" (the switch that starts the window minimised). Its presence is the truth that
// `get_autostart` reports; the setting `autostart` only records the last change that succeeded.
// Blocks on small file operations; never throws; no state of its own. The entry is written whole
// through a temporary file, so a reader never sees half an entry.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "util/result.h"

namespace quillark {

struct AutostartOptions {
  // The folder that holds the entry; empty means <XDG config home>/autostart.
  std::filesystem::path autostart_dir;
  // The program the entry starts; unset means the running executable.
  std::function<Result<std::filesystem::path>()> executable;
};

// The entry's file name.
inline constexpr const char* kAutostartFileName = "Quillark.desktop";

// The full text of the entry that starts `executable` with --autostart.
std::string autostart_entry_text(const std::string& executable);

// True when the entry exists as a file; any failure to look counts as false.
bool autostart_entry_exists(const AutostartOptions& options = {});

// Writes the entry (on) or removes it (off; nothing to do when there is none). Errors:
// "找不到程序路径：{}" when the executable's path is unknown (checked first, for both values of `on`),
// "修改开机启动失败：{}" with the system's text when the entry cannot be written or removed.
Result<void> set_autostart_entry(bool on, const AutostartOptions& options = {});

// Start-up: an existing entry is rewritten with the current executable's path, so it follows a moved
// program; no entry is ever created here and failures are ignored.
void refresh_autostart_entry(const AutostartOptions& options = {});

}  // namespace quillark
