/*
 * Binds the two update commands to the registry as closures that share one read-only copy of the
 * options. A download checks its address, claims the running flag, registers its cancel flag and
 * then blocks in `download_update`. An install starts the installer first and ends the program
 * only once that has succeeded.
 */
#include "update/update_commands.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <memory>

#include "app/app_state.h"
#include "commands/dispatch.h"
#include "update/update_names.h"

namespace quillark {

void attach_update_commands(CommandRegistry& registry, UpdateCommandOptions options) {
  auto shared = std::make_shared<const UpdateCommandOptions>(std::move(options));
  auto running = std::make_shared<std::atomic<bool>>(false);

  registry.attach("download_update", [shared, running](CommandContext& ctx) -> Result<Json> {
    const auto url = ctx.args.get<std::string>("url");
    if (!is_update_url(url)) return Err(std::string(kBadUpdateUrl));
    // The exchange tests and claims the flag in one step, so of two simultaneous calls just one
    // goes on. The refused call returns before `done` exists and so cannot clear the other's
    // claim.
    if (running->exchange(true)) return Err(std::string(kUpdateAlreadyRunning));
    struct Done {
      std::atomic<bool>& flag;
      ~Done() { flag.store(false); }
    } done{*running};
    const CancelFlag cancel = register_download(ctx.state.download_flags, kUpdateDownloadId);
    auto path = download_update(url, shared->update, progress_sink(ctx.host), cancel);
    if (!path) return Err(std::move(path.error()));
    return Json(std::move(*path));
  });

  registry.attach("install_update", [shared](CommandContext& ctx) -> Result<Json> {
    if (auto started = start_installer(ctx.args.get<std::string>("path"), shared->update); !started) {
      return Err(std::move(started.error()));
    }
    if (!ctx.host.request_exit(0)) {
      // Nobody will end the loop: stop the engines here, then end without a reply.
      if (shared->exit_steps) shared->exit_steps(ctx.state);
      std::fflush(stdout);
      std::fflush(stderr);
      ::_exit(0);
    }
    return Json(nullptr);
  });
}

}  // namespace quillark
