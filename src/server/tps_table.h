// The measured-speed table: per model path, the smoothed measured tokens per second beside the
// planner's estimate. The settings keep it as `tps_records`; `tps_table` is the process-wide copy that
// the speed factor reads, seeded at start-up, replaced by every `record_tps` and emptied by
// `save_settings` when the GPU override changes. Reached only under its own lock, taken after the
// settings lock when both are needed.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "settings/settings.h"  // TpsRecord
#include "util/guarded.h"

namespace quillark {

// Model path -> speed; absent until start-up stores the settings' copy.
using TpsTable = std::optional<std::map<std::string, TpsRecord>>;

inline Guarded<TpsTable>& tps_table() {
  static Guarded<TpsTable> table;
  return table;
}

}  // namespace quillark
