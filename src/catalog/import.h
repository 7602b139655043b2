// Import and removal of local models, and the hand-picked vision projector.
//
// `import_local_model` checks a model file kept anywhere (a split set is imported by its first part),
// refuses projectors, image and video models and incomplete split sets, and remembers the path in the
// setting `imported`. `remove_local_model` forgets a path and, on request, deletes the GGUF files of its
// set, but only after the settings were saved. `import_mmproj_file` checks a chosen projector against
// the model and copies it beside the model under a name the automatic pairing recognises.
//
// Blocking (GGUF reads, folder listings, file copies and deletions): call from a task of the runtime.
// The settings change through `update_settings` (the duplicate check runs inside it); files are deleted
// only after it succeeded. Nothing throws (beyond std::bad_alloc).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "catalog/catalog.h"
#include "catalog/local_models.h"
#include "hardware/hardware_info.h"
#include "settings/settings_dirs.h"
#include "settings/settings_store.h"
#include "util/result.h"

namespace quillark {

// Imports the model file `path` (imported flag set, speed corrected by its measured-speed factor).
// Errors: the inspection's text, the projector text, the image-model text, "分卷不完整，缺少：{}", or the
// settings save's text (the settings then stay as they were).
Result<LocalModel> import_local_model(SettingsStore& settings, const HardwareInfo& hw, const std::string& path,
                                      const std::vector<CatalogModel>& catalog, const DataDirs& dirs);

// Removes every entry equal to `path` from `imported`, saves the settings, and then, when
// `delete_files`, deletes the files of the split set `path` belongs to (or the file alone) whose names
// end in ".gguf"; a failed deletion is passed over. The error is the save's text; nothing is deleted
// then, and the entry stays.
Result<void> remove_local_model(SettingsStore& settings, const std::string& path, bool delete_files,
                                const DataDirs& dirs);

// Checks the projector `chosen` against the model `model_path`, copies it beside the model as
// "mmproj-{name}.gguf" unless it already lies there under a projector name, and answers the projector
// the automatic pairing now picks for the model.
Result<std::string> import_mmproj_file(const std::filesystem::path& model_path, const std::filesystem::path& chosen);

}  // namespace quillark
