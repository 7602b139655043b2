/*
 * Connects the page's engine commands to the installer, the probe and the importers, and turns
 * their results into JSON replies. Each registered handler keeps its own copy of the options, from
 * which `record_options` derives where the engine record lives. Install and imports end alike:
 * once the engine work has succeeded, `reset_fallbacks` runs and the record goes back as the
 * reply. A failure there passes its text on as the error.
 */
#include "engine/engine_commands.h"

#include "app/app_state.h"
#include "app/build_settings.h"
#include "commands/dispatch.h"
#include "download/progress.h"
#include "engine/engine_import.h"
#include "engine/install.h"
#include "util/busy_slot.h"

namespace quillark {

namespace {

// Without `dirs` the process's own record location applies; given ones supply both the engines
// folder and the portable root. `object_form_only` stays false either way, so both forms of the
// record are accepted.
EngineRecordOptions record_options(const EngineCommandOptions& options) {
  if (!options.dirs) return process_engine_record_options();
  return {engines_dir(*options.dirs), options.dirs->portable_root};
}

void reset_fallbacks(AppState& state, const EngineCommandOptions& options) {
  reset_model_fallbacks(state.settings, options.dirs ? *options.dirs : process_data_dirs());
}

Json record_json(const std::optional<EngineInfo>& info) {
  return info ? serialize_engine_info_fields(*info) : Json(nullptr);
}

Result<Json> install_engine(CommandContext& call, const EngineCommandOptions& options) {
  const bool force = call.args.optional<bool>("force").value_or(false);
  // There is no explicit release: the slot is tied to this local's lifetime, which spans each
  // return below.
  BusySlot slot(call.state.engine_install_running);
  if (!slot.held()) return Err(kEngineInstallRunning);

  Result<HardwareInfo> hw = hardware_info(hardware_slots(call.state), false, options.hardware);
  if (!hw) return Err(hw.error());
  const Settings settings = settings_snapshot(call.state);
  const NetStatus status = cached_net_status(call.state.net_status);
  const CancelFlag cancel = register_download(call.state.download_flags, kEngineDownloadId);
  // The CPU setting overrides the backend on this copy alone, so `hw` keeps the detected one.
  HardwareInfo chosen_hw = *hw;
  if (settings.engine_cpu) chosen_hw.backend = "cpu";

  EngineInstallOptions install;
  install.origins = options.origins;
  install.record = record_options(options);
  install.fetch = options.fetch;
  install.servers = options.servers;
  install.timings = options.timings;
  Result<EngineInfo> installed =
      install_engine_release(progress_sink(call.host), settings, status.gh_ok, chosen_hw, cancel, force, install);
  if (!installed) {
    // A cancel is recognised by its exact error text. It sends no error record, yet is still
    // returned as an error, so the caller does not take it for an installed engine.
    if (installed.error() != kCancelledText) {
      emit_download_status(call.host, kEngineDownloadId, "error", installed.error());
    }
    return Err(installed.error());
  }
  reset_fallbacks(call.state, options);
  return serialize_engine_info_fields(*installed);
}

Result<Json> engine_check(const EngineCommandOptions& options) {
  std::optional<EngineInfo> info = read_engine_info(record_options(options));
  if (!info) return Json(nullptr);
  // Every problem shows in the reply's fields; a check that breaks down answers null.
  try {
    return engine_check_json(list_engine_devices(*info, options.probe));
  } catch (...) {
    return Json(nullptr);
  }
}

EngineImportOptions import_options(const EngineCommandOptions& options) {
  return {record_options(options), options.probe, options.limits};
}

Result<Json> import_engine_dir(CommandContext& call, const EngineCommandOptions& options) {
  Result<std::optional<ChosenLocation>> picked = call.dialogs().pick_folder(kFolderTitle);
  if (!picked) return Err(picked.error());
  // An empty choice and a location without a file path both answer null, with record and settings
  // untouched.
  if (!*picked || !(*picked)->path) return Json(nullptr);
  Result<EngineInfo> info = check_engine_folder(*(*picked)->path, import_options(options));
  if (!info) return Err(info.error());
  reset_fallbacks(call.state, options);
  return serialize_engine_info_fields(*info);
}

Result<Json> import_engine_zip(CommandContext& call, const EngineCommandOptions& options) {
  OpenFilesRequest request;
  request.title = kArchivesTitle;
  request.filters = {FileFilter{kArchivesFilterName, {"*.zip", "*.gz", "*.tgz"}}};
  request.multiple = true;
  Result<std::vector<ChosenLocation>> picked = call.dialogs().open_files(request);
  if (!picked) return Err(picked.error());
  if (picked->empty()) return Json(nullptr);
  std::vector<std::filesystem::path> archives;
  for (const ChosenLocation& chosen : *picked) {
    // Locations without a file path are dropped. If none remains, the import gets an empty list
    // and answers with the record already on disk.
    if (chosen.path) archives.emplace_back(*chosen.path);
  }
  // Order matters from two archives on: a runtime package extends the engine recorded at that
  // moment, so a main package chosen with it has to be imported first.
  if (archives.size() >= 2) split_cudart_archives(archives);
  Result<std::optional<EngineInfo>> info = import_engine_archives(archives, import_options(options));
  if (!info) return Err(info.error());
  reset_fallbacks(call.state, options);
  return record_json(*info);
}

}  // namespace

ReleaseOrigins build_release_origins() {
  return {std::string(kGitHubApiOrigin), std::string(kGitHubWebOrigin), std::string(kModelScopeOrigin)};
}

void attach_engine_commands(CommandRegistry& registry, const EngineCommandOptions& options) {
  registry.attach("engine_status", [options](CommandContext&) { return engine_status(record_options(options)); });
  registry.attach("install_engine", [options](CommandContext& call) { return install_engine(call, options); });
  registry.attach("engine_check", [options](CommandContext&) { return engine_check(options); });
  registry.attach("import_engine_dir", [options](CommandContext& call) { return import_engine_dir(call, options); });
  registry.attach("import_engine_zip", [options](CommandContext& call) { return import_engine_zip(call, options); });
}

}  // namespace quillark
