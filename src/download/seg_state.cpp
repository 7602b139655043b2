/*
 * Does the arithmetic that divides a part file into chunks, and converts the state to and from its
 * text. Chunk positions are not stored: chunk_bounds derives them from base, chunk length and
 * index. A stored state should pass seg_state_consistent before clamp_seg_state, which relies on
 * sound bounds and does not check them.
 */
#include "download/seg_state.h"

#include <algorithm>

#include <fmt/format.h>

#include "util/json_reader.h"

namespace quillark {

SegState layout_seg_state(std::uint64_t size, std::uint64_t base) {
  SegState state;
  state.size = size;
  state.base = std::min(base, size);
  const std::uint64_t remaining = size - state.base;
  // The +1 rounds up, which keeps the count within kMaxChunks. For 100 MiB the minimum wins: seven
  // chunks of 16 MiB, the last holding 4 MiB.
  state.chunk = std::max(remaining / kMaxChunks + 1, kMinChunk);
  const std::uint64_t count = remaining == 0 ? 0 : (remaining + state.chunk - 1) / state.chunk;
  state.done.assign(count, 0);
  return state;
}

ChunkBounds chunk_bounds(const SegState& state, std::size_t index) {
  const std::uint64_t start = state.base + index * state.chunk;
  if (start >= state.size) return {state.size, state.size};
  // Compares the distance to the end first, so a huge chunk length cannot overflow start + chunk.
  return {start, state.size - start < state.chunk ? state.size : start + state.chunk};
}

std::uint64_t bytes_on_disk(const SegState& state) {
  std::uint64_t sum = state.base;
  for (auto d : state.done) sum += d;
  return sum;
}

std::uint64_t contiguous_prefix(const SegState& state) {
  if (state.done.empty()) return state.base;
  for (std::size_t k = 0; k < state.done.size(); ++k) {
    const auto b = chunk_bounds(state, k);
    // Bytes in later chunks are ignored, since a hole lies before them.
    if (b.start + state.done[k] < b.end) return b.start + state.done[k];
  }
  const auto last = chunk_bounds(state, state.done.size() - 1);
  return last.start + state.done.back();
}

std::string write_seg_state(const SegState& state) {
  return fmt::format(R"({{"size":{},"base":{},"chunk":{},"done":[{}]}})", state.size, state.base, state.chunk,
                     fmt::join(state.done, ","));
}

std::optional<SegState> read_seg_state(std::string_view text) {
  static const RecordReader<SegState> reader(
      "SegState", {required_field("size", &SegState::size), required_field("base", &SegState::base),
                   required_field("chunk", &SegState::chunk), required_field("done", &SegState::done)});
  auto document = JsonDocument::parse(text);
  if (!document || !document->root().is_object()) return std::nullopt;  // the object form only
  auto state = reader(document->root());
  if (!state) return std::nullopt;
  return std::move(*state);
}

bool seg_state_consistent(const SegState& state) {
  if (state.base > state.size) return false;
  const std::uint64_t remaining = state.size - state.base;
  if (remaining == 0) return state.done.empty();
  if (state.chunk == 0) return false;
  // Rounds up without adding first, because a chunk length read from a file could make that sum
  // wrap.
  const std::uint64_t count = remaining / state.chunk + (remaining % state.chunk != 0 ? 1 : 0);
  if (count != state.done.size()) return false;
  for (std::size_t k = 0; k < state.done.size(); ++k) {
    const auto b = chunk_bounds(state, k);
    if (state.done[k] > b.end - b.start) return false;
  }
  return true;
}

SegState clamp_seg_state(SegState state, std::uint64_t part_len) {
  for (std::size_t k = 0; k < state.done.size(); ++k) {
    const auto b = chunk_bounds(state, k);
    // With base 0, 16 MiB chunks and a 20 MiB part, chunk 1 keeps at most 4 MiB and chunk 2
    // nothing.
    const std::uint64_t on_disk = part_len > b.start ? part_len - b.start : 0;
    state.done[k] = std::min({state.done[k], b.end - b.start, on_disk});
  }
  return state;
}

}  // namespace quillark
