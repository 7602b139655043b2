// UTF-8 text as code points, for code that sends characters one by one (synthetic typing).
//
// Pure; never throws (beyond std::bad_alloc). Defined in text.cpp beside the UTF-8 rules it shares.
#pragma once

#include <string>
#include <string_view>

namespace quillark {

// The code points of UTF-8 `bytes`; each ill-formed part (as in `lossy_utf8`) is one U+FFFD.
std::u32string code_points(std::string_view bytes);

}  // namespace quillark
