// The start-up network task: the connectivity check, then the catalog refresh; and the check again
// whenever a stored settings change can move it.
//
// Started once on the task runtime right after the window is set up. It stores the check in
// AppState (the record replaced whole) and sends "net-status" with it, then asks the catalog service and
// the download lines for a newer catalog (`refresh_catalog`, which saves, swaps and sends
// "catalog-updated"). It answers nobody and reports nothing: a failure only turns a flag false or
// moves on to the next address. Blocks its thread for the probes and the requests.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "network/network_commands.h"

namespace quillark {

class CatalogCache;
class CommandHost;
struct AppState;

inline constexpr const char* kNetStatusEvent = "net-status";

struct StartupNetworkOptions {
  ConnectivityTargets targets;
  ReachProbeOptions probe;
  std::vector<std::string> catalog_bases;  // tried before the download lines
  std::chrono::milliseconds catalog_timeout{10000};
  std::filesystem::path data_folder;  // where "catalog.json" is written
};

void startup_network_task(AppState& state, CommandHost& host, CatalogCache& catalog,
                          const StartupNetworkOptions& options);

// The connectivity half of the start-up task: checks with the current settings, stores the result
// unless a later check has started meanwhile, and sends "net-status" with it. Blocks for the probes.
void check_and_announce_connectivity(AppState& state, CommandHost& host, const StartupNetworkOptions& options);

// From now on, every stored settings change that `connectivity_inputs_changed` names (a new hub base,
// hub token, mirror switch or download lines) starts `check_and_announce_connectivity` on the task
// runtime, so a mirror set in Settings is used without a restart. Call once, before the first command.
void recheck_connectivity_on_settings_change(AppState& state, CommandHost& host, StartupNetworkOptions options);

}  // namespace quillark
