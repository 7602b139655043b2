// Program update commands: `download_update` (asynchronous) and `install_update` (synchronous).
//
// `download_update` refuses a second call while one runs ("下载新版本失败：已经在下载了"), so two calls
// never write one file and the running one stays cancellable through `cancel_download` {id "update"}.
// `install_update` starts the installer, then asks the host to end the program with exit code 0 once
// its null reply has reached the page; a host that cannot take the request gets the exit steps run here
// and the process ends at once with 0.
#pragma once

#include <functional>

#include "update/update.h"

namespace quillark {

class CommandRegistry;
struct AppState;

struct UpdateCommandOptions {
  UpdateOptions update;
  // The program's exit steps, for an exit the host could not take (app/app.h `run_exit_steps`).
  std::function<void(AppState&)> exit_steps;
};

void attach_update_commands(CommandRegistry& registry, UpdateCommandOptions options);

}  // namespace quillark
