// Full Unicode lower- and upper-casing (ICU's root locale), for names and texts that are compared
// without regard to case. Pure; safe from any thread; never throws beyond std::bad_alloc.
#pragma once

#include <string>
#include <string_view>

namespace quillark {

// `text` in lower case by the full Unicode mapping (ICU's root locale); bytes that are not UTF-8 become
// U+FFFD first.
std::string unicode_lower(std::string_view text);

// `text` in upper case by the full Unicode mapping (ICU's root locale), so one character may become
// several ("ß" becomes "SS"); bytes that are not UTF-8 become U+FFFD first.
std::string unicode_upper(std::string_view text);

}  // namespace quillark
