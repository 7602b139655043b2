// The shared application state.
//
// AppState is built once by start_app_state() (app/app.h) before anything can call a command and lives until the
// process ends. Each member sits behind its own lock (the settings change only through `update_settings`); a handler
// takes one lock at a time, copies or changes what it needs and lets go before it takes another. `server` and
// `server_log` are shared handles because the model server's reader and watcher threads keep them beyond any one
// command.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "apis/relay.h"
#include "download/progress.h"
#include "hardware/cache.h"
#include "hardware/hardware_info.h"
#include "network/net_status.h"
#include "server/server_process.h"
#include "settings/settings.h"
#include "settings/settings_store.h"
#include "util/guarded.h"

namespace quillark {

struct AppState {
  explicit AppState(Settings loaded, SettingsStore::FileWriter write_settings = {})
      : settings(std::move(loaded), std::move(write_settings)) {}

  SettingsStore settings;
  Guarded<std::optional<HardwareInfo>> hardware;
  std::shared_ptr<ServerSlot> server = std::make_shared<ServerSlot>();
  std::shared_ptr<EngineLog> server_log = std::make_shared<EngineLog>();
  DownloadFlags download_flags;
  // Model download ids whose download runs now: a second call for one of them is refused.
  Guarded<std::unordered_set<std::string>> running_downloads;
  Guarded<NetStatus> net_status;
  // Counts the checks started by the start-up task and by settings changes: a check stores its result
  // only when no later one has started, so a slow check of the old settings cannot undo a newer one.
  std::atomic<std::uint64_t> net_checks_started{0};
  StreamRegistry stream_tasks;  // running remote chat streams by request id
  // Set while `install_engine` runs, so a second installation is refused.
  std::atomic<bool> engine_install_running{false};
  // Set while `install_image_engine` or `import_image_engine_zip` runs: both write the image engine's folder.
  std::atomic<bool> image_engine_install_running{false};
};

// The slots the hardware cache works on (hardware/cache.h).
inline HardwareSlots hardware_slots(AppState& state) {
  return {state.hardware, *state.server,
          [&state] { return state.settings.read([](const Settings& settings) { return settings.gpu_override; }); }};
}

// An independent copy of the settings record (settings/settings_store.h).
inline Settings settings_snapshot(const AppState& state) { return settings_snapshot(state.settings); }

}  // namespace quillark
