// The commands of the models area: `get_catalog`, `get_overview`, `list_local`, `import_path`,
// `remove_local`, `pick_gguf` and `pick_mmproj_file`.
//
// All are asynchronous (they read GGUF headers, list folders, show dialogs or probe the hardware); each
// body takes the hardware report from the hardware cache (refresh only where `get_overview` asks for
// it), the settings as a snapshot (the import and the removal change them under the settings lock) and
// the catalog as a copy from `cache`. The bodies take their shared parts as arguments; the attached
// handlers pass the process's (catalog cache, data folder, engine record, the host's dialogs).
#pragma once

#include <string>

#include "catalog/catalog.h"
#include "commands/dialogs.h"
#include "engine/engine_record.h"
#include "settings/settings_dirs.h"
#include "util/json.h"
#include "util/result.h"

namespace quillark {

struct AppState;
class CommandRegistry;

// Dialog titles and filters.
inline constexpr const char* kPickGgufTitle = "选择 GGUF 模型文件";
inline constexpr const char* kPickGgufFilter = "GGUF 模型";
inline constexpr const char* kPickMmprojTitle = "选择看图组件（文件名一般带 mmproj）";
inline constexpr const char* kPickMmprojFilter = "GGUF 看图组件";

Result<Json> get_catalog(AppState& state, CatalogCache& cache);
Result<Json> get_overview(AppState& state, bool refresh, CatalogCache& cache, const EngineRecordOptions& engine);
Result<Json> list_local(AppState& state, CatalogCache& cache);
Result<Json> import_path(AppState& state, const std::string& path, CatalogCache& cache, const DataDirs& dirs);
Result<Json> remove_local(AppState& state, const std::string& path, bool delete_files, const DataDirs& dirs);
// The chosen file's path, or null when the dialog was cancelled (or chose no local file).
Result<Json> pick_gguf(Dialogs& dialogs);
// The projector path the model will use, or null when the dialog was cancelled.
Result<Json> pick_mmproj_file(Dialogs& dialogs, const std::string& model_path);

void attach_catalog_commands(CommandRegistry& registry);

}  // namespace quillark
