/*
 * Adapts the commands to the functions over model files: handlers read the arguments, take a
 * settings snapshot and turn the result into JSON or an error. Three routes lead to
 * `place_image_model_file`: a file named or picked by the user, a single listed chat model, and a
 * sweep over the chat models. The two adopting routes then also remove the file from the imported
 * chat models. Downloads, removal and the sweep hold one `Shared` object between them.
 */
#include "imagegen/image_files_commands.h"

#include <fmt/format.h>

#include <memory>
#include <mutex>

#include "app/app_state.h"
#include "commands/dispatch.h"
#include "gguf/gguf.h"
#include "gguf/model_files.h"
#include "hardware/cache.h"
#include "imagegen/engine/engine_process.h"
#include "imagegen/engine/engine_slots.h"
#include "imagegen/models/comfy_index.h"
#include "imagegen/models/image_catalog.h"
#include "imagegen/models/model_placement.h"
#include "imagegen/models/part_import.h"
#include "settings/settings_dirs.h"
#include "util/text.h"

namespace quillark {
namespace fs = std::filesystem;

namespace {

// What the handlers share for the life of the program.
struct Shared {
  ImageFilesOptions options;
  // One set for all downloads started by the handler, so that two running at once can see each
  // other's destinations.
  FetchClaims claims;
  std::mutex auto_adopt;  // one `auto_adopt_image_models` at a time
};

// Follows `placed.model` without a check, so it is called only with the value of a successful
// placement.
Json imported_json(const PlacedImageModel& placed) {
  Json reply = Json::object();
  reply["id"] = placed.model->id;
  reply["quant"] = placed.quant;
  reply["kind"] = placed.model->kind;
  reply["name"] = placed.model->name;
  return reply;
}

// The chosen local paths of an open dialog; an empty list when cancelled.
Result<std::vector<fs::path>> pick_paths(Dialogs& dialogs, const char* title, bool multiple) {
  OpenFilesRequest request;
  request.title = title;
  request.filters = {FileFilter{"模型文件", {any_case_pattern("gguf"), any_case_pattern("safetensors")}}};
  request.multiple = multiple;
  Result<std::vector<ChosenLocation>> chosen = dialogs.open_files(request);
  if (!chosen) return Err(chosen.error());
  std::vector<fs::path> paths;
  for (const ChosenLocation& location : *chosen) {
    // Locations without a local path are left out, so an empty list can also mean that something
    // was chosen but none of it was a local file. Only a failing dialog is an error.
    if (location.path) paths.emplace_back(*location.path);
  }
  return paths;
}

// The catalogue is built anew on each call from the current settings. Without a hardware report
// there is none, whereas `image_engine_vram` treats the same failure as 0 bytes.
Result<Json> image_catalog(AppState& state) {
  Result<HardwareInfo> hardware = hardware_info(hardware_slots(state), false);
  if (!hardware) return Err(hardware.error());
  return image_catalog_json(build_image_catalog(settings_snapshot(state), *hardware));
}

Result<Json> import_image_file(CommandContext& call) {
  std::optional<std::string> path = call.args.optional<std::string>("path");
  // A given "path" skips the dialog, so the same command serves both a picked file and a path the
  // page already knows.
  if (!path) {
    Result<std::vector<fs::path>> picked = pick_paths(call.dialogs(), "选择画图 / 视频模型文件", false);
    if (!picked) return Err(picked.error());
    if (picked->empty()) return Json(nullptr);
    // The dialog allowed a single choice, so the first entry is the whole pick. As text it
    // continues on the same route as a path argument.
    path = lossy_utf8(picked->front().native());
  }
  const Settings settings = settings_snapshot(call.state);
  // Runs before the placement, so a file with a problem is never handed to it.
  if (std::optional<std::string> problem = explain_non_gguf(*path)) return Err(*problem);
  Result<PlacedImageModel> placed = place_image_model_file(
      {settings.models_dir, *path, call.args.optional<std::string>("id"), true, comfy_models_dir(settings.comfy_dir)});
  if (!placed) {
    // The path is added as a last field: "UNKNOWN_FAMILY|x" for "/a/b.gguf" becomes
    // "UNKNOWN_FAMILY|x|/a/b.gguf". A caller can repeat the command with this path and an "id",
    // and no second dialog opens.
    if (placed.error().starts_with("UNKNOWN_FAMILY|")) return Err(placed.error() + "|" + *path);
    return Err(placed.error());
  }
  return imported_json(*placed);
}

// True when `path` is one of the files the program lists as chat models.
bool is_listed_chat_model(const Settings& settings, const std::string& path) {
  // Scans the models folder and the imported entries on each call, and leaves it to `paths_equal`
  // to decide whether two spellings mean one file.
  for (const ModelListing& listing : scan_models_folder(settings.models_dir, settings.imported)) {
    if (paths_equal(listing.path.string(), path)) return true;
  }
  return false;
}

Result<Json> adopt_image_model(CommandContext& call) {
  const std::string path = call.args.get<std::string>("path");
  const Settings settings = settings_snapshot(call.state);
  // Restricts adoption to files the program already lists; other paths are refused before anything
  // is placed.
  if (!is_listed_chat_model(settings, path)) return Err(fmt::format("这个文件不在对话模型列表里：{}", path));
  Result<PlacedImageModel> placed = place_image_model_file(
      {settings.models_dir, path, call.args.optional<std::string>("id"), false, comfy_models_dir(settings.comfy_dir)});
  if (!placed) return Err(placed.error());
  // Follows the placement, so a failed placement keeps the list entry. An error from here concerns
  // the list alone: the file has already been placed.
  if (Result<void> forgotten = forget_imported_model(call.state.settings, process_data_dirs(), path); !forgotten) {
    return Err(forgotten.error());
  }
  return imported_json(*placed);
}

Result<Json> auto_adopt_image_models(CommandContext& call, Shared& shared) {
  // The page asks on every reload of its model list: one call at a time, so each file is adopted once.
  std::lock_guard lock(shared.auto_adopt);
  // Read while holding the lock, so a call that had to wait sees the imported list as the previous
  // one left it.
  const Settings settings = settings_snapshot(call.state);
  Json labels = Json::array();
  for (const fs::path& path : find_image_models_in_chat_models(settings)) {
    Result<PlacedImageModel> placed =
        place_image_model_file({settings.models_dir, path, std::nullopt, false, comfy_models_dir(settings.comfy_dir)});
    // A file that cannot be placed does not end the sweep; it gets no label and keeps its imported
    // entry. Forgetting a placed file is best effort here, whereas `adopt_image_model` reports
    // such a failure.
    if (!placed) continue;
    (void)forget_imported_model(call.state.settings, process_data_dirs(), lossy_utf8(path.native()));
    // The label shows the quantisation without its "local:" prefixes, six characters each and
    // possibly repeated: model "Demo" with "local:local:Q4" gives "Demo Q4".
    std::string quant = placed->quant;
    while (quant.starts_with("local:")) quant.erase(0, 6);
    labels.push_back(placed->model->name + " " + quant);
  }
  return labels;
}

Result<Json> import_image_parts(CommandContext& call) {
  Result<std::vector<fs::path>> picked =
      pick_paths(call.dialogs(), "选择缺少的组件文件（文本编码器、VAE 等，可多选）", true);
  if (!picked) return Err(picked.error());
  // An empty pick answers with an empty array, the same type as a successful import, while
  // `import_image_file` answers null.
  if (picked->empty()) return Json::array();
  Result<std::vector<std::string>> imported =
      copy_image_parts(settings_snapshot(call.state), call.args.get<std::string>("id"), *picked);
  if (!imported) return Err(imported.error());
  return Json(*imported);
}

// The process's image engine, as removal sees and stops it.
ImageEngineControl process_image_engine() {
  // Both functions fetch the engine slots when they are called, so the state seen is that of the
  // removal, not that of attaching.
  return {[]() -> std::optional<RunningImageModel> {
            const ImageEngineStatus status = image_engine_state(image_engine_slots());
            if (!status.running) return std::nullopt;
            return RunningImageModel{status.model, status.quant};
          },
          [] { stop_image_engine(image_engine_slots()); }};
}

}  // namespace

void attach_image_files_commands(CommandRegistry& registry, ImageFilesOptions options) {
  // A mutex cannot be copied, so the handlers capture a shared pointer instead of the object. It
  // lives until the last handler holding it is gone.
  auto shared = std::make_shared<Shared>();
  shared->options = std::move(options);
  // `running` alone decides. When it is unset the whole control is replaced, including a stop
  // function the caller may have set.
  if (!shared->options.engine.running) shared->options.engine = process_image_engine();
  registry.attach("image_catalog", [](CommandContext& call) { return image_catalog(call.state); });
  registry.attach("download_image_model", [shared](CommandContext& call) -> Result<Json> {
    // The flags, running downloads and network status come from AppState, but the claims come from
    // `Shared`, because each call builds its own slots object.
    const ImageDownloadSlots slots{call.state.download_flags, call.state.running_downloads, call.state.net_status,
                                   shared->claims, progress_sink(call.host)};
    Result<void> done = download_image_model(slots, settings_snapshot(call.state), call.args.get<std::string>("id"),
                                             call.args.get<std::string>("quant"), shared->options.download);
    if (!done) return Err(done.error());
    return Json(nullptr);
  });
  registry.attach("delete_image_model", [shared](CommandContext& call) -> Result<Json> {
    Result<void> removed = delete_image_model(settings_snapshot(call.state), call.args.get<std::string>("id"),
                                              call.args.get<std::string>("quant"), shared->options.engine);
    if (!removed) return Err(removed.error());
    return Json(nullptr);
  });
  registry.attach("import_image_file", [](CommandContext& call) { return import_image_file(call); });
  registry.attach("adopt_image_model", [](CommandContext& call) { return adopt_image_model(call); });
  registry.attach("auto_adopt_image_models",
                  [shared](CommandContext& call) { return auto_adopt_image_models(call, *shared); });
  registry.attach("import_image_parts", [](CommandContext& call) { return import_image_parts(call); });
}

}  // namespace quillark
