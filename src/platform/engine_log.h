// EngineLog: the output lines of the one running engine of a kind (llama-server, sd-server), bounded
// and filtered by spawn generation.
//
// The log follows one spawn generation at a time (`restart`, with the generation `EngineSlot` handed
// out): it then holds only the lines appended with that generation, oldest first, at most `kMaxLines`.
// Lines an older engine still drains are refused, so they never mix into the next attempt's log, and a
// reader that asks for its own generation's lines gets none once a newer engine has taken the log.
//
// An engine that redraws a line in place (a progress bar) would fill the log with copies of it: the
// optional `redrawn` rule names such lines, and one right after another such line replaces it.
//
// Safe from any thread. Its own lock is held only while one line is appended or lines are copied, and
// nothing is called under it except the `redrawn` rule, so output readers may append while a caller
// holds its engine's slot lock (the order is always slot, then log).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/guarded.h"

namespace quillark {

class EngineLog {
 public:
  static constexpr std::size_t kMaxLines = 400;
  // True for a line the engine redraws in place. Pure and quick: it runs under the log's lock.
  using RedrawnRule = bool (*)(std::string_view line);

  // A log following generation 0, empty.
  explicit EngineLog(RedrawnRule redrawn = nullptr) : redrawn_(redrawn) {}
  EngineLog(const EngineLog&) = delete;
  EngineLog& operator=(const EngineLog&) = delete;

  // Empties the log; from now on only `generation`'s lines enter it.
  void restart(std::uint64_t generation);
  // Appends `line` when the log follows `generation`, dropping the oldest line past `kMaxLines` (or
  // replacing the newest line when both are redrawn ones). False when the line belongs to another
  // generation and was dropped.
  bool append(std::uint64_t generation, std::string line);

  // Every line, oldest first; with `generation`, none unless the log still follows it.
  std::vector<std::string> lines(std::optional<std::uint64_t> generation = std::nullopt) const;
  // The newest `count` lines (all when there are fewer), oldest first; with `generation`, none unless
  // the log still follows it.
  std::vector<std::string> last_lines(std::size_t count, std::optional<std::uint64_t> generation = std::nullopt) const;

 private:
  struct State {
    std::deque<std::string> lines;
    std::uint64_t generation = 0;
  };

  const RedrawnRule redrawn_;
  Guarded<State> state_;
};

}  // namespace quillark
