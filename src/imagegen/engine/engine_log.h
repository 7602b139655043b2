// The image engine's output: progress lines and the bounded engine log.
//
// Every line the engine prints on either stream passes through `handle_image_engine_line`: a sampling
// progress line ("|=====| 3/20 - 1.75s/it") becomes a (current, total) pair for the "image-progress"
// event and is not logged; every other non-empty line enters the engine's `ImageEngineLog`, where a
// progress bar redrawn in place ("|" ... "|" lines one after another) keeps one line, not hundreds.
//
// `ImageEngineLog` is safe from any thread: its own lock is held only while one line is appended or the
// lines are copied. The parsing functions are pure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillark {

// One engine's log: the newest lines, oldest first, at most `kMaxLines`.
class ImageEngineLog {
 public:
  static constexpr std::size_t kMaxLines = 400;

  // Appends `line` (already trimmed, not empty): a bar line right after a bar line replaces it; past
  // `kMaxLines` the oldest line goes.
  void append(std::string line);
  // Every line, oldest first.
  std::vector<std::string> lines() const;
  // The newest `count` lines (all when there are fewer), oldest first.
  std::vector<std::string> last_lines(std::size_t count) const;

 private:
  mutable std::mutex mu_;
  std::deque<std::string> lines_;
};

// A progress-bar line: it begins with "|" and holds at least two "|".
bool is_bar_line(std::string_view line);

// The (current, total) of a sampling progress line (trimmed): it holds "|" and "it/s" or "s/it", and the
// first token after its last "|" reads "<current>/<total>", both unsigned 32-bit decimals (digits with an
// optional "+"). None for every other line.
std::optional<std::pair<std::uint32_t, std::uint32_t>> parse_progress_line(std::string_view line);

// Receives a progress pair; a failure to pass it on is its own affair.
using ImageProgressSink = std::function<void(std::uint32_t current, std::uint32_t total)>;

// One raw output line of the engine (without its line end): trimmed of Unicode white space, invalid
// UTF-8 replaced; dropped when empty; a progress line goes to `progress` (no lock, nothing stored);
// every other line is appended to `log`.
void handle_image_engine_line(std::string_view raw, ImageEngineLog& log, const ImageProgressSink& progress);

}  // namespace quillark
