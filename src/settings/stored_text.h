// The bound on texts the page stores in the settings (util/json.h, `kMaxStoredTextBytes`), as the
// settings commands answer it: every command that takes a setting from the page asks this before it
// writes anything. Pure; safe from any thread.
#pragma once

#include <optional>
#include <string>

#include <fmt/format.h>

#include "util/json.h"

namespace quillark {

// "设置项 {key} 太长（超过 64 KB），没有保存" for the first text of `value` (at any depth) over the bound,
// named by its member's key; nothing when every text fits.
inline std::optional<std::string> overlong_setting_refusal(const Json& value) {
  const std::optional<std::string> key = oversized_text(value, kMaxStoredTextBytes);
  if (!key) return std::nullopt;
  return fmt::format("设置项 {} 太长（超过 {} KB），没有保存", *key, kMaxStoredTextBytes / 1024);
}

}  // namespace quillark
