/*
 * Kills an engine, waits a bounded time, then detaches it.
 */
#include "platform/engine_slot.h"

namespace quillark {

void end_engine(Child& child, std::chrono::milliseconds wait) {
  (void)child.kill();
  (void)child.wait_for(wait);
  child.detach();
}

}  // namespace quillark
