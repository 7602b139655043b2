// Network commands: `set_accel_nodes`, `set_preferred_line` (synchronous) and `network_status`,
// `ping_servers`, `test_lines` (asynchronous).
//
// The two setters change the line settings in AppState and save the file while they hold the settings
// lock (through `change_line_settings`), and answer `LineStatus`; an unchanged node list writes
// nothing. `network_status` answers the cached `NetStatus` once a check has completed, unless asked to
// refresh; a check replaces the record whole. The latency commands read a settings snapshot and change
// nothing. No handler holds a lock across a request.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "network/connectivity.h"
#include "network/latency.h"
#include "settings/settings.h"
#include "settings/settings_dirs.h"
#include "util/json.h"
#include "util/result.h"

namespace quillark {

class CommandRegistry;
struct AppState;

// The outside addresses of the connectivity check. The hub base follows the user's `custom_mirror`
// by the hub code's rule, so it arrives as a function.
struct ConnectivityTargets {
  std::function<std::string(const Settings&)> hub_base;
  std::string github_api;  // origin of the GitHub REST API
  std::string mirror;      // origin of the public hub mirror
};

// The three probe addresses for `settings`: the hub base and the mirror followed by
// "/api/models?limit=1", the GitHub API followed by "/zen"; no mirror probe when it is switched off.
ConnectivityProbes connectivity_probes(const Settings& settings, const ConnectivityTargets& targets);

struct NetworkCommandOptions {
  ConnectivityTargets targets;
  ReachProbeOptions probe;
  PingTimeouts ping;
  Resolver resolve = system_resolve;
  DataDirs dirs;  // where the settings file is saved
};

Result<Json> set_accel_nodes(AppState& state, const std::vector<AccelNode>& nodes, const DataDirs& dirs);
Result<Json> set_preferred_line(AppState& state, const std::string& url, const std::optional<std::string>& ip,
                                const DataDirs& dirs);
// Blocks for the check when one runs.
Json network_status(AppState& state, bool refresh, const NetworkCommandOptions& options);

void attach_network_commands(CommandRegistry& registry, NetworkCommandOptions options);

}  // namespace quillark
