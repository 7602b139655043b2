// The start-up network task: the connectivity check, then the catalog refresh.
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

}  // namespace quillark
