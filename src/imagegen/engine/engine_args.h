// The image engine's command line: the local port, the engine's help text (which options this build
// understands), the memory-saving options and the option names written to the log.
//
// An option counts as supported when the help text holds it anywhere (plain, case-sensitive). The help
// text is the engine's standard output followed directly by its standard error, "" when the engine
// cannot be run or does not end within the time limit; it is cached in the slots' one help entry,
// keyed by the executable's path, size and modification time (an import replaces the binary in place).
// The cache lock is held only to look up and to store, never while the engine runs.
//
// `pick_image_engine_port` binds listeners and takes a port claim; `image_engine_help_text` runs the
// engine (blocks up to its time limit); the rest are pure. Safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "imagegen/engine/engine_slots.h"

namespace quillark {

inline constexpr std::uint16_t kImageEngineFirstPort = 8790;
inline constexpr unsigned kImageEnginePortCount = 100;

// The first port from `first` on (`count` ports) that a TCP listener on 127.0.0.1 can bind (the
// listener is closed at once) and that no other start of this program has claimed, with this start's
// claim on it (`claim_free_loopback_port`, platform/loopback_port.h); `first` without a claim when none
// is.
PortClaim pick_image_engine_port(std::uint16_t first = kImageEngineFirstPort, unsigned count = kImageEnginePortCount);

// The help text of the engine at `server_path` (see above), run with the time limit `timeout`.
std::string image_engine_help_text(Guarded<std::optional<ImageEngineHelpEntry>>& cache, const std::string& server_path,
                                   std::chrono::milliseconds timeout);

// True when `help` holds `option` anywhere.
bool engine_supports(std::string_view help, std::string_view option);

// A 32-bit float in the shortest decimal that reads back as the same value, without exponent and
// without a decimal point for whole numbers: 6 gives "6", 2.5 gives "2.5".
std::string engine_number(float value);

struct MemorySavingInput {
  std::uint64_t vram = 0;  // bytes of the GPU's memory; 0: not known
  bool is_video = false;
  std::uint64_t diffusion_bytes = 0;
  std::uint64_t text_encoder_bytes = 0;
  std::uint64_t vae_bytes = 0;
  bool is_minimax = false;
};

// The memory-saving options for `help`: flash attention, VAE tiling for video, then the text encoder
// on the processor and offloading when the GPU's memory is short of the files plus a headroom.
std::vector<std::string> memory_saving_args(std::string_view help, const MemorySavingInput& input);

// The option names of `args` for the log line "[Quillark] 参数：{}": the elements of at least two
// characters beginning with "--", except "--listen…" and those ending in "-model" or "-dir", joined
// with single blanks. Values and paths never appear.
std::string logged_option_names(const std::vector<std::string>& args);

}  // namespace quillark
