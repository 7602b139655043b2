// The rules that shape a launch attempt's arguments: the compatibility level, the performance
// settings, the speculative-decoding probe, the auto-fit rewrite, the device list and the port.
//
// Compatibility levels 0..5 each keep the changes of the levels below: 1 drops the KV-cache types, 2
// turns flash attention off, 5 replaces the batch sizes by 256 (the environment switches of the levels
// are in server_process.h; 4 and 5 leave the vision projector out). Everything here is a pure function
// over argument lists, safe from any thread, except `probe_speculative_args` (reads the engine's help,
// may run the engine) and `choose_server_port` (binds test sockets).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/engine_options.h"

namespace quillark {

// The level list rule: KV-cache types out from 1, "-fa off" from 2, batch sizes 256 from 5.
std::vector<std::string> apply_safe_level_args(const std::vector<std::string>& args, std::uint8_t level);

// `perf_fa` "off" turns flash attention off and drops the V-cache type; `perf_kv` "f16" drops both cache
// types, "q4_0" sets both to q4_0.
std::vector<std::string> apply_perf_settings(const std::vector<std::string>& args, std::string_view perf_fa,
                                             std::string_view perf_kv);

// The level a launch uses: the larger of the requested and the stored level (the stored one without a
// request), at most 5; `save` when it is above the stored level (a stored level above 5 is used as 5
// and left as it is).
struct LevelChoice {
  std::uint8_t level = 0;
  bool save = false;

  bool operator==(const LevelChoice&) const = default;
};
LevelChoice choose_safe_level(std::optional<std::uint8_t> requested, std::optional<std::uint8_t> stored);

// True when an argument's option name begins with "--spec", "--draft", "--model-draft" or "--lookup",
// or is "-md", "-lcs" or "-lcd".
bool has_spec_args(const std::vector<std::string>& args);

// True when the text (ASCII case folded) speaks of speculative decoding.
bool is_spec_failure_text(std::string_view text);

struct SpecArgs {
  std::vector<std::string> args;
  std::string kind;  // "mtp", "ngram" or empty

  bool operator==(const SpecArgs&) const = default;
};

// The prompt-cache reuse and speculative-decoding options the help text offers.
SpecArgs speculative_args_for_help(std::string_view help, bool wanted, bool has_nextn, bool gpu_build);
// The same for the engine at `server_path` (its cached help).
SpecArgs probe_speculative_args(const std::string& server_path, bool wanted, bool has_nextn, bool gpu_build,
                                const HelpProbeOptions& options = {});

// The first port from `port` on (30 tried, never above 65534) that a listener on 127.0.0.1 can bind;
// `port` itself when none can.
std::uint16_t choose_server_port(std::uint16_t port);

// What one attempt's final argument list is made from.
struct AttemptInputs {
  std::vector<std::string> launcher_args;
  bool ctx_requested = false;
  bool auto_fit = false;
  bool has_projector = false;
  std::uint64_t projector_bytes = 0;
  std::uint32_t context_length = 0;  // the model's trained context
  std::vector<std::string> gpu_devices;
  SpecArgs spec;
};

struct AttemptArgs {
  std::vector<std::string> args;
  std::optional<std::string> note;  // the speculative-decoding note

  bool operator==(const AttemptArgs&) const = default;
};

// The auto-fit rewrite ("--fit on --fit-target MiB [--fit-ctx N]" in place of the layer, expert and,
// without a requested context, context options), then "--device" ids, then the speculative options.
AttemptArgs build_attempt_args(const AttemptInputs& in);

// "owner/name" from a model folder named "owner__name" (exactly one "__", both sides non-empty).
std::optional<std::string> model_repo_from_folder(const std::string& model_path);

}  // namespace quillark
