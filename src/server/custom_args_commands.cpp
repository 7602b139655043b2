#include <fmt/format.h>

#include "app/app_state.h"
#include "commands/dispatch.h"
#include "server/custom_args.h"
#include "util/json.h"

namespace quillark {

void attach_custom_args_commands(CommandRegistry& registry) {
  registry.attach("set_custom_args", [](CommandContext& call) -> Result<Json> {
    const std::string path = call.args.get<std::string>("path");
    const std::string args = call.args.get<std::string>("args");
    if (std::optional<std::string> key = oversized_text(Json{{"path", path}, {"args", args}}, kMaxStoredTextBytes)) {
      return Err(fmt::format("设置项 {} 太长（超过 {} KB），没有保存", *key, kMaxStoredTextBytes / 1024));
    }
    return set_custom_args(call.state.settings, path, args, process_data_dirs());
  });
}

}  // namespace quillark
