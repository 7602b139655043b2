// Settings and data folders: portable mode, the data folder and the re-rooting of stored paths.
//
// `portable_root` answers once per process whether the program runs portable (a marker beside the
// executable and a writable `QuillarkData` folder there); `data_dir` derives the data folder on every
// call and creates it (mode 0700: it holds the hub token). `reroot_portable_path` maps a stored path of
// a portable installation that has moved to the same place beside the current executable.
//
// No function here fails or throws: every failure is absorbed as the rules below say. `portable_root`
// takes a one-time initialisation lock on its first call only; the others take no lock. The forms that
// take `DataDirs` or a root explicitly are the same rules with the process's answers replaced, so tests
// run them on temporary folders.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quillark {

// The two answers every data path derives from.
struct DataDirs {
  std::optional<std::filesystem::path> portable_root;  // the executable's folder, portable mode only
  std::filesystem::path app_data;  // installed mode: the folder that holds "Quillark" (XDG data home)
};

// The executable's folder when the program runs portable, else none. The first call decides (through
// `detect_portable_root`); every later call returns that answer without touching the disk.
const std::optional<std::filesystem::path>& portable_root();

// The portable test for an executable at `executable`: a marker beside it ("portable.txt" as a file,
// any entry "portable", a folder "QuillarkData"), then "QuillarkData" created and a two-byte probe file
// ".write-test" written and deleted in it. Any failure means installed mode (none).
std::optional<std::filesystem::path> detect_portable_root(const std::filesystem::path& executable);

// This process's answers: `portable_root()` and the XDG data home ("." when no home is known).
DataDirs process_data_dirs();

// The data folder, created with its missing parents on every call (failures ignored): portable
// <root>/QuillarkData, installed <app_data>/Quillark, after moving a legacy <app_data>/Tessaloop folder to
// that name when nothing exists there yet.
std::filesystem::path data_dir(const DataDirs& dirs);
std::filesystem::path data_dir();

// Maps a stale absolute path of a moved portable installation to the current executable folder, by the
// markers "/QuillarkData/" then "/models/" (case-sensitive, "\" read as "/"). Unchanged in installed
// mode, for an empty text, for a path that exists and for a path no marker maps.
std::string reroot_portable_path(std::string_view path, const std::optional<std::filesystem::path>& root);
std::string reroot_portable_path(std::string_view path);

}  // namespace quillark
