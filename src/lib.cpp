#include "lib.h"

#include <cstdio>

#include "commands/dispatch.h"
#include "download/progress.h"
#include "hardware/hardware_commands.h"
#include "monitor.h"
#include "imagegen.h"
#include "settings_commands.h"
#include "settings_file.h"
#include "system_commands.h"

namespace quillark {

std::unique_ptr<AppState> start_app_state() {
  Settings settings = load_settings();
  // The process-wide values that follow the settings: the works folder and the measured speeds.
  set_images_dir_override(settings.images_dir);
  tps_table().set(settings.tps_records);
  return std::make_unique<AppState>(std::move(settings));
}

void attach_commands(CommandRegistry& registry) {
  // One line per subsystem, as each lands: attach_<area>_commands(registry);
  attach_download_commands(registry);
  attach_hardware_commands(registry);
  attach_monitor_commands(registry);
  attach_settings_commands(registry);
  attach_system_commands(registry);
  (void)registry;
}

int run(int, char**) {
  auto state = start_app_state();
  CommandRegistry registry;
  attach_commands(registry);
  std::puts("Quillark 3.2.0: the window is not built yet; use quillark-testhost to call commands.");
  return 0;
}

}  // namespace quillark
