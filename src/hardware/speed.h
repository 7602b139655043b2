// The measured-speed factor: by how much to correct the planner's speed estimate, learnt from the
// speeds the local model server really measured (the process-wide table of server.h).
//
// A model's own record gives its ratio measured / estimated (clamped to 0.1..20); otherwise the median
// of all usable ratios (clamped to 0.5..10); nothing when the table is absent or holds no usable record.
// `speed_factor` takes the table's lock for the lookup, collection and sort, and releases it before it
// answers; it does no I/O and never fails. Safe from any thread.
#pragma once

#include <optional>
#include <string>

#include "hardware/fit.h"
#include "server/tps_table.h"

namespace quillark {

// The highest estimate after scaling.
inline constexpr double kMaxScaledTps = 400;

// The factor from the process-wide measured-speed table, for the model at `path` (exact text) or, with
// no path, for the machine in general.
std::optional<double> speed_factor(const std::optional<std::string>& path);

// The same rule over a given table (the shared table's contents, or a test's).
std::optional<double> speed_factor_in(const TpsTable& table, const std::optional<std::string>& path);

// How every caller applies a factor: `est_tps` becomes the smaller of est_tps × factor and 400; without
// a factor the plan stays as it is. Only `est_tps` changes.
void apply_speed_factor(FitPlan& plan, std::optional<double> factor);

}  // namespace quillark
