// The home overview: what this computer is and what it can run, in one answer.
//
// The verdict (`overview_conclusion`) plans a fixed ladder of dense model sizes (70B down to 1.5B, 4-bit,
// context 8192) on the machine and words the largest size that runs smoothly, or for a machine without
// a GPU the largest that runs at all; the detail says how far system memory stretches a GPU. The rest of
// the overview is the hardware report, the first three catalog picks that run, the engine record and
// the models folder. Pure functions: no I/O, no lock, safe from any thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "catalog/recommend.h"
#include "hardware/fit.h"
#include "hardware/hardware_info.h"
#include "util/json.h"

namespace quillark {

struct OverviewConclusion {
  std::string headline;
  std::string detail;

  bool operator==(const OverviewConclusion&) const = default;
};

// The dense model sizes probed, in billions, largest first.
inline constexpr double kOverviewLadder[] = {70, 32, 27, 14, 8, 4, 1.5};

// How many recommendations the overview shows.
inline constexpr std::size_t kOverviewRecs = 3;

// "70B" for a whole size, "1.5B" otherwise.
std::string size_text(double billions);

// The planner's input for a dense probe model of `billions` parameters at 4 bits (Q4_K_M).
FitInput probe_model_input(double billions);

// The tier a probe model of some size (billions) plans at.
using RungTier = std::function<std::string(double billions)>;

// The headline over the ladder: with a GPU the largest "fast" size; without one the largest "fast" size,
// else the size below the smallest that plans "no".
std::string overview_headline(bool has_gpu, const RungTier& tier_of);

// The detail: without a GPU the CPU advice; with one how large a 4-bit model VRAM and spare system
// memory hold together, named when above 30B.
std::string overview_detail(const HardwareInfo& hw);

// The two-line verdict for the machine `hw`, the ladder planned with `plan_model_fit`.
OverviewConclusion overview_conclusion(const HardwareInfo& hw);

// The first `kOverviewRecs` picks whose plan is not "no", in order.
std::vector<CatalogPick> overview_picks(std::vector<CatalogPick> picks);

// The answer of `get_overview`: {hardware, conclusion, recs, engine, models_dir}, `engine` being the
// engine record's fields object or null.
Json overview_json(const HardwareInfo& hw, const OverviewConclusion& conclusion, const std::vector<CatalogItem>& recs,
                   Json engine, const std::string& models_dir);

}  // namespace quillark
