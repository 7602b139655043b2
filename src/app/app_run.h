// The program's start-up and exit around the desktop shell: what `run()` (app/app.h) does.
//
// Kept out of `quillark_core` so the core (and the test host) never links GTK: the `quillark`
// executable and the shell's window tests link this. Main thread only; it never returns.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "commands/dispatch.h"
#include "platform/shell/assets.h"
#include "util/result.h"

namespace quillark {

struct RunOptions {
  AssetTable assets;  // the page files: ui_assets() in the product
  // Opens links of the opener rule: open_url in the product.
  std::function<Result<void>(const std::string&)> open_external;
  // Window tests only (never set by the product): calls answered before the command table.
  std::function<bool(std::string_view name, Json args, const Responder& reply, CommandHost& host)> test_dispatch;
};

// Start-up (settings, AppState, commands, the window, start-up tasks), the main loop, then the exit
// steps and `_exit` with the code a command asked for (`CommandHost::request_exit`), else 0. When the shell cannot be
// built (no display), "启动失败: {reason}" in the session's language (`start_failed_line`) goes to
// standard error and the process ends with exit code 101.
[[noreturn]] void run_program(const RunOptions& options);

}  // namespace quillark
