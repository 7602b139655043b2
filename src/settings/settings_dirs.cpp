/*
 * Works out where the program keeps its data and repairs stored paths once a portable folder has
 * moved. The portable answer is found once and joined with the XDG data home in a `DataDirs`; the
 * data folder is derived from that pair afresh on each call. Disk queries pass an `error_code`, so
 * a failure leads to a fallback value instead of an exception.
 */
#include "settings/settings_dirs.h"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "platform/paths.h"
#include "util/atomic_file.h"
#include "util/text.h"

namespace quillark {
namespace fs = std::filesystem;

namespace {

constexpr const char* kPortableMarkerFile = "portable.txt";
constexpr const char* kPortableMarker = "portable";
constexpr const char* kPortableDataName = "QuillarkData";
constexpr const char* kWriteProbeName = ".write-test";
constexpr const char* kInstalledDataName = "Quillark";
constexpr const char* kLegacyDataName = "Tessaloop";

// Creates `dir` (its missing parents with the usual mode, itself private to the user) and tells
// whether a folder stands there afterwards.
bool make_private_dir(const fs::path& dir) {
  std::error_code ec;
  // mkdir creates one level only, so the parents must exist first; a failure here shows up as a
  // failed mkdir below.
  if (dir.has_parent_path()) fs::create_directories(dir.parent_path(), ec);
  if (::mkdir(dir.c_str(), 0700) == 0) return true;
  // EEXIST is also reported for a plain file of that name, hence the type check. A folder that was
  // already there keeps its mode.
  return errno == EEXIST && fs::is_directory(dir, ec);
}

// A path as UTF-8 text; bytes that are not UTF-8 become U+FFFD.
std::string path_text(const fs::path& path) { return lossy_utf8(path.native()); }

bool path_exists(const std::string& path) {
  std::error_code ec;
  return fs::exists(fs::path(path), ec);
}

std::string join_text(const std::string& folder, std::string_view name) {
  std::string joined = folder;
  if (joined.empty() || joined.back() != '/') joined += '/';
  joined += name;
  return joined;
}

}  // namespace

std::optional<fs::path> detect_portable_root(const fs::path& executable) {
  fs::path folder = executable.parent_path();
  if (folder.empty()) return std::nullopt;
  std::error_code ec;
  bool marked = fs::is_regular_file(folder / kPortableMarkerFile, ec) || fs::exists(folder / kPortableMarker, ec) ||
                fs::is_directory(folder / kPortableDataName, ec);
  if (!marked) return std::nullopt;
  fs::path data = folder / kPortableDataName;
  if (!make_private_dir(data)) return std::nullopt;
  fs::path probe = data / kWriteProbeName;
  // An existing folder may still be on a read-only medium, so only a real write proves that
  // portable mode can work.
  if (!write_whole_file(probe, "ok", 0600)) return std::nullopt;
  fs::remove(probe, ec);
  return folder;
}

const std::optional<fs::path>& portable_root() {
  // A failed lookup is kept as well: the static is initialised once, and concurrent first callers
  // wait for it.
  static const std::optional<fs::path> root = []() -> std::optional<fs::path> {
    Result<fs::path> exe = executable_path();
    if (!exe) return std::nullopt;
    return detect_portable_root(*exe);
  }();
  return root;
}

DataDirs process_data_dirs() {
  fs::path app_data = xdg_data_home();
  return DataDirs{portable_root(), app_data.empty() ? fs::path(".") : app_data};
}

fs::path data_dir(const DataDirs& dirs) {
  fs::path dir;
  if (dirs.portable_root) {
    dir = *dirs.portable_root / kPortableDataName;
  } else {
    fs::path base = dirs.app_data.empty() ? fs::path(".") : dirs.app_data;
    dir = base / kInstalledDataName;
    std::error_code ec;
    // `symlink_status` does not follow links, so a dangling link named "Quillark" counts as
    // present and the legacy folder stays where it is.
    fs::file_status status = fs::symlink_status(dir, ec);
    if (ec || !fs::exists(status)) {
      fs::path legacy = base / kLegacyDataName;
      if (fs::is_directory(legacy, ec)) fs::rename(legacy, dir, ec);  // a lost race or failure is fine
    }
  }
  // Must come after the legacy move: creating the folder earlier would make the new name exist and
  // the old data would never be taken over.
  make_private_dir(dir);
  return dir;
}

fs::path data_dir() { return data_dir(process_data_dirs()); }

std::string reroot_portable_path(std::string_view path, const std::optional<fs::path>& root) {
  std::string input(path);
  if (!root || input.empty() || path_exists(input)) return input;
  std::string normal = input;
  for (char& c : normal) {
    if (c == '\\') c = '/';
  }
  std::string folder = path_text(*root);
  for (std::string_view marker : {std::string_view("/QuillarkData/"), std::string_view("/models/")}) {
    size_t at = normal.find(marker);
    if (at == std::string::npos) continue;
    // `at + 1` skips the marker's leading slash: with root "/new", "/old/QuillarkData/a.bin"
    // becomes "/new/QuillarkData/a.bin".
    std::string candidate = join_text(folder, std::string_view(normal).substr(at + 1));
    // A "/QuillarkData/" candidate counts only if it exists, otherwise the "/models/" marker gets
    // its turn; a "/models/" candidate is returned even when nothing is there.
    if (path_exists(candidate) || marker == "/models/") return candidate;
  }
  constexpr std::string_view kModelsEnd = "/models";
  // A path that ends in the folder itself, such as "D:\Q\models", has no slash after "models" and
  // so slips past the marker loop.
  if (normal.size() >= kModelsEnd.size() && normal.ends_with(kModelsEnd)) return join_text(folder, "models");
  return input;
}

std::string reroot_portable_path(std::string_view path) { return reroot_portable_path(path, portable_root()); }

}  // namespace quillark
