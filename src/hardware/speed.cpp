/*
 * Turns measured and estimated speeds into a correction factor and scales a plan by it.
 * `speed_factor` runs the lookup inside the shared table's lock and lets only a plain number out.
 */
#include "hardware/speed.h"

#include <algorithm>
#include <vector>

namespace quillark {

namespace {

constexpr double kOwnMin = 0.1;
constexpr double kOwnMax = 20;
constexpr double kMedianMin = 0.5;
constexpr double kMedianMax = 10;

// Both values must be positive, which also keeps the divisions below from meeting a zero.
bool usable(const TpsRecord& r) { return r.measured > 0 && r.estimated > 0; }

}  // namespace

std::optional<double> speed_factor_in(const TpsTable& table, const std::optional<std::string>& path) {
  if (!table) return std::nullopt;
  if (path && !table->empty()) {
    auto it = table->find(*path);
    if (it != table->end() && usable(it->second)) {
      return std::min(std::max(it->second.measured / it->second.estimated, kOwnMin), kOwnMax);
    }
  }
  std::vector<double> ratios;
  for (const auto& [model, record] : *table) {
    if (usable(record)) ratios.push_back(record.measured / record.estimated);
  }
  if (ratios.empty()) return std::nullopt;
  std::sort(ratios.begin(), ratios.end());
  // An even count takes the upper middle: 0.8, 1.0, 1.4 and 2.0 give index 2, so 1.4.
  return std::min(std::max(ratios[ratios.size() / 2], kMedianMin), kMedianMax);
}

std::optional<double> speed_factor(const std::optional<std::string>& path) {
  return tps_table().with([&](const TpsTable& table) { return speed_factor_in(table, path); });
}

void apply_speed_factor(FitPlan& plan, std::optional<double> factor) {
  if (factor) plan.est_tps = std::min(plan.est_tps * *factor, kMaxScaledTps);
}

}  // namespace quillark
