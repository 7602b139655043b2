/*
 * Attaches the `cancel_download` command, which passes the shared download flags and its `id`
 * argument on and replies with JSON null.
 */
#include "app/app_state.h"
#include "commands/dispatch.h"
#include "download/progress.h"

namespace quillark {

void attach_download_commands(CommandRegistry& registry) {
  registry.attach("cancel_download", [](CommandContext& ctx) -> Result<Json> {
    cancel_download(ctx.state.download_flags, ctx.args.get<std::string>("id"));
    return Json(nullptr);
  });
}

}  // namespace quillark
