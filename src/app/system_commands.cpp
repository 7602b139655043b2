/*
 * Answers the page's commands for opening links and folders, the window theme, portable mode and
 * autostart. The handlers read their arguments, call the platform layer and turn its outcome into
 * JSON or an error. set_autostart and open_data_dir take their folders and platform hooks as
 * parameters, and the attached handlers pass in the process's own.
 */
#include "app/system_commands.h"

#include "app/app_state.h"
#include "platform/opener.h"
#include "settings/settings_store.h"

namespace quillark {

namespace {

constexpr std::string_view kNotAWindow = "current webview is not a WebviewWindow";

Result<Json> null_or_error(Result<void> done) {
  if (!done) return Err(done.error());
  return nullptr;
}

}  // namespace

// The entry is changed first: if that fails, the error returns before the setting is touched, so
// the record doesn't claim a choice that was not carried out. The answer is read back from the
// entry, not copied from `on`.
Result<Json> set_autostart(AppState& state, bool on, const AutostartOptions& options, const DataDirs& dirs) {
  if (Result<void> changed = set_autostart_entry(on, options); !changed) return Err(changed.error());
  // The setting only records the choice; the entry itself is the answer, so a failed write is not one.
  (void)update_settings(state.settings, dirs, [&](Settings& settings) {
    settings.autostart = on;
    return true;
  });
  return autostart_entry_exists(options);
}

Result<Json> open_data_dir(const DataDirs& dirs, const std::function<Result<void>(const std::string&)>& open) {
  return null_or_error(open(data_dir(dirs).string()));
}

void attach_system_commands(CommandRegistry& registry) {
  registry.attach("open_url",
                  [](CommandContext& call) { return null_or_error(open_url(call.args.get<std::string>("url"))); });
  registry.attach("open_path",
                  [](CommandContext& call) { return null_or_error(open_path(call.args.get<std::string>("path"))); });
  registry.attach("open_data_dir", [](CommandContext&) {
    return open_data_dir(process_data_dirs(), [](const std::string& path) { return open_path(path); });
  });
  registry.attach("set_window_theme", [](CommandContext& call) -> Result<Json> {
    const std::string& theme = call.args.get<std::string>("theme");
    // Text other than "light" or "dark" selects the system theme instead of failing; the
    // comparison is exact, so "Dark" does too.
    const WindowTheme chosen = theme == "light"  ? WindowTheme::light
                               : theme == "dark" ? WindowTheme::dark
                                                 : WindowTheme::system;
    if (!call.host.set_window_theme(chosen)) return Err(std::string(kNotAWindow));
    return nullptr;
  });
  registry.attach("is_portable", [](CommandContext&) -> Result<Json> { return portable_root().has_value(); });
  registry.attach("get_autostart", [](CommandContext&) -> Result<Json> { return autostart_entry_exists(); });
  registry.attach("set_autostart", [](CommandContext& call) {
    return set_autostart(call.state, call.args.get<bool>("on"), AutostartOptions{}, process_data_dirs());
  });
}

}  // namespace quillark
