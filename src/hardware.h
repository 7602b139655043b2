// Hardware detection: the `HardwareInfo` record cached in AppState.
//
// The record's fields and the probe arrive with the hardware module; AppState already holds the cache.
#pragma once

namespace quillark {

struct HardwareInfo {};

}  // namespace quillark
