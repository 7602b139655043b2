// The commands of the remote providers: `api_list`, `api_save`, `api_stream`, `api_abort` (synchronous)
// and `api_models` (asynchronous). The store lives in the data folder, the keys' secret under the XDG
// config folder; running streams are in AppState::stream_tasks. Events: "api-stream".
#pragma once

namespace quillark {

class CommandRegistry;

void attach_apis_commands(CommandRegistry& registry);

}  // namespace quillark
