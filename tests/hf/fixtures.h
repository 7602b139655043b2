// Shared pieces of the hub tests.
#pragma once

#include <string>

#include "hf/hub_urls.h"

namespace quillark::testing {

// Origins with the real-looking hosts, for the pure address rules.
inline HubOrigins sample_origins() {
  return HubOrigins{"https://hub.example", "hb.example", "https://mirror.example", "https://scope.example"};
}

}  // namespace quillark::testing
