#include "settings/settings_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <system_error>

#include "platform/paths.h"
#include "util/atomic_file.h"
#include "util/file_read.h"
#include "util/text.h"

namespace quillark {
namespace fs = std::filesystem;

namespace {

constexpr const char* kSettingsFileName = "settings.json";
constexpr const char* kBrokenFileName = "settings.broken.json";
constexpr const char* kModelsDiskFolder = "AI-Models";
constexpr const char* kModelsFolder = "models";
constexpr mode_t kPrivateFileMode = 0600;

void create_folder(const std::string& folder) {
  if (folder.empty()) return;
  std::error_code ec;
  fs::create_directories(fs::path(folder), ec);
}

// Keeps a copy of a damaged settings file beside it; when no copy can be written the file itself is
// moved aside. False when neither worked: the damaged file must then stay as it is.
bool set_aside(const fs::path& file, const fs::path& broken, std::string_view bytes) {
  if (write_file_atomic(broken, bytes, kPrivateFileMode)) return true;
  return ::rename(file.c_str(), broken.c_str()) == 0;
}

// `inner` is `outer` or lies below it, compared part by part.
bool path_within(const fs::path& inner, const fs::path& outer) {
  fs::path a = inner.lexically_normal();
  fs::path b = outer.lexically_normal();
  auto outer_end = std::mismatch(b.begin(), b.end(), a.begin(), a.end()).first;
  if (outer_end == b.end()) return true;
  // "/home/" against "/home": a trailing empty part of the outer path matches nothing else.
  return std::next(outer_end) == b.end() && outer_end->empty();
}

bool is_former_line(const std::string& line) {
  std::string_view normal = trim(line);
  while (normal.ends_with('/')) normal.remove_suffix(1);
  return normal == kFormerAccelLines[0] || normal == kFormerAccelLines[1];
}

std::vector<std::string> default_accel_lines() {
  return {std::string(kDefaultAccelLines[0]), std::string(kDefaultAccelLines[1])};
}

}  // namespace

fs::path settings_json_tmp_path(const fs::path& settings_path) {
  fs::path tmp = settings_path;
  tmp.replace_extension(".json.tmp");
  return tmp;
}

Result<void> save_settings_file(const Settings& settings, const DataDirs& dirs) {
  std::string text = write_settings_text(settings);
  fs::path path = data_dir(dirs) / kSettingsFileName;
  fs::path tmp = settings_json_tmp_path(path);
  Result<void> saved = write_whole_file(tmp, text, kPrivateFileMode);
  if (saved && ::rename(tmp.c_str(), path.c_str()) != 0) saved = Err(os_error_text(errno));
  if (!saved) {
    // The fixed temporary name is unusable (a folder of that name, say): replace the file through a
    // fresh temporary file, so a failure part-way leaves the old content in place.
    saved = write_file_atomic(data_dir(dirs) / kSettingsFileName, text, kPrivateFileMode);
    if (!saved) return saved;
  }
  create_folder(settings.models_dir);
  return {};
}

Result<void> save_settings_file(const Settings& settings) { return save_settings_file(settings, process_data_dirs()); }

bool migrate_accel_lines(std::vector<std::string>& lines) {
  std::erase_if(lines, [](const std::string& line) { return trim(line).empty(); });
  if (lines.empty()) {
    lines = default_accel_lines();
    return false;
  }
  if (!std::all_of(lines.begin(), lines.end(), is_former_line)) return false;
  lines = default_accel_lines();
  return true;
}

std::optional<fs::path> first_start_models_dir(const std::vector<DiskEntry>& disks, const ModelsDiskContext& context) {
  // The disk whose file system holds the home: the longest mount point that contains it.
  const DiskEntry* home_disk = nullptr;
  if (!context.home.empty()) {
    for (const DiskEntry& disk : disks) {
      if (path_within(context.home, disk.mount) &&
          (home_disk == nullptr || disk.mount.size() >= home_disk->mount.size())) {
        home_disk = &disk;
      }
    }
  }
  std::optional<fs::path> preferred, fallback;
  std::uint64_t preferred_free = 0, fallback_free = 0;
  for (const DiskEntry& disk : disks) {
    if (disk.removable) continue;
    fs::path folder;
    if (&disk == home_disk) {
      folder = context.home / kModelsDiskFolder;
    } else if (context.writable && context.writable(disk.mount)) {
      folder = fs::path(disk.mount) / kModelsDiskFolder;
    } else {
      continue;
    }
    // ">=": of equal disks the later one in the list wins.
    if (!fallback || disk.free_bytes >= fallback_free) {
      fallback = folder;
      fallback_free = disk.free_bytes;
    }
    if (disk.kind != DiskKind::Hdd && disk.free_bytes >= kPreferredModelsDiskFree &&
        (!preferred || disk.free_bytes >= preferred_free)) {
      preferred = folder;
      preferred_free = disk.free_bytes;
    }
  }
  return preferred ? preferred : fallback;
}

LoadOptions process_load_options() {
  LoadOptions options;
  options.dirs = process_data_dirs();
  options.list_disks = [] { return read_disks("/"); };
  options.disk_context.home = home_dir();
  options.disk_context.writable = [](const fs::path& folder) { return ::access(folder.c_str(), W_OK) == 0; };
  return options;
}

Settings load_settings(const LoadOptions& options) {
  fs::path dir = data_dir(options.dirs);
  fs::path file = dir / kSettingsFileName;
  Settings settings = default_settings();
  bool changed = false;
  bool keep_damaged_file = false;

  if (std::optional<std::string> text = read_whole_file(file)) {
    Result<Settings> read = is_valid_utf8(*text) ? read_settings_text(*text) : Err("invalid UTF-8");
    if (read) {
      settings = std::move(*read);
    } else {
      keep_damaged_file = !set_aside(file, dir / kBrokenFileName, *text);
    }
  } else {
    // A file that exists but cannot be read (no access, an I/O error) counts as missing, yet it may
    // hold everything the user configured: it is never written over.
    std::error_code ec;
    keep_damaged_file = fs::exists(file, ec);
  }

  const std::optional<fs::path>& root = options.dirs.portable_root;
  if (trim(settings.models_dir).empty()) {
    fs::path chosen;
    if (root) {
      chosen = *root / kModelsFolder;
    } else {
      std::vector<DiskEntry> disks = options.list_disks ? options.list_disks() : std::vector<DiskEntry>{};
      chosen = first_start_models_dir(disks, options.disk_context).value_or(dir / kModelsFolder);
    }
    settings.models_dir = lossy_utf8(chosen.native());
    changed = true;
  } else if (root) {
    std::string rerooted = reroot_portable_path(settings.models_dir, root);
    if (rerooted != settings.models_dir) {
      settings.models_dir = std::move(rerooted);
      for (std::string& path : settings.imported) path = reroot_portable_path(path, root);
      changed = true;
    }
  }

  if (migrate_accel_lines(settings.accel_lines)) changed = true;
  create_folder(settings.models_dir);
  // A damaged file that could be neither copied nor moved aside is never written over: the program
  // runs on the defaults in memory and the user's file stays for repair.
  if (changed && !keep_damaged_file) (void)save_settings_file(settings, options.dirs);
  return settings;
}

Settings load_settings() { return load_settings(process_load_options()); }

}  // namespace quillark
