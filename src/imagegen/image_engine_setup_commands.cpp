/*
 * Connects the setup commands to the installer, the importer and the record reader. Install and
 * import take the same busy slot and both answer with the fields of the engine they installed.
 * Each handler keeps its own copy of the options, so the caller's struct may go away after
 * attaching. The records of the image engine and the chat engine are derived from the same data
 * folders.
 */
#include "imagegen/image_engine_setup_commands.h"

#include "app/app_state.h"
#include "commands/dispatch.h"
#include "download/progress.h"
#include "imagegen/engine/image_engine_import.h"
#include "imagegen/engine/image_engine_install.h"
#include "imagegen/engine/image_engine_record.h"
#include "util/busy_slot.h"

namespace quillark {

namespace {

// Resolved on each command, not when the handlers are attached.
DataDirs data_dirs(const ImageEngineSetupOptions& options) {
  return options.dirs ? *options.dirs : process_data_dirs();
}

EngineRecordOptions record_options(const ImageEngineSetupOptions& options) {
  return image_engine_record_options(data_dirs(options));
}

// The chat engine's record sits in the engines folder itself, one level above the image engine's.
// `object_form_only` keeps its default here, unlike in the image engine's options.
EngineRecordOptions chat_record_options(const ImageEngineSetupOptions& options) {
  const DataDirs dirs = data_dirs(options);
  return {engines_dir(dirs), dirs.portable_root};
}

Result<Json> install_image_engine(CommandContext& call, const ImageEngineSetupOptions& options) {
  // Taken before anything else, so a refused call never registers a cancel flag under the download
  // id that the running install uses.
  BusySlot slot(call.state.image_engine_install_running);
  if (!slot.held()) return Err(kImageEngineInstallRunning);

  Result<HardwareInfo> hw = hardware_info(hardware_slots(call.state), false, options.hardware);
  if (!hw) return Err(hw.error());
  const Settings settings = settings_snapshot(call.state);
  const NetStatus status = cached_net_status(call.state.net_status);
  const CancelFlag cancel = register_download(call.state.download_flags, kImageEngineDownloadId);

  ImageEngineInstallOptions install;
  install.install.origins = options.origins;
  install.install.record = record_options(options);
  install.install.fetch = options.fetch;
  install.install.servers = options.servers;
  install.install.timings = options.timings;
  install.chat_record = chat_record_options(options);
  install.probe = options.probe;
  Result<ImgEngine> installed =
      install_image_engine_release(progress_sink(call.host), settings, status.gh_ok, *hw, cancel, install);
  if (!installed) {
    // A cancel is recognised by its text, so the installer has to return exactly `kCancelledText`
    // for one. The command still answers with that error; only the "error" progress record is left
    // out.
    if (installed.error() != kCancelledText) {
      emit_download_status(call.host, kImageEngineDownloadId, "error", installed.error());
    }
    return Err(installed.error());
  }
  return serialize_engine_info_fields(*installed);
}

Result<Json> import_image_engine_zip(CommandContext& call, const ImageEngineSetupOptions& options) {
  OpenFilesRequest request;
  request.title = kImageArchivesTitle;
  request.filters = {
      FileFilter{kImageArchivesFilterName, {any_case_pattern("zip"), any_case_pattern("gz"), any_case_pattern("tgz")}}};
  request.multiple = true;
  Result<std::vector<ChosenLocation>> picked = call.dialogs().open_files(request);
  if (!picked) return Err(picked.error());
  std::vector<std::filesystem::path> archives;
  for (const ChosenLocation& chosen : *picked) {
    // Choices without a local path are dropped: of three picks with one such, two archives go on.
    // If none remains, the answer is null and neither the slot nor the engine is touched.
    if (chosen.path) archives.emplace_back(*chosen.path);
  }
  if (archives.empty()) return Json(nullptr);

  // Taken after the dialog closes, so an open dialog does not hold up an install. In return, an
  // install that began meanwhile makes the import fail after the user has picked.
  BusySlot slot(call.state.image_engine_install_running);
  if (!slot.held()) return Err(kImageEngineInstallRunning);
  // Comes after the slot check, so a refused import leaves a running engine alone. With no
  // function set, nothing is stopped.
  if (options.stop_engine) options.stop_engine();
  Result<ImgEngine> info = install_image_engine_zip(
      archives, {record_options(options), chat_record_options(options), image_engine_assets(), options.limits});
  if (!info) return Err(info.error());
  return serialize_engine_info_fields(*info);
}

}  // namespace

void attach_image_engine_setup_commands(CommandRegistry& registry, const ImageEngineSetupOptions& options) {
  registry.attach("image_engine_status",
                  [options](CommandContext&) -> Result<Json> { return image_engine_status(record_options(options)); });
  registry.attach("install_image_engine",
                  [options](CommandContext& call) { return install_image_engine(call, options); });
  registry.attach("import_image_engine_zip",
                  [options](CommandContext& call) { return import_image_engine_zip(call, options); });
}

}  // namespace quillark
