// The segment state: which bytes of a segmented download's part file are on disk.
//
// The part file of a segmented download has the final file's layout from the start; the `SegState`
// beside it ("<part>.json") records, per chunk, how many bytes from the chunk's start are written.
// Pure functions: layout, the byte-exact file text, its strict reading, the checks that decide whether a
// stored state may be trusted, and the contiguous prefix. Nothing here blocks, throws or touches the disk.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillark {

struct SegState {
  std::uint64_t size = 0;           // expected total size of the file
  std::uint64_t base = 0;           // bytes present before this layout; they belong to no chunk
  std::uint64_t chunk = 0;          // chunk length
  std::vector<std::uint64_t> done;  // per chunk: bytes from its start that are written
  friend bool operator==(const SegState&, const SegState&) = default;
};

struct ChunkBounds {
  std::uint64_t start = 0;
  std::uint64_t end = 0;  // exclusive
};

inline constexpr std::uint64_t kMinChunk = 16 * 1024 * 1024;
inline constexpr std::uint64_t kMaxChunks = 400;

// A fresh state for `size` bytes of which the first `base` are present: chunks of at least 16 MiB,
// at most 400 of them, every `done` entry 0.
SegState layout_seg_state(std::uint64_t size, std::uint64_t base);

// Bounds of chunk `index` (precondition: index < done.size()).
ChunkBounds chunk_bounds(const SegState& state, std::size_t index);

// base plus the sum of the `done` entries.
std::uint64_t bytes_on_disk(const SegState& state);

// Where the bytes that can be trusted without holes end: the first chunk that is not complete ends it.
std::uint64_t contiguous_prefix(const SegState& state);

// The compact text of the state file: {"size":…,"base":…,"chunk":…,"done":[…]}.
std::string write_seg_state(const SegState& state);

// Reads the state file's text: one object with all four keys, no key twice, unknown keys ignored.
std::optional<SegState> read_seg_state(std::string_view text);

// A state can be trusted for a part file of `part_len` bytes when it is self-consistent (base within
// size, the chunk count the layout rule gives for its chunk length, no `done` beyond its chunk) and the
// bytes it claims lie inside the part file. Anything else means holes could be taken for data.
bool seg_state_consistent(const SegState& state);

// The state with every chunk's `done` cut back to the bytes the part file actually holds.
SegState clamp_seg_state(SegState state, std::uint64_t part_len);

}  // namespace quillark
