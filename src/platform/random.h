// Bytes from the operating system's random source (getrandom), for secrets the program generates.
// Blocks only until the kernel's pool is initialised (at boot); safe from any thread.
#pragma once

#include <cstddef>
#include <string>

#include "util/result.h"

namespace quillark {

// `count` random bytes, or the system's error text.
Result<std::string> system_random_bytes(std::size_t count);

}  // namespace quillark
