// The image engine's output: progress lines and what enters the engine's log.
//
// Every line the engine prints on either stream passes through `handle_image_engine_line`: a sampling
// progress line ("|=====| 3/20 - 1.75s/it") becomes a (current, total) pair for the "image-progress"
// event and is not logged; every other non-empty line enters the engine's log, the shared `EngineLog`
// (platform/engine_log.h) with `is_bar_line` as its redrawn-line rule, so a progress bar redrawn in place
// ("|" ... "|" lines one after another) keeps one line, not hundreds.
//
// The parsing functions are pure; `handle_image_engine_line` takes only the log's lock.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <utility>

#include "platform/engine_log.h"

namespace quillark {

// A progress-bar line: it begins with "|" and holds at least two "|".
bool is_bar_line(std::string_view line);

// The (current, total) of a sampling progress line (trimmed): it holds "|" and "it/s" or "s/it", and the
// first token after its last "|" reads "<current>/<total>", both unsigned 32-bit decimals (digits with an
// optional "+"). None for every other line.
std::optional<std::pair<std::uint32_t, std::uint32_t>> parse_progress_line(std::string_view line);

// Receives a progress pair; a failure to pass it on is its own affair.
using ImageProgressSink = std::function<void(std::uint32_t current, std::uint32_t total)>;

// One raw output line of the engine of spawn `generation` (without its line end): trimmed of Unicode
// white space, invalid UTF-8 replaced; dropped when empty; a progress line goes to `progress` (no lock,
// nothing stored); every other line is appended to `log` as `generation`'s.
void handle_image_engine_line(std::string_view raw, EngineLog& log, std::uint64_t generation,
                              const ImageProgressSink& progress);

}  // namespace quillark
