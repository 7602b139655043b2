// Which font families the system's fontconfig can serve, for the page's font stacks
// (`english_font_overrides` in rules.h).
//
// Reads fontconfig's configuration and font list; no other state. Safe from any thread (fontconfig
// locks its own); the first call in a process may load fontconfig's configuration and caches.
#pragma once

#include <string_view>

#include <fontconfig/fontconfig.h>

namespace quillark {

// True when fontconfig can serve `family` to a page in the language `lang` ("en"): a face of that
// family is installed, or the configuration binds another family to it strongly or as the same (as
// "Times New Roman" to "Liberation Serif"), not only as a fallback. `config` null stands for the
// process's current configuration.
bool fontconfig_serves_family(std::string_view family, std::string_view lang, FcConfig* config = nullptr);

}  // namespace quillark
