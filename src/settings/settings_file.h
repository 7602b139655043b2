// Settings and data folders: the settings file, its load at start-up and its one writer.
//
// `load_settings` turns "settings.json" in the data folder into the record the program runs with: a
// damaged file is set aside as "settings.broken.json" and the defaults are used, a blank models folder
// is chosen, stale portable paths are re-rooted, the former default download lines are replaced, and
// the file is written back when any of that changed the record. It never fails.
//
// `save_settings_file` is the only writer of "settings.json" (mode 0600: it holds the hub token). Two
// calls must never overlap: every caller holds the settings lock of AppState, except the start-up load,
// which runs before AppState exists. Both block on file I/O and never throw.
//
// The rules (`migrate_accel_lines`, `first_start_models_dir`) are pure functions, tested as tables.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/sysinfo.h"
#include "settings/settings.h"
#include "settings/settings_dirs.h"
#include "util/result.h"

namespace quillark {

// The download lines the built-in default replaced; a list holding only these is migrated.
inline constexpr std::string_view kFormerAccelLines[2] = {"https://dl1.quillark.invalid",
                                                          "https://dl2.quillark.invalid"};

// Free space that makes a disk preferred for the first-start models folder: 150 GiB, inclusive.
inline constexpr std::uint64_t kPreferredModelsDiskFree = 150ull << 30;

// <folder>/settings.json.tmp for <folder>/settings.json: the file name's extension becomes "json.tmp".
std::filesystem::path settings_json_tmp_path(const std::filesystem::path& settings_path);

// Writes the record's text to "settings.json.tmp" and renames it over "settings.json"; when that fails,
// replaces "settings.json" through a fresh temporary file instead (the file is never truncated before
// the new bytes are on the disk). Then creates the models folder (failure ignored). The error is the
// system's text of the last failed step; "settings.json" then keeps its previous content.
Result<void> save_settings_file(const Settings& settings, const DataDirs& dirs);
Result<void> save_settings_file(const Settings& settings);

// Normalises the download lines in place: an empty list, or one of blank entries only, becomes the
// default pair (not a change worth saving); blank entries are dropped; a list whose every entry is a
// former default line (trimmed, trailing "/" removed) becomes the default pair. Answers whether the
// last rule applied, which makes the load write the file.
bool migrate_accel_lines(std::vector<std::string>& lines);

// What the first-start rule needs to know beside the disk list.
struct ModelsDiskContext {
  std::filesystem::path home;  // the user's home; the folder used on the file system that holds it
  std::function<bool(const std::filesystem::path&)> writable;  // can the user create a folder here
};

// The first-start models folder of an installed program, or none when no disk qualifies. Removable
// disks are never taken; on the disk that holds the user's home the folder goes into the home, on any
// other disk into its mount point, which must be writable (else the disk is skipped). Among the rest
// the disks that are not HDDs and have at least 150 GiB free are preferred; the most free bytes wins;
// ties go to the disk later in the list. The folder is named "AI-Models".
std::optional<std::filesystem::path> first_start_models_dir(const std::vector<DiskEntry>& disks,
                                                            const ModelsDiskContext& context);

struct LoadOptions {
  DataDirs dirs;
  std::function<std::vector<DiskEntry>()> list_disks;  // read only when a models folder is chosen
  ModelsDiskContext disk_context;
};

// The options of this process: its data folders, the system's disk list, the user's home, access(2).
LoadOptions process_load_options();

Settings load_settings(const LoadOptions& options);
Settings load_settings();

}  // namespace quillark
