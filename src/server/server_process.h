// Local model server: the running `ModelServerProcess` held in AppState, and the measured-speed table.
//
// The process record and its launcher arrive with the model-server module; AppState already holds the
// shared slot its threads will keep. `tps_table` is the process-wide table of measured speeds, seeded at
// start-up from the settings' `tps_records` and emptied by `save_settings` when the GPU override
// changes; it is reached only under its own lock.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "settings/settings.h"  // TpsRecord
#include "util/guarded.h"

namespace quillark {

struct ModelServerProcess {
  // The child's process id; the system monitor samples the server's load by it. The launcher's
  // full record (child handle, model, port, ...) replaces this placeholder.
  int pid = 0;
};

// Model path -> speed; absent until start-up stores the settings' copy.
using TpsTable = std::optional<std::map<std::string, TpsRecord>>;

inline Guarded<TpsTable>& tps_table() {
  static Guarded<TpsTable> table;
  return table;
}

}  // namespace quillark
