/*
 * Answers the page's model commands by gathering shared state and handing it to the catalog,
 * import and dialog functions. The listing commands and the import take the hardware report first
 * and stop if it fails, then combine it with the settings and a copy of the catalog to build JSON.
 * Removal needs neither hardware nor catalog, and the two pickers start from a file dialog. An
 * error from a lower step is passed on with its text unchanged.
 */
#include "catalog/catalog_commands.h"

#include "app/app_state.h"
#include "catalog/import.h"
#include "catalog/local_models.h"
#include "catalog/overview.h"
#include "catalog/recommend.h"
#include "commands/dispatch.h"
#include "hardware/cache.h"
#include "util/text.h"

namespace quillark {

namespace {

// Keeps the order of the items; no items give an empty array, not null.
Json items_json(const std::vector<CatalogItem>& items) {
  Json out = Json::array();
  for (const CatalogItem& item : items) out.push_back(catalog_item_json(item));
  return out;
}

// The first local file the open dialog answered, as text; nothing when the user cancelled.
Result<std::optional<std::string>> pick_one_gguf(Dialogs& dialogs, const char* title, const char* filter) {
  OpenFilesRequest request;
  request.title = title;
  request.filters = {FileFilter{filter, {"*.gguf"}}};
  request.multiple = false;
  Result<std::vector<ChosenLocation>> chosen = dialogs.open_files(request);
  if (!chosen) return Err(chosen.error());
  // Three outcomes stay distinct: an error when the dialog failed, an empty optional when there is
  // no usable local path, and a value otherwise. The path is tested before it is dereferenced
  // below.
  if (chosen->empty() || !chosen->front().path) return std::optional<std::string>();
  return std::optional<std::string>(lossy_utf8(*chosen->front().path));
}

}  // namespace

Result<Json> get_catalog(AppState& state, CatalogCache& cache) {
  Result<HardwareInfo> hw = hardware_info(hardware_slots(state), false);
  if (!hw) return Err(hw.error());
  // Taken after the hardware report, which may be slow, so a models folder changed in the meantime
  // is already seen here.
  const Settings settings = settings_snapshot(state);
  return items_json(catalog_items(build_catalog_entries(*hw, cache.models()), settings.models_dir));
}

Result<Json> get_overview(AppState& state, bool refresh, CatalogCache& cache, const EngineRecordOptions& engine) {
  Result<HardwareInfo> hw = hardware_info(hardware_slots(state), refresh);
  if (!hw) return Err(hw.error());
  const Settings settings = settings_snapshot(state);
  const OverviewConclusion conclusion = overview_conclusion(*hw);
  // The picks are narrowed from the full entry list before `catalog_items` runs, so only the
  // recommended models are matched against the models folder.
  const std::vector<CatalogItem> recs =
      catalog_items(overview_picks(build_catalog_entries(*hw, cache.models())), settings.models_dir);
  const std::optional<EngineInfo> info = read_engine_info(engine);
  // Without a readable engine record the engine part is null and the rest of the overview is still
  // answered.
  return overview_json(*hw, conclusion, recs, info ? serialize_engine_info_fields(*info) : Json(nullptr),
                       settings.models_dir);
}

Result<Json> list_local(AppState& state, CatalogCache& cache) {
  Result<HardwareInfo> hw = hardware_info(hardware_slots(state), false);
  if (!hw) return Err(hw.error());
  Json out = Json::array();
  // The snapshot and the catalog copy are temporaries used only during this call; the loop then
  // runs over the returned list, so later settings changes do not affect it.
  for (const LocalModel& model : list_local_task(*hw, settings_snapshot(state), cache.models())) {
    out.push_back(local_model_json(model));
  }
  return out;
}

Result<Json> import_path(AppState& state, const std::string& path, CatalogCache& cache, const DataDirs& dirs) {
  Result<HardwareInfo> hw = hardware_info(hardware_slots(state), false);
  if (!hw) return Err(hw.error());
  // Hands over the settings store itself, not a snapshot, because the import has to add the path
  // to the saved record.
  Result<LocalModel> model = import_local_model(state.settings, *hw, path, cache.models(), dirs);
  if (!model) return Err(model.error());
  return local_model_json(*model);
}

Result<Json> remove_local(AppState& state, const std::string& path, bool delete_files, const DataDirs& dirs) {
  if (Result<void> removed = remove_local_model(state.settings, path, delete_files, dirs); !removed) {
    return Err(removed.error());
  }
  // Success carries no data, so the page gets null.
  return nullptr;
}

Result<Json> pick_gguf(Dialogs& dialogs) {
  Result<std::optional<std::string>> chosen = pick_one_gguf(dialogs, kPickGgufTitle, kPickGgufFilter);
  if (!chosen) return Err(chosen.error());
  // The outer dereference opens the result and the inner one the optional, which is empty after a
  // cancelled dialog.
  return *chosen ? Json(**chosen) : Json(nullptr);
}

Result<Json> pick_mmproj_file(Dialogs& dialogs, const std::string& model_path) {
  Result<std::optional<std::string>> chosen = pick_one_gguf(dialogs, kPickMmprojTitle, kPickMmprojFilter);
  if (!chosen) return Err(chosen.error());
  // Leaves before the import, so a cancelled dialog copies nothing.
  if (!*chosen) return nullptr;
  // The answer is the path the import reports, which can differ from the chosen file when that was
  // copied beside the model.
  Result<std::string> projector = import_mmproj_file(model_path, **chosen);
  if (!projector) return Err(projector.error());
  return *projector;
}

// The names and argument keys are the contract with the page: "deleteFiles" is spelled differently
// from the C++ parameter. The shared objects are looked up inside each handler, so attaching does
// not touch the catalog cache or the data folders.
void attach_catalog_commands(CommandRegistry& registry) {
  registry.attach("get_catalog", [](CommandContext& call) { return get_catalog(call.state, catalog_cache()); });
  registry.attach("get_overview", [](CommandContext& call) {
    return get_overview(call.state, call.args.get<bool>("refresh"), catalog_cache(), process_engine_record_options());
  });
  registry.attach("list_local", [](CommandContext& call) { return list_local(call.state, catalog_cache()); });
  registry.attach("import_path", [](CommandContext& call) {
    return import_path(call.state, call.args.get<std::string>("path"), catalog_cache(), process_data_dirs());
  });
  registry.attach("remove_local", [](CommandContext& call) {
    return remove_local(call.state, call.args.get<std::string>("path"), call.args.get<bool>("deleteFiles"),
                        process_data_dirs());
  });
  registry.attach("pick_gguf", [](CommandContext& call) { return pick_gguf(call.dialogs()); });
  registry.attach("pick_mmproj_file", [](CommandContext& call) {
    return pick_mmproj_file(call.dialogs(), call.args.get<std::string>("path"));
  });
}

}  // namespace quillark
