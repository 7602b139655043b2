/*
 * Connects the page's image commands to the process-wide image engine slots: each handler calls
 * the imagegen module and turns its outcome into JSON or an error text. Starting is the one with
 * an order to keep, because the chat model server is stopped before the video memory is looked up
 * and the engine is launched. Progress of that start travels separately, as events through the
 * calling host.
 */
#include "imagegen/image_run_commands.h"

#include "app/app_state.h"
#include "commands/dispatch.h"
#include "hardware/cache.h"
#include "server/server_status.h"

namespace quillark {

namespace {

// "image-progress" with [current, total] to every web view; a failed emit is ignored.
ImageProgressSink progress_events(CommandHost& host) {
  // The sink holds `host` by reference, so the host must outlive the start that reports through
  // it.
  return [&host](std::uint32_t current, std::uint32_t total) {
    try {
      host.emit("image-progress", Json::array({current, total}));
    } catch (...) {
    }
  };
}

}  // namespace

void attach_image_run_commands(CommandRegistry& registry, const ImageRunCommandOptions& options) {
  // `options` is captured by copy because the handler runs long after this function returns, and
  // the default argument is a temporary.
  registry.attach("start_image", [options](CommandContext& call) -> Result<Json> {
    AppState& state = call.state;
    // The chat model server makes way; its status goes out only when one was running.
    const bool chat_running =
        state.server->with([](const std::optional<ModelServerProcess>& held) { return held.has_value(); });
    // Asked before the stop, since afterwards the slot no longer tells whether a server was there.
    if (chat_running) {
      stop_model_server(*state.server);
      emit_server_status(call.host, server_status_snapshot(*state.server));
    }
    const std::uint64_t vram = image_engine_vram(hardware_info(hardware_slots(state), false));
    const Settings settings = settings_snapshot(state);
    Result<ImageEngineStatus> status =
        start_image_engine(image_engine_slots(), read_image_engine_info(), call.args.get<std::string>("id"),
                           call.args.get<std::string>("quant"), settings, vram, progress_events(call.host), options);
    // A failed start does not bring the chat server back; it stays stopped.
    if (!status) return Err(status.error());
    return serialize_image_engine_status(*status);
  });
  registry.attach("stop_image", [options](CommandContext&) -> Result<Json> {
    stop_image_engine(image_engine_slots(), options.timings.stop_wait);
    return Json(nullptr);
  });
  registry.attach("image_status", [](CommandContext&) -> Result<Json> {
    return serialize_image_engine_status(image_engine_state(image_engine_slots()));
  });
  registry.attach("image_logs",
                  [](CommandContext&) -> Result<Json> { return Json(image_engine_log_lines(image_engine_slots())); });
}

}  // namespace quillark
