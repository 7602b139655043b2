#include "platform/autostart.h"

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "platform/paths.h"
#include "util/atomic_file.h"
#include "util/text.h"

namespace quillark {
namespace fs = std::filesystem;

namespace {

constexpr const char* kAutostartSwitch = "--autostart";

fs::path entry_path(const AutostartOptions& options) {
  fs::path dir = options.autostart_dir.empty() ? xdg_config_home() / "autostart" : options.autostart_dir;
  return dir / kAutostartFileName;
}

Result<fs::path> entry_executable(const AutostartOptions& options) {
  return options.executable ? options.executable() : executable_path();
}

// One argument of an Exec line, quoted by the desktop-entry rules: inside double quotes a quote,
// backquote, dollar sign and backslash take a backslash; a percent sign is doubled since it would
// start a field code.
std::string quote_exec_argument(const std::string& argument) {
  std::string quoted = "\"";
  for (char c : argument) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  return quoted;
}

// A value of a desktop-entry string key: backslashes doubled and line breaks, tabs and carriage returns
// written as their escapes, so the value stays on its one line.
std::string escape_entry_value(const std::string& value) {
  std::string escaped;
  for (char c : value) {
    switch (c) {
      // clang-format off
      case '\\': escaped += "\\\\"; break;
      case '\n': escaped += "\\n"; break;
      case '\t': escaped += "\\t"; break;
      case '\r': escaped += "\\r"; break;
      default: escaped += c;
        // clang-format on
    }
  }
  return escaped;
}

std::string change_failed(const std::string& reason) { return "修改开机启动失败：" + reason; }

}  // namespace

std::string autostart_entry_text(const std::string& executable) {
  std::string exec = quote_exec_argument(executable) + " " + kAutostartSwitch;
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Quillark\n"
         "Exec=" +
         escape_entry_value(exec) +
         "\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

bool autostart_entry_exists(const AutostartOptions& options) {
  std::error_code ec;
  return fs::is_regular_file(entry_path(options), ec);
}

Result<void> set_autostart_entry(bool on, const AutostartOptions& options) {
  Result<fs::path> executable = entry_executable(options);
  if (!executable) return Err("找不到程序路径：" + executable.error());
  fs::path path = entry_path(options);
  if (!on) {
    if (!autostart_entry_exists(options)) return {};
    if (std::remove(path.c_str()) != 0) return Err(change_failed(os_error_text(errno)));
    return {};
  }
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return Err(change_failed(os_error_text(ec.value())));
  std::string text = autostart_entry_text(lossy_utf8(executable->native()));
  if (Result<void> written = write_file_atomic(path, text, 0644); !written) {
    return Err(change_failed(written.error()));
  }
  return {};
}

void refresh_autostart_entry(const AutostartOptions& options) {
  if (autostart_entry_exists(options)) (void)set_autostart_entry(true, options);
}

}  // namespace quillark
