// The model server's commands: `start_model`, `stop_model`, `server_status`, `server_logs`,
// `load_progress`, `last_crash`, `live_stats`, `record_tps` and `restore_vision`. Thin adaptors from
// AppState to the server module; `stop_model`, `server_status`, `server_logs`, `load_progress`,
// `last_crash` and `restore_vision` run on the main thread and never wait for more than a lock (and a
// bounded stop).
#pragma once

#include "launch/launcher.h"

namespace quillark {

struct AppState;
class CommandRegistry;

// The launcher's view of `state`, answering events through `host`.
LaunchSlots launch_slots(AppState& state, CommandHost& host);

void attach_server_commands(CommandRegistry& registry);

}  // namespace quillark
