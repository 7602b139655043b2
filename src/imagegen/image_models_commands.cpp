/*
 * Connects the ComfyUI link and the LoRA folder to their commands. The link commands work on the
 * live settings in AppState, because picking and clearing change them; the LoRA commands use a
 * snapshot taken for each call.
 */
#include "imagegen/image_models_commands.h"

#include "app/app_state.h"
#include "commands/dispatch.h"
#include "imagegen/loras/loras.h"
#include "imagegen/models/comfy_link.h"

namespace quillark {

void attach_image_models_commands(CommandRegistry& registry, const ImageModelsCommandOptions& options) {
  // Owns a copy of the options and is itself copied into the handlers that write settings, so
  // neither depends on the caller's struct. The process's folders are looked up when a command
  // runs.
  auto dirs = [options] { return options.dirs ? *options.dirs : process_data_dirs(); };

  registry.attach("comfy_summary", [](CommandContext& call) -> Result<Json> {
    return comfy_summary_to_json(comfy_summary(call.state.settings));
  });
  registry.attach("pick_comfy_dir", [dirs](CommandContext& call) -> Result<Json> {
    Result<ComfySummary> summary = pick_comfy_dir(call.state.settings, dirs(), call.dialogs());
    if (!summary) return Err(std::move(summary.error()));
    return comfy_summary_to_json(*summary);
  });
  registry.attach("clear_comfy_dir", [dirs](CommandContext& call) -> Result<Json> {
    if (Result<void> cleared = clear_comfy_dir(call.state.settings, dirs()); !cleared) return Err(cleared.error());
    return nullptr;
  });
  registry.attach("list_loras", [](CommandContext& call) -> Result<Json> {
    // Starts as an array, so a folder without LoRA files answers with an empty list instead of
    // null.
    Json out = Json::array();
    for (const LoraFile& lora : list_loras(settings_snapshot(call.state))) out.push_back(lora_file_to_json(lora));
    return out;
  });
  registry.attach("lora_dir_path",
                  [](CommandContext& call) -> Result<Json> { return lora_dir_path(settings_snapshot(call.state)); });
  registry.attach("import_lora", [](CommandContext& call) -> Result<Json> {
    Result<std::vector<std::string>> imported = import_lora(call.dialogs(), settings_snapshot(call.state));
    if (!imported) return Err(std::move(imported.error()));
    return *imported;
  });
}

}  // namespace quillark
