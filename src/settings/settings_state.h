// Settings snapshot: the private copy of the settings that every command and task reads.
//
// `settings_snapshot` takes the settings lock of AppState only while it copies, so its caller may then
// take other locks or wait; the copy does not follow later changes, and changing it changes nothing
// else. A caller that changes a setting does so under the lock and saves the file there
// (settings_commands.h, `save_settings_file`). Safe from any thread.
#pragma once

#include "app/app_state.h"
#include "settings/settings.h"

namespace quillark {

inline Settings settings_snapshot(const AppState& state) {
  return state.settings.with([](const Settings& settings) { return clone_settings(settings); });
}

}  // namespace quillark
