// The engine record: which inference engine is installed, kept as `engine.json` in the engines folder.
//
// There is no cache: every user reads the file again (`read_engine_info`), so a record an install or
// import just wrote is seen at once. The reader never reports an error: a missing, unreadable or
// malformed file, or a record whose server file is gone, all mean "no engine" (and the file is left as
// it is). In portable mode a stored server path that no longer exists is re-rooted at the current
// installation and written back. The writer replaces the file through a temporary file and a rename, so
// a reader never meets a half-written record.
//
// `engine_status` hands the record to the page; `reset_model_fallbacks` forgets the per-model fall-backs
// the model server learnt with the previous engine, through `update_settings` (settings_store.h).
// Blocking file I/O; no lock besides the settings writer's; nothing throws. Safe from any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "settings/settings_dirs.h"
#include "settings/settings_store.h"
#include "util/json.h"
#include "util/result.h"

namespace quillark {

struct EngineInfo {
  std::string tag;
  std::string variant;      // "cpu", "vulkan", "cuda-12.4", ...
  std::string server_path;  // the engine's server executable; its folder is the engine's folder

  bool operator==(const EngineInfo&) const = default;
};

// Where the record lives and how stored paths are re-rooted; the process's by default.
struct EngineRecordOptions {
  std::filesystem::path engines_dir;                   // holds "engine.json"
  std::optional<std::filesystem::path> portable_root;  // the portable installation, if any
  bool object_form_only = false;                       // the array form counts as no record
};

// The process's options: `engines_dir()` and `portable_root()`.
EngineRecordOptions process_engine_record_options();

// The folder "engines" in the data folder, created (with its parents) when missing; a failure to create
// it is ignored.
std::filesystem::path engines_dir(const DataDirs& dirs);
std::filesystem::path engines_dir();

// The record's text as written: "{", one line per key indented by two spaces, "}" without a final line
// break.
std::string engine_info_text(const EngineInfo& info);

// Reads a record's text: an object with `tag`, `variant` and `server_path` as strings (any order, other
// keys ignored, none twice) or an array of exactly these three strings; strict JSON otherwise (no
// byte-order mark, nothing after the value).
Result<EngineInfo> parse_engine_info(std::string_view text);

// The installed engine, or nothing (see the header comment).
std::optional<EngineInfo> read_engine_info(const EngineRecordOptions& options);
std::optional<EngineInfo> read_engine_info();

// Replaces `engine.json` with `info`; the error is the system's text.
Result<void> write_engine_info(const EngineInfo& info, const EngineRecordOptions& options);
Result<void> write_engine_info(const EngineInfo& info);

// The record as the page gets it: {tag, variant, server_path} in this order.
Json serialize_engine_info_fields(const EngineInfo& info);

// The answer of `engine_status`: the record's fields object, or null.
Json engine_status(const EngineRecordOptions& options);

// Empties the settings' `safe_levels`, `no_fit` and `no_spec` and saves the settings, unless all three
// are empty already (then nothing is written). A failed save is not reported; the three then stay as
// they were, in memory as in the file.
void reset_model_fallbacks(SettingsStore& settings, const DataDirs& dirs);
void reset_model_fallbacks(SettingsStore& settings);

}  // namespace quillark
