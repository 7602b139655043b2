#include "app/app.h"

#include "apis/apis_commands.h"
#include "app/system_commands.h"
#include "attach/attach_commands.h"
#include "catalog/catalog.h"
#include "catalog/catalog_commands.h"
#include "commands/dispatch.h"
#include "download/progress.h"
#include "engine/engine_record.h"
#include "engine/unpack.h"
#include "hardware/hardware_commands.h"
#include "hardware/monitor.h"
#include "imagegen/engine/image_engine_record.h"
#include "imagegen/image_engine_setup_commands.h"
#include "imagegen/image_files_commands.h"
#include "imagegen/image_jobs_commands.h"
#include "imagegen/image_models_commands.h"
#include "imagegen/image_run_commands.h"
#include "imagegen/works/works_folder.h"
#include "imagegen/works_commands.h"
#include "launch/server_commands.h"
#include "mcp/mcp_commands.h"
#include "model_download/model_download_commands.h"
#include "network/network_commands.h"
#include "plan/plan_command.h"
#include "platform/process.h"
#include "server/custom_args.h"
#include "settings/dialog_commands.h"
#include "settings/settings_commands.h"
#include "settings/settings_dirs.h"
#include "settings/settings_file.h"
#include "tools/tools_commands.h"
#include "update/update_commands.h"
#include "util/atomic_file.h"

namespace quillark {

namespace {

namespace fs = std::filesystem;

ConnectivityTargets connectivity_targets(const OutsideAddresses& outside) {
  return {[hub = outside.hub](const Settings& settings) { return hub_base_url(settings.custom_mirror, hub); },
          outside.github_api, outside.hub.mirror};
}

NetworkCommandOptions network_command_options(const OutsideAddresses& outside, const CommandTuning& tuning) {
  NetworkCommandOptions options;
  options.targets = connectivity_targets(outside);
  options.resolve = tuning.resolve;
  options.dirs = process_data_dirs();
  return options;
}

ModelDownloadOptions model_download_options(const OutsideAddresses& outside, const CommandTuning& tuning) {
  ModelDownloadOptions options;
  options.api.origins = outside.hub;
  options.driver.origins = outside.hub;
  options.driver.timings = tuning.download;
  options.driver.pause_step = tuning.route_pause_step;
  return options;
}

ImageFilesOptions image_files_options(const OutsideAddresses& outside, const CommandTuning& tuning) {
  ImageFilesOptions options;
  const ModelDownloadOptions model = model_download_options(outside, tuning);
  options.download.api = model.api;
  options.download.driver = model.driver;
  return options;
}

// What a crash or a kill of an earlier run left half done: the temporary files of the records it was
// saving, and the fresh and old folders of an engine unpack (an old folder that lost its place is put
// back). Runtime packages are unpacked beside a recorded engine's server, wherever that lies.
void sweep_start_leftovers() {
  const auto records = [](std::string_view target) { return target.ends_with(".json") || target == "server-api-key"; };
  sweep_atomic_leftovers(data_dir(), records);
  for (const fs::path& folder : {engines_dir(), image_engine_dir()}) {
    sweep_atomic_leftovers(folder, records);
    sweep_unpack_leftovers(folder);
  }
  for (const std::optional<EngineInfo>& engine :
       {read_engine_info(process_engine_record_options()), read_image_engine_info()}) {
    const fs::path server_folder = engine ? fs::path(engine->server_path).parent_path() : fs::path();
    if (server_folder.has_filename()) {
      sweep_unpack_leftovers(server_folder.parent_path(), server_folder.filename().string());
    }
  }
}

}  // namespace

StartupNetworkOptions startup_network_options(const OutsideAddresses& outside) {
  StartupNetworkOptions options;
  options.targets = connectivity_targets(outside);
  options.catalog_bases = {kCatalogServiceBases.begin(), kCatalogServiceBases.end()};
  options.data_folder = data_dir();
  return options;
}

std::unique_ptr<AppState> start_app_state() {
  sweep_start_leftovers();
  Settings settings = load_settings();
  // The process-wide values that follow the settings: the works folder and the measured speeds.
  set_images_dir_override(settings.images_dir);
  tps_table().set(settings.tps_records);
  return std::make_unique<AppState>(std::move(settings));
}

void attach_commands(CommandRegistry& registry, const OutsideAddresses& outside, const CommandTuning& tuning) {
  // One line per subsystem, as each lands: attach_<area>_commands(registry);
  attach_apis_commands(registry);
  attach_attach_commands(registry);
  attach_catalog_commands(registry);
  attach_custom_args_commands(registry);
  attach_dialog_commands(registry);
  attach_download_commands(registry);
  EngineCommandOptions engine;
  engine.origins = outside.engine;
  attach_engine_commands(registry, engine);
  attach_hardware_commands(registry);
  attach_hf_commands(registry, outside.hub);
  attach_image_models_commands(registry);
  attach_image_run_commands(registry, tuning.image_run);
  attach_image_jobs_commands(registry, tuning.video_job);
  ImageEngineSetupOptions image_engine;
  image_engine.origins = outside.engine;
  image_engine.stop_engine = [] { stop_image_engine(image_engine_slots()); };
  attach_image_engine_setup_commands(registry, image_engine);
  attach_image_files_commands(registry, image_files_options(outside, tuning));
  attach_mcp_commands(registry);
  attach_model_download_commands(registry, model_download_options(outside, tuning));
  attach_network_commands(registry, network_command_options(outside, tuning));
  attach_plan_commands(registry);
  attach_server_commands(registry);
  attach_monitor_commands(registry);
  attach_settings_commands(registry);
  attach_system_commands(registry);
  attach_tools_commands(registry, tuning.computer, tuning.web);
  attach_works_commands(registry);
  UpdateCommandOptions update;
  update.update.public_key = outside.update_key;
  update.exit_steps = [](AppState& state) { run_exit_steps(state); };
  attach_update_commands(registry, std::move(update));
}

std::filesystem::path webview_data_dir() { return data_dir() / "webview"; }

void run_exit_steps(AppState& state) {
  // In order: the model server, the image engine, the MCP clients (each subsystem's stop call joins
  // here as it lands). Then every child the program started is killed, busy ones included, so nothing
  // outlives the program.
  stop_model_server(*state.server);
  stop_image_engine(image_engine_slots());
  stop_all_mcp_servers();
  kill_all_children();
}

}  // namespace quillark
