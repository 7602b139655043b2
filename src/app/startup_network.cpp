/*
 * Probes the network and publishes the outcome, once at start-up and again after a settings change
 * that affects it. Both paths run check_and_announce_connectivity, which stores the status in
 * AppState before it sends the event. The start-up task then refreshes the catalog on the same
 * thread, so slow probes delay that refresh.
 */
#include "app/startup_network.h"

#include "app/app_state.h"
#include "catalog/catalog.h"
#include "commands/dispatch.h"
#include "network/connectivity.h"
#include "network/lines.h"
#include "util/runtime.h"

namespace quillark {

void check_and_announce_connectivity(AppState& state, CommandHost& host, const StartupNetworkOptions& options) {
  // The number is taken before the settings are copied; the other way round, a check holding old
  // settings could get the higher number. If check 2 starts while check 1 probes, check 1 finds 2
  // instead of 1 and drops its result.
  const std::uint64_t serial = ++state.net_checks_started;
  const Settings snapshot = settings_snapshot(state);
  const NetStatus status = check_connectivity(connectivity_probes(snapshot, options.targets), options.probe);
  if (state.net_checks_started.load() != serial) return;  // a check of newer settings has the last word
  state.net_status.set(status);
  host.emit(kNetStatusEvent, write_net_status(status));
}

void recheck_connectivity_on_settings_change(AppState& state, CommandHost& host, StartupNetworkOptions options) {
  auto shared = std::make_shared<const StartupNetworkOptions>(std::move(options));
  state.settings.set_change_listener([&state, &host, shared](const Settings& before, const Settings& after) {
    if (!connectivity_inputs_changed(before, after)) return;
    task_runtime().spawn([&state, &host, shared] { check_and_announce_connectivity(state, host, *shared); });
  });
}

void startup_network_task(AppState& state, CommandHost& host, CatalogCache& catalog,
                          const StartupNetworkOptions& options) {
  check_and_announce_connectivity(state, host, options);
  const Settings snapshot = settings_snapshot(state);

  CatalogRefreshOptions refresh;
  refresh.service_bases = options.catalog_bases;
  for (const DownloadLine& line : download_lines(snapshot)) refresh.line_addresses.push_back(line.url);
  refresh.timeout = options.catalog_timeout;
  refresh.data_folder = options.data_folder;
  (void)refresh_catalog(catalog, refresh, host);
}

}  // namespace quillark
