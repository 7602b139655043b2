// System commands: `set_window_theme`, `open_url`, `open_path`, `open_data_dir`, `is_portable`,
// `get_autostart`, `set_autostart`. `set_window_theme` maps exactly "light" and "dark" to a forced theme and every
// other text to following the system; it fails only where the caller is no web-view window.
//
// Small synchronous commands that reach the desktop around the program. `open_url` opens only http,
// https, mailto and tel addresses; `open_path` hands any path to the default handler; `open_data_dir`
// opens the data folder itself (portable or installed), wherever the engine lives. `set_autostart`
// changes the autostart entry first and records the choice in the settings (lock held across the
// file write and the final check) only when that succeeded. None keeps state of its own.
#pragma once

#include <functional>
#include <string>

#include "commands/dispatch.h"
#include "platform/autostart.h"
#include "settings/settings_dirs.h"
#include "util/json.h"
#include "util/result.h"

namespace quillark {

struct AppState;

// Changes the autostart entry, stores `autostart` = on and saves the settings (a failed save is
// ignored), then answers whether the entry exists.
Result<Json> set_autostart(AppState& state, bool on, const AutostartOptions& options, const DataDirs& dirs);

// Opens the data folder of `dirs` (created when missing) with `open`; answers null or the opener's error.
Result<Json> open_data_dir(const DataDirs& dirs, const std::function<Result<void>(const std::string&)>& open);

// Attaches the seven commands, on this process's executable, XDG folders and data folder.
void attach_system_commands(CommandRegistry& registry);

}  // namespace quillark
