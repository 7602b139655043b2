/*
 * Binds `get_hardware` to a handler that passes the `refresh` argument to the hardware cache and
 * returns its record as JSON, or its error.
 */
#include "hardware/hardware_commands.h"

#include "app/app_state.h"
#include "commands/dispatch.h"
#include "hardware/cache.h"

namespace quillark {

void attach_hardware_commands(CommandRegistry& registry) {
  registry.attach("get_hardware", [](CommandContext& call) -> Result<Json> {
    const Result<HardwareInfo> info = hardware_info(hardware_slots(call.state), call.args.get<bool>("refresh"));
    if (!info) return Err(info.error());
    return hardware_json(*info);
  });
}

}  // namespace quillark
