// The download's state records written by hand and read back through their field tables: part
// metadata (from its text and from its file beside the part) and the segment layout, with numbers at
// the ends of their ranges.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "download/part_meta.h"
#include "download/seg_state.h"
#include "support/awkward_text.h"
#include "support/temp_dir.h"

namespace quillark {
namespace {

using testing::TempDir;

constexpr std::uint64_t kMax64 = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint32_t kMax32 = std::numeric_limits<std::uint32_t>::max();

TEST(DownloadRecordsRoundTrip, PartMetaFromTextAndFile) {
  // The form files already on disk hold (the segment layout's is pinned in seg_state_test.cpp), still
  // written byte for byte without a validator, and read.
  EXPECT_EQ(write_part_meta_text({kMax64, kMax32}), R"({"size":18446744073709551615,"mismatch":4294967295})");
  EXPECT_EQ(parse_part_meta(R"({"size":5,"mismatch":1})"), (PartMeta{5, 1}));
  EXPECT_EQ(write_part_meta_text({5, 0, "\"v1\"", "http://h/a.gguf"}),
            R"({"size":5,"mismatch":0,"validator":"\"v1\"","url":"http://h/a.gguf"})");
  TempDir dir;
  for (const PartMeta& meta : {PartMeta{kMax64, kMax32}, PartMeta{1, 1}, PartMeta{0, 0},
                               PartMeta{kMax64, kMax32, testing::awkward_text(), testing::awkward_text()}}) {
    SCOPED_TRACE(write_part_meta_text(meta));
    EXPECT_EQ(parse_part_meta(write_part_meta_text(meta)), meta);
    write_part_meta(dir / "model.gguf.part", meta);
    EXPECT_EQ(read_part_meta(dir / "model.gguf.part"), meta);
  }
}

TEST(DownloadRecordsRoundTrip, SegStateFromText) {
  SegState unfinished = layout_seg_state(100'663'297, 3);
  unfinished.done.front() = 16'777'216;
  unfinished.done.back() = 1;
  const SegState cases[] = {
      unfinished,
      // nothing left: no chunks
      layout_seg_state(5, 5),
      // every number at its end
      SegState{kMax64, kMax64 - 1, kMax64, {kMax64, 0, kMax64}},
  };
  for (const SegState& state : cases) {
    SCOPED_TRACE(write_seg_state(state));
    EXPECT_EQ(read_seg_state(write_seg_state(state)), state);
  }
}

}  // namespace
}  // namespace quillark
