/*
 * Registers handlers that read their arguments from the call, pass parts of `AppState` to the
 * launch and server functions, and turn the results into JSON. The handlers keep no state of their
 * own: they share the server slot, log and settings held by `AppState`. Errors from a launch or a
 * hardware query go back as the command's error.
 */
#include "launch/server_commands.h"

#include "app/app_state.h"
#include "commands/dispatch.h"
#include "hardware/cache.h"
#include "hardware/probe.h"
#include "imagegen/engine/engine_process.h"
#include "launch/speeds.h"
#include "server/server_status.h"

namespace quillark {

// The slots refer to `state` and `host` without owning them, and the hardware callback captures
// `state` by reference, so both must outlive the launch.
LaunchSlots launch_slots(AppState& state, CommandHost& host) {
  return LaunchSlots{host, state.settings, state.server, state.server_log,
                     [&state] { return hardware_info(hardware_slots(state), false); }};
}

void attach_server_commands(CommandRegistry& registry) {
  registry.attach("start_model", [](CommandContext& call) -> Result<Json> {
    LaunchOptions options;
    // The launcher only calls this hook if it is set; without it, an image engine would keep its
    // video memory during the launch.
    options.stop_image_engine = [] { stop_image_engine(image_engine_slots()); };
    Result<StartReply> reply = launch_model_server(
        launch_slots(call.state, call.host), call.args.get<std::string>("path"),
        call.args.optional<std::uint32_t>("ctx"), call.args.optional<std::uint8_t>("safe"), options);
    if (!reply) return Err(reply.error());
    return start_reply_json(*reply);
  });
  registry.attach("stop_model", [](CommandContext& call) -> Result<Json> {
    stop_model_server(*call.state.server);
    // Follows the stop so that the snapshot shows its outcome; listeners are told even if no
    // server was running.
    emit_server_status(call.host, server_status_snapshot(*call.state.server));
    return Json(nullptr);
  });
  registry.attach("server_status", [](CommandContext& call) -> Result<Json> {
    return server_status_json(server_status_snapshot(*call.state.server));
  });
  registry.attach("server_logs",
                  [](CommandContext& call) -> Result<Json> { return Json(server_logs(*call.state.server_log)); });
  registry.attach("load_progress", [](CommandContext& call) -> Result<Json> {
    return load_progress_json(load_progress(*call.state.server, *call.state.server_log));
  });
  registry.attach("last_crash", [](CommandContext&) -> Result<Json> { return take_last_crash(); });
  registry.attach("live_stats", [](CommandContext& call) -> Result<Json> {
    // Passes the same `false` as the launcher's hardware callback, so a cached report will do; the
    // changing memory figures are sampled afresh below.
    Result<HardwareInfo> hw = hardware_info(hardware_slots(call.state), false);
    if (!hw) return Err(hw.error());
    return live_stats_json(*hw, sample_memory(hidden_command_runner()));
  });
  registry.attach("record_tps", [](CommandContext& call) -> Result<Json> {
    AppState& state = call.state;
    // Hardware is handed over as a callback, so `record_tps` decides if and when to fetch it.
    return record_tps(
        state.settings, [&state] { return hardware_info(hardware_slots(state), false); },
        call.args.get<std::string>("path"), call.args.get<double>("tps"), call.args.optional<std::uint32_t>("ctx"),
        catalog_cache().models(), process_data_dirs());
  });
  registry.attach("restore_vision", [](CommandContext& call) -> Result<Json> {
    return restore_vision(call.state.settings, call.args.get<std::string>("path"), process_data_dirs());
  });
}

}  // namespace quillark
