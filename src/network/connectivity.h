// Connectivity check: which of the hub, the GitHub API and the public hub mirror answer.
//
// `check_connectivity` probes the three addresses it is given at the same time (each `probe_url`: a
// fresh client, one GET, status 200..399 counts, the body is never read) and answers a new `NetStatus`
// with `checked` set. It stores nothing: its callers (`network_status`, the start-up task) replace the
// record in AppState whole. The hub base is the hub code's business, so the caller hands in the
// finished probe addresses (`ConnectivityProbes`). Blocks its thread for as long as the slowest probe
// (at most the total time-out); never fails and never throws. Safe from any thread.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "network/net_status.h"
#include "settings/settings.h"
#include "util/json.h"

namespace quillark {

// False only when the setting `hf_mirror` is exactly "off" (no trimming, case-sensitive).
bool hub_mirror_enabled(const Settings& settings);

// True when a change from `before` to `after` can change what a connectivity check or the download
// routes see: the hub base (`custom_mirror`), the hub token, the public mirror switch or the download
// lines (their addresses, the user's nodes). Choosing the preferred line or server among them is not.
bool connectivity_inputs_changed(const Settings& before, const Settings& after);

// The compact JSON object {"hf_ok","gh_ok","mirror_ok","checked"} (the reply of `network_status` and
// the payload of "net-status").
Json write_net_status(const NetStatus& status);

struct ReachProbeOptions {
  std::chrono::milliseconds connect_timeout{5000};
  std::chrono::milliseconds total_timeout{8000};  // connection, redirects and the response head
};

// One GET of `url` (redirects followed, at most 10): true when the final reply's status lies in
// 200..399; false for any other status and every transport failure.
bool probe_url(const std::string& url, const ReachProbeOptions& options = {});

// The three addresses of one check.
struct ConnectivityProbes {
  std::string hub;                    // the hub base followed by "/api/models?limit=1"
  std::string github;                 // the GitHub API's "/zen"
  std::optional<std::string> mirror;  // the mirror's "/api/models?limit=1"; none when the mirror is off
};

// Runs the probes concurrently; `mirror_ok` is true without a request when there is no mirror probe.
NetStatus check_connectivity(const ConnectivityProbes& probes, const ReachProbeOptions& options = {});

}  // namespace quillark
