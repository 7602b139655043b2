/*
 * Connects the page's `set_custom_args` command to the settings. The handler reads both strings,
 * refuses overlong ones before anything is written, and otherwise hands them on with the shared
 * settings store and the process's data folders.
 */
#include "app/app_state.h"
#include "commands/dispatch.h"
#include "server/custom_args.h"
#include "settings/stored_text.h"

namespace quillark {

void attach_custom_args_commands(CommandRegistry& registry) {
  registry.attach("set_custom_args", [](CommandContext& call) -> Result<Json> {
    const std::string path = call.args.get<std::string>("path");
    const std::string args = call.args.get<std::string>("args");
    if (std::optional<std::string> refused = overlong_setting_refusal(Json{{"path", path}, {"args", args}})) {
      return Err(*refused);
    }
    return set_custom_args(call.state.settings, path, args, process_data_dirs());
  });
}

}  // namespace quillark
