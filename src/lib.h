// Application core: the shared `AppState` and the program's start-up.
//
// AppState is built once by run() before anything can call a command and lives until the process ends.
// Each member sits behind its own lock; a handler takes one lock at a time, copies or changes what it
// needs and lets go before it takes another. `server` and `server_log` are shared handles because the
// model server's reader and watcher threads keep them beyond any one command.
#pragma once

#include <atomic>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "hardware/hardware_info.h"
#include "network.h"
#include "server.h"
#include "settings.h"
#include "util/guarded.h"

namespace quillark {

using CancelFlag = std::shared_ptr<std::atomic<bool>>;

struct AppState {
  explicit AppState(Settings loaded) : settings(std::move(loaded)) {}

  Guarded<Settings> settings;
  Guarded<std::optional<HardwareInfo>> hardware;
  std::shared_ptr<Guarded<std::optional<ModelServerProcess>>> server =
      std::make_shared<Guarded<std::optional<ModelServerProcess>>>();
  std::shared_ptr<Guarded<std::deque<std::string>>> server_log =
      std::make_shared<Guarded<std::deque<std::string>>>();
  Guarded<std::unordered_map<std::string, CancelFlag>> download_flags;
  Guarded<NetStatus> net_status;
};

class CommandRegistry;

// The start-up steps before the window (settings, the process-wide values they seed, AppState). run()
// and the test host both begin with it, so commands see the same state in both.
std::unique_ptr<AppState> start_app_state();

// Attaches the command handlers of every subsystem (each area's attach_<area>_commands).
void attach_commands(CommandRegistry& registry);

// In portable mode the web view's data folder, `webview` inside the data folder; otherwise none.
std::optional<std::filesystem::path> webview_data_dir();

// The exit steps, on the main thread after the window's loop has ended: stops what the program started
// outside itself, then kills every child process still alive. Blocks until the engines have ended.
void run_exit_steps(AppState& state);

// The program: start-up, the window's event loop, the exit steps; ends the process (exit code 0, or
// 101 when the window cannot be built). Defined in app_run.cpp, outside the core.
int run(int argc, char** argv);

}  // namespace quillark
