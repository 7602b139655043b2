/*
 * Gathers copies of the hardware record and settings, hands them to the planner and turns its
 * reply into JSON. An error from either step is passed on and ends the command.
 */
#include "app/app_state.h"
#include "commands/dispatch.h"
#include "engine/devices.h"
#include "hardware/cache.h"
#include "plan/plan_command.h"

namespace quillark {

Result<Json> plan_model(AppState& state, const std::string& path, std::optional<std::uint32_t> ctx,
                        CatalogCache& cache) {
  Result<HardwareInfo> hw = hardware_info(hardware_slots(state), false);
  if (!hw) return Err(hw.error());
  const Settings settings = settings_snapshot(state);
  // Must come before the move below, so that the plan sees the adjusted hardware.
  pick_gpu_devices(*hw, settings.gpu_devices);

  PlanModelInputs inputs;
  inputs.hw = std::move(*hw);
  inputs.path = path;
  inputs.imported = settings.imported;
  inputs.ctx = ctx;
  inputs.custom_args = settings.custom_args;
  inputs.port = settings.port;
  inputs.lan_access = settings.lan_access;
  Result<PlanModelReply> reply = plan_model_task(inputs, cache.models());
  if (!reply) return Err(reply.error());
  return plan_model_reply_json(*reply);
}

void attach_plan_commands(CommandRegistry& registry) {
  registry.attach("plan_model", [](CommandContext& call) {
    // An absent ctx stays empty, which makes the planner use the model's best context.
    return plan_model(call.state, call.args.get<std::string>("path"), call.args.optional<std::uint32_t>("ctx"),
                      catalog_cache());
  });
}

}  // namespace quillark
