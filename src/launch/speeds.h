// Measured generation speeds per model (`record_tps`), the vision restore (`restore_vision`) and the
// memory figures of the run page (`live_stats`).
//
// `record_tps` blends a reported speed into the settings' `tps_records` (old × 0.6 + new × 0.4) beside
// the planner's fresh estimate, keeps at most 50 entries by dropping the one updated least recently
// (never the one just written), replaces the process-wide speed table and saves the settings, as one
// settings update (the table's lock taken inside it). The estimate reads the model file first, with no
// lock held. All of it blocks: call it from a task of the runtime.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "catalog/catalog.h"
#include "hardware/hardware_info.h"
#include "settings/settings.h"
#include "settings/settings_dirs.h"
#include "settings/settings_store.h"
#include "util/json.h"
#include "util/result.h"

namespace quillark {

inline constexpr std::size_t kTpsRecordLimit = 50;

// The planner's speed for the model at `path` at `ctx` (else its best context), without any measured
// factor; none when the file cannot be inspected or gives no positive estimate.
std::optional<double> estimate_model_tps(const HardwareInfo& hw, const std::string& path,
                                         std::optional<std::uint32_t> ctx, bool imported,
                                         const std::vector<CatalogModel>& catalog);

// Stores the blended speed of `path` in `records`; beyond the limit drops the entry that comes first in
// `recent` order among the others (paths not in `recent` count as oldest, in map order). `recent` holds
// paths in update order, oldest first, and is updated.
void update_tps_records(std::map<std::string, TpsRecord>& records, std::vector<std::string>& recent,
                        const std::string& path, double tps, double estimate);

// The command: null, or the error text of the hardware report or the settings save. A speed of 0.3 or
// less, a non-finite one or an empty path is ignored.
Result<Json> record_tps(SettingsStore& settings, const std::function<Result<HardwareInfo>()>& hardware,
                        const std::string& path, double tps, std::optional<std::uint32_t> ctx,
                        const std::vector<CatalogModel>& catalog, const DataDirs& dirs);

// Lowers the stored compatibility level of `path` to 3 when it is above, and saves the settings.
Result<Json> restore_vision(SettingsStore& settings, const std::string& path, const DataDirs& dirs);

// {vram_used, vram_total, ram_used, ram_total} from the hardware report and a memory sample.
struct MemorySample;
Json live_stats_json(const HardwareInfo& hw, const MemorySample& sample);

}  // namespace quillark
