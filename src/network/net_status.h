// Network lines and connectivity: the connectivity status the route choosers consult.
#pragma once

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

}  // namespace quillark
