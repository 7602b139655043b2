/*
 * Measures and cuts UTF-8 text with one shared step, `char_length`, so counting and truncating
 * agree on what a character is. It also words the note that marks a cut and the text of byte
 * sizes.
 */
#include "util/text_limits.h"

#include <fmt/format.h>

namespace quillark {
namespace {

bool continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Byte length of the character starting at `i`: its lead byte's length when the continuation bytes
// are there, else 1.
std::size_t char_length(std::string_view text, std::size_t i) {
  const auto lead = static_cast<unsigned char>(text[i]);
  std::size_t n = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  if (i + n > text.size()) return 1;
  // Only bit patterns are checked. A lead byte without its continuation bytes counts alone, and
  // the walk resumes at the very next byte.
  for (std::size_t k = 1; k < n; ++k) {
    if (!continuation(text[i + k])) return 1;
  }
  return n;
}

}  // namespace

std::string truncation_note(std::uint64_t limit) {
  return fmt::format("\n……（内容太长，已截断，只显示前 {} 字）", limit);
}

std::uint64_t count_chars(std::string_view text) {
  std::uint64_t count = 0;
  for (std::size_t i = 0; i < text.size(); i += char_length(text, i)) ++count;
  return count;
}

std::string truncate_chars(std::string text, std::uint64_t limit) {
  std::uint64_t count = 0;
  std::size_t i = 0;
  while (i < text.size() && count < limit) {
    i += char_length(text, i);
    ++count;
  }
  // Text of exactly `limit` characters leaves here without a note; the note comes on top of the
  // limit.
  if (i >= text.size()) return text;
  text.resize(i);
  text += truncation_note(limit);
  return text;
}

std::string format_size(std::uint64_t bytes) {
  const auto b = static_cast<double>(bytes);
  if (bytes < 1024) return fmt::format("{} B", bytes);
  // 2560 bytes are 2.5 and give "2 KB"; 1048575 bytes still give "1024 KB".
  if (bytes < 1024ull * 1024) return fmt::format("{:.0f} KB", b / 1024.0);
  if (bytes < 1024ull * 1024 * 1024) return fmt::format("{:.1f} MB", b / 1048576.0);
  return fmt::format("{:.1f} GB", b / 1073741824.0);
}

}  // namespace quillark
