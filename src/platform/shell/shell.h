// The desktop shell: the program's one window on GTK3 and WebKitGTK 4.1. This header is free of GTK;
// shell.cpp is the only code in the program that includes GTK or WebKit.
//
// The window "main" shows the embedded page files through the scheme quillark://localhost (an origin
// that never changes: the page's local storage lives under it). The bridge script that defines
// `window.quillark` is injected at document start into the top frame of that origin only and carries a
// per-launch token; a page message without the token, or arriving while the view shows anything else,
// is refused. `request_exit` ends the loop once the page has had the calling command's reply (a round
// trip through the page after the reply, with a 2 s limit for a page that no longer answers).
// Navigations away from the app's origin are refused; links the opener rule accepts
// (target "_blank", or a left click with Ctrl or Shift, on http, https, mailto and tel) go to
// `open_external`. Dropped files reach the page as the events "drag-over", "drag-leave" and "drop"
// and never navigate the view.
//
// Threads: `open`, `create_main_window` and `run_loop` belong to the main thread, as do the theme
// setter and every GTK call. `emit`, the reply of a call and the dialogs may be used from any thread:
// they are posted to the main loop in order (events queued together reach the page in one script run)
// and never run on the posting thread, not even while the loop is not running (run_on_main); what is
// posted after the loop has ended is dropped with the process.
// `Dialogs` members block their calling thread until the user answers, so they must not be called on
// the main thread. The shell lives until the process ends (`run` ends with `_exit`).
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "commands/dispatch.h"
#include "platform/shell/assets.h"
#include "util/result.h"

namespace quillark {

struct ShellOptions {
  AssetTable assets;                  // the page files
  std::filesystem::path webview_dir;  // the web view's data folder (local storage, caches)
  // Opens an address with the system (links of the opener rule).
  std::function<Result<void>(const std::string& uri)> open_external;
  // Where the system lists its GPU devices. Without a render node ("renderD*") there, the web engine's
  // GL would run in the CPU-emulated driver, so the view draws without GL (less CPU and memory).
  std::filesystem::path gpu_devices_dir = "/dev/dri";
};

// Routes one command call from the page; false when the name is no command (the shell then answers
// "Command {} not found").
using PageDispatch = std::function<bool(std::string_view name, Json args, const Responder& reply)>;

// Removes WEBKIT_INSPECTOR_SERVER and WEBKIT_INSPECTOR_HTTP_SERVER from the environment. With either
// set, the web engine serves an unauthenticated remote inspector that runs any script in the app's
// page, bridge included. Must run before the web context is made: release builds call it in `open`.
void clear_inspector_variables();

class DesktopShell : public CommandHost {
 public:
  // Connects to the display and prepares the web view's context. Fails when there is no display. In
  // release builds it first removes the web engine's remote-inspector variables from the environment.
  // Caps the process's malloc arenas at two (glibc's `M_ARENA_MAX`), so call it before other threads
  // start allocating.
  static Result<std::unique_ptr<DesktopShell>> open(ShellOptions options);

  // Where page calls go. Set before `create_main_window`.
  virtual void set_dispatch(PageDispatch dispatch) = 0;

  // Creates the window "main" hidden, sizes it from its monitor's work area and scale
  // (`fit_window_size`), centres it, then shows it; with `autostart` it is minimised before and again
  // after showing. Loads the page.
  virtual Result<void> create_main_window(bool autostart) = 0;

  // Runs the main loop until the window is closed or the process gets SIGTERM, SIGINT or SIGHUP (from
  // `open` on, these signals end the loop instead of the process, so the caller's exit steps run).
  virtual void run_loop() = 0;

  // The exit code a command asked for through `request_exit`, else 0. Read after `run_loop`.
  virtual int exit_code() const = 0;
};

}  // namespace quillark
