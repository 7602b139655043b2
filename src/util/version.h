// The program's version, the one place it is written in the sources (the page's appVersion(), the
// MCP client's user agent and client information).
#pragma once

#include <string_view>

namespace quillark {

inline constexpr std::string_view kAppVersion = "3.2.0";

}  // namespace quillark
