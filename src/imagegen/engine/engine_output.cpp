/*
 * Sends each raw line of engine output one of two ways: to the progress callback or to the log.
 * The line is made valid UTF-8 and trimmed before anything else, because the parser expects
 * trimmed text.
 */
#include "imagegen/engine/engine_output.h"

#include <algorithm>
#include <limits>

#include "util/text.h"

namespace quillark {

namespace {

// An unsigned 32-bit decimal: ASCII digits after an optional "+", no overflow.
std::optional<std::uint32_t> read_u32(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Testing after every digit keeps the 64-bit value from wrapping, however long the text is.
    if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

}  // namespace

bool is_bar_line(std::string_view line) {
  return line.starts_with('|') && std::count(line.begin(), line.end(), '|') >= 2;
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> parse_progress_line(std::string_view line) {
  if (line.find('|') == std::string_view::npos) return std::nullopt;
  if (line.find("it/s") == std::string_view::npos && line.find("s/it") == std::string_view::npos) return std::nullopt;
  // For "|=====| 3/20 - 1.75s/it" the rest is "3/20 - 1.75s/it" and the token "3/20", giving (3,
  // 20).
  std::string_view rest = trim(line.substr(line.rfind('|') + 1));
  // The first token ends at white space (a non-ASCII kind inside it fails the number test below).
  const std::string_view token = rest.substr(0, rest.find_first_of(" \t\v\f"));
  if (token.empty()) return std::nullopt;
  const std::size_t slash = token.find('/');
  if (slash == std::string_view::npos || slash == 0) return std::nullopt;
  const auto current = read_u32(token.substr(0, slash));
  // "3/" fails here on the empty half, and "3/20/5" on the second slash.
  const auto total = read_u32(token.substr(slash + 1));
  if (!current || !total) return std::nullopt;
  return std::make_pair(*current, *total);
}

void handle_image_engine_line(std::string_view raw, EngineLog& log, std::uint64_t generation,
                              const ImageProgressSink& progress) {
  // Has to stay alive as long as `line`, which is a view into it.
  const std::string text = lossy_utf8(raw);
  const std::string_view line = trim(text);
  if (line.empty()) return;
  if (const auto step = parse_progress_line(line)) {
    // Without a callback the step is dropped, and still not logged.
    if (progress) progress(step->first, step->second);
    return;
  }
  log.append(generation, std::string(line));
}

}  // namespace quillark
