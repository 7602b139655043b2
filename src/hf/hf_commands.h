// The model hub commands: `search_hf` and `repo_quants`, asynchronous (each makes hub requests).
//
// The handlers take the settings snapshot and the cached connectivity status from AppState and hand
// them, with the hub's fixed origins, to the hub code.
#pragma once

#include "hf/hub_urls.h"

namespace quillark {

class CommandRegistry;

// The origins this build talks to (the build settings).
HubOrigins build_hub_origins();

void attach_hf_commands(CommandRegistry& registry, const HubOrigins& origins = build_hub_origins());

}  // namespace quillark
