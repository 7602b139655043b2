// Network lines and connectivity: the connectivity status the route choosers consult, and its readers.
//
// The status lives in AppState behind its own lock (`AppState::net_status`); a check replaces all four
// flags at once. The readers only copy it under that lock: they never probe and never wait for the
// network, so they are cheap on the path of every hub search, listing and download start.
#pragma once

#include "util/guarded.h"

namespace quillark {

// Reachability of the sources downloads can use. Until the first check every source counts as
// reachable and `checked` is false.
struct NetStatus {
  bool hf_ok = true;
  bool gh_ok = true;
  bool mirror_ok = true;
  bool checked = false;

  bool operator==(const NetStatus&) const = default;
};

// A copy of the stored status, taken under its lock.
inline NetStatus cached_net_status(const Guarded<NetStatus>& slot) { return slot.get(); }

// The status the hub requests choose their routes by: the stored one, exactly as `cached_net_status`
// gives it. It makes no request and changes nothing; a fresh check is the connectivity check's job.
inline NetStatus check_hub_access(const Guarded<NetStatus>& slot) { return cached_net_status(slot); }

}  // namespace quillark
