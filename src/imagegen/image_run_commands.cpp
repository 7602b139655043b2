#include "imagegen/image_run_commands.h"

#include "app/app_state.h"
#include "commands/dispatch.h"

namespace quillark {

void attach_image_run_commands(CommandRegistry& registry, const ImageRunCommandOptions& options) {
  registry.attach("stop_image", [options](CommandContext&) -> Result<Json> {
    stop_image_engine(image_engine_slots(), options.timings.stop_wait);
    return Json(nullptr);
  });
  registry.attach("image_status", [](CommandContext&) -> Result<Json> {
    return serialize_image_engine_status(image_engine_state(image_engine_slots()));
  });
  registry.attach("image_logs", [](CommandContext&) -> Result<Json> {
    return Json(image_engine_log_lines(image_engine_slots()));
  });
}

}  // namespace quillark
