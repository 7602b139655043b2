/*
 * Binds the `sys_monitor` command to the sampler: a call gathers the engine processes and cached
 * GPUs, takes one blocking sample and replies with its JSON or the error.
 */
#include "app/app_state.h"
#include "commands/dispatch.h"
#include "hardware/monitor.h"
#include "imagegen/engine/engine_process.h"

namespace quillark {

void attach_monitor_commands(CommandRegistry& registry) {
  registry.attach("sys_monitor", [](CommandContext& call) -> Result<Json> {
    const Result<SystemSample> sample =
        sys_monitor(*call.state.server, call.state.hardware, system_monitor(), image_engine_pid(image_engine_slots()));
    if (!sample) return Err(sample.error());
    return system_sample_json(*sample);
  });
}

}  // namespace quillark
