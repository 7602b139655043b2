// Settings commands: `get_settings`, `save_settings`, `set_hf_mirror`, `set_engine_cn`.
//
// Every change goes through `update_settings` (settings_store.h): it is written to "settings.json" and
// the record in AppState changes only with a successful write. `save_settings` applies the page's
// record except the keys other operations own, normalises the engine options, and only after its write
// succeeded moves the works folder, and, when the GPU override changed, empties the speed table and the
// cached hardware report. `get_settings` copies the record and never waits for a write. No handler
// holds two locks at once. All four are synchronous.
#pragma once

#include <string>

#include "commands/dispatch.h"
#include "settings/settings.h"
#include "settings/settings_dirs.h"
#include "util/json.h"
#include "util/result.h"

namespace quillark {

struct AppState;

// The record `save_settings` stores for the page's record `incoming` over the current one `current`
// (steps without I/O): a blank `models_dir` keeps the current one, the keys owned elsewhere are kept,
// `gpu_devices` entries other than ASCII letters and digits are dropped, `perf_fa`/`perf_kv`/`perf_spec`
// fall back to "on"/"q8_0"/"auto", and `no_spec` is emptied when `perf_spec` goes from "off" to "auto".
Settings merge_saved_settings(const Settings& incoming, const Settings& current);

// True when the override differs: present against absent, any byte of `vendor` or `name`, or the bit
// pattern of `vram_gb` (0 and -0 differ).
bool gpu_override_changed(const std::optional<GpuOverride>& a, const std::optional<GpuOverride>& b);

Result<Json> get_settings(const AppState& state);
Result<Json> save_settings(AppState& state, const Settings& incoming, const DataDirs& dirs);
Result<Json> set_hf_mirror(AppState& state, const std::string& mode, const DataDirs& dirs);
Result<Json> set_engine_cn(AppState& state, const std::string& mode, const DataDirs& dirs);

// Attaches the four commands, saving into this process's data folder.
void attach_settings_commands(CommandRegistry& registry);

}  // namespace quillark
