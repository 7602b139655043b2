/*
 * Each lookup tries the environment first and accepts only an absolute value, then builds on the
 * home folder, which itself falls back to the password database. An empty path means "unknown" and
 * is passed on as it is, because joining onto it would give a relative path such as
 * ".local/share". The Pictures lookup reads user-dirs.dirs under the config folder and leaves its
 * text to a parser that touches no file.
 */
#include "platform/paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>
#include <vector>

#include "util/text.h"

namespace quillark {
namespace fs = std::filesystem;

namespace {

// An environment value that the XDG rules accept: set, non-empty and absolute.
fs::path absolute_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || value[0] != '/') return {};
  return fs::path(value);
}

}  // namespace

Result<fs::path> executable_path() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return Err(os_error_text(ec.value()));
  return exe;
}

fs::path home_dir() {
  if (fs::path home = absolute_env("HOME"); !home.empty()) return home;
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf may answer -1 for "no fixed limit", hence the fallback size.
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  // A missing entry also returns 0, with `found` left null. The entry's strings live in `buffer`,
  // so the path is copied out before returning.
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && found->pw_dir[0] == '/') {
    return fs::path(found->pw_dir);
  }
  return {};
}

fs::path xdg_data_home() {
  if (fs::path dir = absolute_env("XDG_DATA_HOME"); !dir.empty()) return dir;
  fs::path home = home_dir();
  return home.empty() ? home : home / ".local" / "share";
}

fs::path xdg_config_home() {
  if (fs::path dir = absolute_env("XDG_CONFIG_HOME"); !dir.empty()) return dir;
  fs::path home = home_dir();
  return home.empty() ? home : home / ".config";
}

fs::path xdg_cache_home() {
  if (fs::path dir = absolute_env("XDG_CACHE_HOME"); !dir.empty()) return dir;
  fs::path home = home_dir();
  return home.empty() ? home : home / ".cache";
}

std::optional<fs::path> user_dirs_entry(std::string_view text, std::string_view key, const fs::path& home) {
  std::optional<fs::path> found;
  for (std::string_view line : split_lines(text)) {
    line = trim(line);
    if (line.empty() || line.front() == '#' || !line.starts_with(key)) continue;
    line.remove_prefix(key.size());
    line = trim(line);
    // Also drops longer names that merely start with `key`, such as XDG_PICTURES_DIR_OLD.
    if (!line.starts_with('=')) continue;
    line = trim(line.substr(1));
    // The size test keeps a lone quote from counting as both ends.
    if (line.size() < 2 || line.front() != '"' || line.back() != '"') continue;
    line = line.substr(1, line.size() - 2);
    std::string value;
    for (std::size_t i = 0; i < line.size(); ++i) {
      if (line[i] == '\\' && i + 1 < line.size()) ++i;
      value += line[i];
    }
    if (value == "$HOME" || value.starts_with("$HOME/")) {
      if (home.empty()) continue;
      // "$HOME/Art" leaves "/Art", then "Art"; with its slash kept, `home / rest` would discard
      // `home`.
      std::string rest = value.substr(5);
      while (rest.starts_with('/')) rest.erase(0, 1);
      found = rest.empty() ? home : home / rest;
    } else if (value.starts_with('/')) {
      found = fs::path(value);
    }
  }
  return found;
}

fs::path xdg_pictures_dir() {
  const fs::path home = home_dir();
  if (const fs::path config = xdg_config_home(); !config.empty()) {
    std::ifstream file(config / "user-dirs.dirs", std::ios::binary);
    if (file) {
      std::ostringstream text;
      text << file.rdbuf();
      if (auto named = user_dirs_entry(text.str(), "XDG_PICTURES_DIR", home)) return *named;
    }
  }
  return home.empty() ? home : home / "Pictures";
}

}  // namespace quillark
