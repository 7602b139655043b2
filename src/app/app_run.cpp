#include "app/app_run.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "app/app.h"
#include "app/startup_network.h"
#include "catalog/catalog.h"
#include "mcp/mcp_commands.h"
#include "platform/autostart.h"
#include "platform/opener.h"
#include "platform/process.h"
#include "platform/shell/rules.h"
#include "platform/shell/shell.h"
#include "settings/settings_dirs.h"
#include "util/runtime.h"

namespace quillark {

namespace {

// The program could not be built: the error to the terminal in the session's language, exit code 101.
[[noreturn]] void start_failed(const std::string& error) {
  const std::string line =
      start_failed_line(std::getenv("LC_ALL"), std::getenv("LC_MESSAGES"), std::getenv("LANG"), error);
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
  _exit(101);
}

}  // namespace

[[noreturn]] void run_program(const RunOptions& options) {
  ignore_sigpipe();
  auto state = start_app_state();
  static CommandRegistry registry;  // lives until _exit, as do the state and the shell
  attach_commands(registry);

  ShellOptions shell_options;
  shell_options.assets = options.assets;
  shell_options.webview_dir = webview_data_dir();
  shell_options.open_external = options.open_external;
  auto opened = DesktopShell::open(std::move(shell_options));
  if (!opened) start_failed(opened.error());
  DesktopShell& shell = **opened;
  static Dispatcher* dispatcher = new Dispatcher(*state, shell, registry);
  shell.set_dispatch([&shell, test = options.test_dispatch](std::string_view name, Json args, const Responder& reply) {
    if (test && test(name, args, reply, shell)) return true;
    return dispatcher->dispatch_command(name, std::move(args), reply);
  });

  // setup_app: the window, then start with the session renewed where an entry exists.
  if (auto created = shell.create_main_window(has_autostart_arg()); !created) start_failed(created.error());
  refresh_autostart_entry();
  recheck_connectivity_on_settings_change(*state, shell, startup_network_options());
  // The start-up tasks: the connectivity check and catalog refresh, and the MCP servers.
  task_runtime().spawn([&app_state = *state, &shell] {
    startup_network_task(app_state, shell, catalog_cache(), startup_network_options());
  });
  task_runtime().spawn([] { start_mcp_servers(); });

  shell.run_loop();

  run_exit_steps(*state);
  std::fflush(stdout);
  std::fflush(stderr);
  // No static destructors: pool threads may still run (util/runtime.h).
  _exit(shell.exit_code());
}

int run(int, char**) {
  run_program({ui_assets(), [](const std::string& uri) { return open_url(uri); }, {}});
}

}  // namespace quillark
