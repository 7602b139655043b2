#include "app/app_state.h"
#include "commands/dispatch.h"
#include "server/custom_args.h"

namespace quillark {

void attach_custom_args_commands(CommandRegistry& registry) {
  registry.attach("set_custom_args", [](CommandContext& call) {
    return set_custom_args(call.state.settings, call.args.get<std::string>("path"), call.args.get<std::string>("args"),
                           process_data_dirs());
  });
}

}  // namespace quillark
