// The image engine's process-wide slots, in one object that the commands adaptor passes to the
// functions that use them (they never fetch it themselves, so tests hand in a fresh one).
//
// Each slot sits behind its own lock (the log has its own inside). Lock order where two are held:
// `image_engine_process` before `image_engine_exit_code` and before the log. Never hold a slot's lock
// across a network call; `image_engine_process` is held across a spawn and the bounded wait of a stop
// only.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "imagegen/engine/engine_output.h"
#include "platform/engine_log.h"
#include "platform/engine_run.h"
#include "platform/engine_slot.h"
#include "platform/port_claim.h"
#include "platform/process.h"
#include "util/guarded.h"

namespace quillark {

// The running engine: one at most.
struct ImageEngineProcess {
  Child child;        // its output streams feed the engine's log readers
  std::string model;  // the model id given to `start_image`
  std::string quant;  // the quantisation as the model's list spells it
  std::shared_ptr<std::atomic<bool>> ready = std::make_shared<std::atomic<bool>>(false);
  // The engine listens on 127.0.0.1:`claim.port()`; the claim is held for as long as the record is
  // (platform/port_claim.h), so no other start hands out that port meanwhile.
  PortClaim claim;
  std::uint64_t generation = 0;  // the spawn that started it (`EngineSlot::next_generation`)
};

// The one cached help text and the executable it came from (path, size, modification time).
struct ImageEngineHelpEntry {
  ExecutableStamp stamp;
  std::string text;
};

struct ImageEngineSlots {
  // The engine with its launch and spawn counters: a launch overtaken by a newer one ends as cancelled
  // and never stores its engine (platform/engine_slot.h).
  EngineSlot<ImageEngineProcess> image_engine_process;
  // The log of the most recently started engine (its spawn generation's lines; empty before the first
  // start), with progress bars redrawn in place kept as one line. Shared with the output readers, which
  // may outlive these slots.
  const std::shared_ptr<EngineLog> image_engine_log = std::make_shared<EngineLog>(is_bar_line);
  // The exit code of the last engine whose end `image_engine_state` observed.
  Guarded<std::optional<ExitStatus>> image_engine_exit_code;
  Guarded<std::optional<ImageEngineHelpEntry>> image_engine_help_cache;
};

// The process-wide slots, created by the first call and kept until exit. Only the commands adaptors
// and the application's exit steps call this.
ImageEngineSlots& image_engine_slots();

}  // namespace quillark
