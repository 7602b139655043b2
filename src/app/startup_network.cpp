#include "app/startup_network.h"

#include "app/app_state.h"
#include "catalog/catalog.h"
#include "commands/dispatch.h"
#include "network/connectivity.h"
#include "network/lines.h"

namespace quillark {

void startup_network_task(AppState& state, CommandHost& host, CatalogCache& catalog,
                          const StartupNetworkOptions& options) {
  const Settings snapshot = settings_snapshot(state);
  const NetStatus status = check_connectivity(connectivity_probes(snapshot, options.targets), options.probe);
  state.net_status.set(status);
  host.emit(kNetStatusEvent, write_net_status(status));

  CatalogRefreshOptions refresh;
  refresh.service_bases = options.catalog_bases;
  for (const DownloadLine& line : download_lines(snapshot)) refresh.line_addresses.push_back(line.url);
  refresh.timeout = options.catalog_timeout;
  refresh.data_folder = options.data_folder;
  (void)refresh_catalog(catalog, refresh, host);
}

}  // namespace quillark
