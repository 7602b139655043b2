/*
 * Keeps one engine's output lines in a bounded queue behind a lock. The generation check shares a
 * locked section with the append or copy it guards, so a restart cannot fall between them.
 */
#include "platform/engine_log.h"

#include <utility>

namespace quillark {

void EngineLog::restart(std::uint64_t generation) {
  state_.with([&](State& state) {
    state.lines.clear();
    state.generation = generation;
  });
}

bool EngineLog::append(std::uint64_t generation, std::string line) {
  return state_.with([&](State& state) {
    if (state.generation != generation) return false;
    // Progress lines for 10% and 20% in a row leave only the second; an ordinary line between them
    // keeps both.
    if (redrawn_ != nullptr && !state.lines.empty() && redrawn_(line) && redrawn_(state.lines.back())) {
      state.lines.pop_back();
    }
    state.lines.push_back(std::move(line));
    while (state.lines.size() > kMaxLines) state.lines.pop_front();
    return true;
  });
}

std::vector<std::string> EngineLog::lines(std::optional<std::uint64_t> generation) const {
  return last_lines(kMaxLines, generation);
}

std::vector<std::string> EngineLog::last_lines(std::size_t count, std::optional<std::uint64_t> generation) const {
  return state_.with([&](const State& state) {
    if (generation && *generation != state.generation) return std::vector<std::string>();
    // With 400 lines and a count of 50, skip is 350; the test keeps the unsigned subtraction from
    // wrapping.
    const std::size_t skip = state.lines.size() > count ? state.lines.size() - count : 0;
    return std::vector<std::string>(state.lines.begin() + static_cast<std::ptrdiff_t>(skip), state.lines.end());
  });
}

}  // namespace quillark
