// The installed image engine: its record "engine.json" in the image engine's folder "sd" of the
// engines folder, and the command `image_engine_status`.
//
// `ImgEngine` is the chat engine's record shape (tag, variant, server path) and shares its writer and
// reader (engine/engine_record.h): the text is the object with "tag", "variant" and "server_path" in
// this order, indented by two spaces, no final line break, written through a temporary file and a
// rename. The reader takes the object form only; a missing, unreadable or malformed file, or a record
// whose server path no longer exists, all mean "no engine". In portable mode a stale server path is
// re-rooted at the current installation and written back before the existence check.
//
// The folder "sd" also holds one folder per installed build ("{tag}-{variant}") and "downloads".
// Blocking file I/O; no lock; never throws. Safe from any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "engine/engine_record.h"
#include "settings/settings_dirs.h"
#include "util/json.h"
#include "util/result.h"

namespace quillark {

class CommandRegistry;

using ImgEngine = EngineInfo;

#ifdef _WIN32
inline constexpr std::string_view kImageServerExecutable = "sd-server.exe";
#else
inline constexpr std::string_view kImageServerExecutable = "sd-server";
#endif

// The engines folder's "sd", created with its parents when missing (a failure is ignored).
std::filesystem::path image_engine_dir(const DataDirs& dirs);
std::filesystem::path image_engine_dir();

// Where the image engine's record lives and how its path is re-rooted: `engines_dir` is the folder
// "sd", the object form only.
EngineRecordOptions image_engine_record_options(const DataDirs& dirs);
EngineRecordOptions image_engine_record_options();

// The installed image engine, or nothing (see above). The launch takes `server_path` from here.
std::optional<ImgEngine> read_image_engine_info(const EngineRecordOptions& options);
std::optional<ImgEngine> read_image_engine_info();

// The text of "engine.json" for `info`.
std::string write_image_engine_info(const ImgEngine& info);

// Replaces "engine.json" with `info`; the error is the system's text.
Result<void> store_image_engine_info(const ImgEngine& info, const EngineRecordOptions& options);

// The answer of `image_engine_status`: {tag, variant, server_path} or null.
Json image_engine_status(const EngineRecordOptions& options);

}  // namespace quillark
