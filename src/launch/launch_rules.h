// The launch controller's rules, as pure functions over values: what the first attempt runs with and
// what follows a failed attempt.
//
// `choose_launch` turns the planned options, the settings snapshot and the model into the first
// attempt's state: the compatibility level's and the performance settings' options, the user's extra
// arguments (kept and dropped), the vision projector (none from level 4), whether auto-fit may be
// asked of the engine and whether speculative decoding is wanted (level 0 only, not disabled for the
// file or by the user's own arguments).
//
// `after_failure` holds the retry rules. A stalled auto-fit retries with the planner's layers and
// remembers the file in `no_fit`; a speculative-decoding failure retries without it and remembers the
// file in `no_spec` once a later attempt succeeds; an MTP attempt out of memory retries without
// speculative decoding and remembers nothing; a mismatched vision projector is dropped for this launch;
// an engine that lost its port to another process between the port's choice and its own bind retries
// once, on a port chosen again (the settings' port is the first one tried, not a promise). Each rule
// removes the feature it blames or runs once, so a launch runs at most five attempts. Every other
// failure ends the launch with its own text.
//
// Pure and safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "catalog/local_models.h"
#include "hardware/hardware_info.h"
#include "server/custom_args.h"
#include "server/readiness.h"
#include "settings/settings.h"

namespace quillark {

// What the next attempt runs with.
struct LaunchState {
  bool auto_fit = false;
  bool spec_wanted = false;
  std::string spec_kind;  // what the attempt ran: "mtp", "ngram" or empty
  std::optional<std::string> projector;
  std::string vision_off;  // "none", "safe", "mismatch" or empty
  bool remember_no_spec = false;
  bool port_retried = false;  // the one retry on a port chosen again has run

  bool operator==(const LaunchState&) const = default;
};

struct LaunchChoice {
  std::vector<std::string> launcher_args;  // the plan's options after the level and performance settings
  SplitArgs custom;                        // the user's extra arguments for the file
  bool auto_fit_possible = false;          // the engine's help decides whether auto-fit runs
  LaunchState state;

  bool operator==(const LaunchChoice&) const = default;
};

// See the header comment. `path` is the file as the launch was asked for (the key of the per-file
// settings); `level` is the launch's compatibility level.
LaunchChoice choose_launch(const std::string& path, const std::vector<std::string>& plan_args, const Settings& settings,
                           const LocalModel& model, const HardwareInfo& hw, std::uint8_t level);

// The outcome of a failed attempt: a further attempt with `retry` (and `text` as the note shown), or
// the end of the launch with `text` as its error.
struct NextAttempt {
  std::optional<LaunchState> retry;
  std::string text;
  bool remember_no_fit = false;

  bool operator==(const NextAttempt&) const = default;
};

NextAttempt after_failure(const StartFailure& failure, const LaunchState& state);

}  // namespace quillark
