/*
 * Connects the network commands to the settings, the stored connectivity status and the latency
 * tests. A handler reads its arguments, then either changes the line settings through
 * `change_line_settings` or works on a settings snapshot and sends requests. The options are
 * shared by all handlers, and replies are JSON built by the modules that own the data.
 */
#include "network/network_commands.h"

#include "app/app_state.h"
#include "commands/dispatch.h"
#include "network/line_status.h"
#include "network/net_status.h"
#include "settings/settings_store.h"
#include "settings/stored_text.h"

namespace quillark {

namespace {

// The one place these commands write the settings: through the settings writer, which saves the file
// and only then keeps the change (an unchanged record writes nothing). The reply shows the record as
// stored.
Result<Json> change_line_settings(AppState& state, const std::function<bool(Settings&)>& change, const DataDirs& dirs) {
  if (Result<bool> stored = update_settings(state.settings, dirs, change); !stored) return Err(stored.error());
  return state.settings.read([](const Settings& settings) { return line_status_json(build_line_status(settings)); });
}

}  // namespace

ConnectivityProbes connectivity_probes(const Settings& settings, const ConnectivityTargets& targets) {
  ConnectivityProbes probes;
  probes.hub = targets.hub_base(settings) + "/api/models?limit=1";
  probes.github = targets.github_api + "/zen";
  // Leaving `mirror` unset when it is switched off makes `check_connectivity` skip the request and
  // report the mirror as reachable.
  if (hub_mirror_enabled(settings)) probes.mirror = targets.mirror + "/api/models?limit=1";
  return probes;
}

Result<Json> set_accel_nodes(AppState& state, const std::vector<AccelNode>& nodes, const DataDirs& dirs) {
  return change_line_settings(
      state, [&](Settings& settings) { return apply_accel_nodes(settings, nodes); }, dirs);
}

Result<Json> set_preferred_line(AppState& state, const std::string& url, const std::optional<std::string>& ip,
                                const DataDirs& dirs) {
  return change_line_settings(
      state,
      [&](Settings& settings) {
        apply_preferred_line(settings, url, ip);
        // `apply_preferred_line` gives no verdict, so each call counts as a change, even when the
        // values stay the same.
        return true;
      },
      dirs);
}

Json network_status(AppState& state, bool refresh, const NetworkCommandOptions& options) {
  if (!refresh) {
    // Without `refresh` the stored status is enough, but only once a check has run: before that
    // its flags are mere defaults, so the first call probes anyway.
    const NetStatus cached = cached_net_status(state.net_status);
    if (cached.checked) return write_net_status(cached);
  }
  const Settings snapshot = settings_snapshot(state);
  // The probes work on the snapshot and the result is stored in one step afterwards, so readers of
  // the status do not wait for the network and never see a half-finished check. If two calls
  // overlap, the one that stores last wins.
  state.net_status.set(check_connectivity(connectivity_probes(snapshot, options.targets), options.probe));
  return write_net_status(cached_net_status(state.net_status));
}

void attach_network_commands(CommandRegistry& registry, NetworkCommandOptions options) {
  // The handlers outlive this function, so each holds a share of the options. They are const, so
  // calls can read them side by side.
  auto shared = std::make_shared<const NetworkCommandOptions>(std::move(options));
  registry.attach("set_accel_nodes", [shared](CommandContext& call) -> Result<Json> {
    const Json value = call.args.get<Json>("nodes");
    // The length check runs on the raw JSON, before the nodes are read from it, so an overlong
    // value is refused with its own message and not as an invalid argument.
    if (std::optional<std::string> refused = overlong_setting_refusal(value)) return Err(*refused);
    Result<std::vector<AccelNode>> nodes = read_accel_nodes(value);
    if (!nodes) return Err(call.invalid_args("nodes", nodes.error()));
    return set_accel_nodes(call.state, *nodes, shared->dirs);
  });
  registry.attach("set_preferred_line", [shared](CommandContext& call) -> Result<Json> {
    const std::string url = call.args.get<std::string>("url");
    const std::optional<std::string> ip = call.args.optional<std::string>("ip");
    // A missing `ip` is checked as an empty string, but the optional itself is passed on, so
    // `apply_preferred_line` still sees that none was given.
    if (std::optional<std::string> refused = overlong_setting_refusal(Json{{"url", url}, {"ip", ip.value_or("")}})) {
      return Err(*refused);
    }
    return set_preferred_line(call.state, url, ip, shared->dirs);
  });
  registry.attach("network_status", [shared](CommandContext& call) -> Result<Json> {
    return network_status(call.state, call.args.get<bool>("refresh"), *shared);
  });
  registry.attach("ping_servers", [shared](CommandContext& call) -> Result<Json> {
    // Uses the stored order, so choosing a preferred line does not reshuffle these results;
    // `test_lines` below puts the preferred line first.
    return ping_results_json(
        ping_servers(build_line_list(settings_snapshot(call.state)), shared->resolve, shared->ping));
  });
  registry.attach("test_lines", [shared](CommandContext& call) -> Result<Json> {
    return line_tests_json(test_lines(download_lines(settings_snapshot(call.state)), shared->ping));
  });
}

}  // namespace quillark
