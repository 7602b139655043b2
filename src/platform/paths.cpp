#include "platform/paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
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
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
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

}  // namespace quillark
