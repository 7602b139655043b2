/*
 * Tests the record that lets a segmented download resume: how a file is cut into chunks, how the
 * record is written and read, and how far its claims can be believed. States mostly start from the
 * layout function and are then altered by hand. Reading judges the form of the text, while
 * consistency and clamping to the part's length are separate steps, tested here on their own.
 */
#include "download/seg_state.h"

#include <gtest/gtest.h>

namespace quillark {
namespace {

constexpr std::uint64_t MiB = 1024 * 1024;

// With base 0, the chunk length is 16 MiB or a 400th of the size rounded up, whichever is larger.
// For 10 GiB, 10737418240 / 400 is 26843545.6, so chunks are 26843546 bytes; 399 of them leave
// 26843386 for the last.
TEST(SegStateLayout, FollowsTheChunkRule) {
  struct Case {
    std::uint64_t size, base, chunk, count, last;
  };
  const Case cases[] = {
      {67'108'864, 0, 16 * MiB, 4, 16 * MiB},            // 4 x 16 MiB
      {10'737'418'240, 0, 26'843'546, 400, 26'843'386},  // 10 GiB: the 400-chunk cap
      {134'217'733, 0, 16 * MiB, 9, 5},                  // a 5-byte tail chunk
      {100, 100, 16 * MiB, 0, 0},                        // nothing left
      {100 * MiB, 36 * MiB, 16 * MiB, 4, 16 * MiB},      // a base shifts every chunk
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    const SegState s = layout_seg_state(c.size, c.base);
    EXPECT_EQ(s.chunk, c.chunk);
    ASSERT_EQ(s.done.size(), c.count);
    // With no chunks, count - 1 would wrap to a huge unsigned index.
    if (c.count) {
      const auto last = chunk_bounds(s, c.count - 1);
      EXPECT_EQ(last.end - last.start, c.last);
      EXPECT_EQ(last.end, c.size);
      EXPECT_EQ(chunk_bounds(s, 0).start, c.base);
    }
    EXPECT_TRUE(seg_state_consistent(s));
  }
}

TEST(SegStateFile, WritesTheExactCompactText) {
  SegState s = layout_seg_state(100'663'296, 0);
  s.done[0] = 16'777'216;
  s.done[1] = 4'194'304;
  EXPECT_EQ(write_seg_state(s), R"({"size":100663296,"base":0,"chunk":16777216,"done":[16777216,4194304,0,0,0,0]})");
  EXPECT_EQ(read_seg_state(write_seg_state(s)), s);
  EXPECT_EQ(write_seg_state(layout_seg_state(5, 5)), R"({"size":5,"base":5,"chunk":16777216,"done":[]})");
}

// Numbers must be plain unsigned integers: signs, fractions, exponents and quoted digits are
// refused, as is a repeated key even with equal values.
TEST(SegStateFile, ReadsStrictly) {
  const struct {
    const char* text;
    bool ok;
  } cases[] = {
      {R"({"size":10,"base":0,"chunk":16777216,"done":[3]})", true},
      {R"( {"done":[3],"chunk":16777216,"base":0,"size":10,"extra":"x"} )", true},  // order free, unknown ignored
      {R"({"size":10,"base":0,"chunk":16777216})", false},                          // a key missing
      {R"({"size":10,"size":10,"base":0,"chunk":16777216,"done":[]})", false},      // a key twice
      {R"({"size":-1,"base":0,"chunk":16777216,"done":[]})", false},
      {R"({"size":1.5,"base":0,"chunk":16777216,"done":[]})", false},
      {R"({"size":10,"base":0,"chunk":16777216,"done":[1e3]})", false},
      {R"({"size":18446744073709551616,"base":0,"chunk":1,"done":[]})", false},  // above u64
      {R"({"size":10,"base":0,"chunk":16777216,"done":["1"]})", false},
      {R"({"size":10,"base":0,"chunk":16777216,"done":[]} x)", false},
      {R"([10,0,16777216,[]])", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(read_seg_state(c.text).has_value(), c.ok);
  }
}

TEST(SegStatePrefix, StopsAtTheFirstIncompleteChunk) {
  SegState s = layout_seg_state(100'663'296, 0);  // 6 chunks of 16 MiB
  EXPECT_EQ(contiguous_prefix(s), 0u);
  s.done = {16 * MiB, 4 * MiB, 16 * MiB, 0, 0, 0};
  EXPECT_EQ(contiguous_prefix(s), 20 * MiB);  // chunk 2 is complete but lies past the hole
  s.done = {16 * MiB, 16 * MiB, 16 * MiB, 16 * MiB, 16 * MiB, 16 * MiB};
  EXPECT_EQ(contiguous_prefix(s), 96 * MiB);
  EXPECT_EQ(contiguous_prefix(layout_seg_state(10, 10)), 10u);  // no chunk: base
  // With no hole left, the prefix and the bytes on disk agree.
  EXPECT_EQ(bytes_on_disk(s), 96 * MiB);
}

TEST(SegStateTrust, RefusesStatesThatCouldClaimHoles) {
  const SegState good = layout_seg_state(64 * MiB, 0);
  struct Case {
    const char* what;
    SegState state;
  };
  // Changes a fresh copy each time, so a case differs from the good state in one respect and the
  // good state stays intact.
  auto with = [&](auto change) {
    SegState s = good;
    change(s);
    return s;
  };
  const Case bad[] = {
      {"base beyond size", with([](SegState& s) { s.base = s.size + 1; })},
      {"chunk 0", with([](SegState& s) { s.chunk = 0; })},
      {"too few entries", with([](SegState& s) { s.done.pop_back(); })},
      {"too many entries", with([](SegState& s) { s.done.push_back(0); })},
      {"done past its chunk", with([](SegState& s) { s.done[1] = 16 * MiB + 1; })},
      {"other chunk length", with([](SegState& s) { s.chunk = 8 * MiB; })},
  };
  // Without this, the refusals below could come from the shared starting state.
  EXPECT_TRUE(seg_state_consistent(good));
  for (const auto& c : bad) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(seg_state_consistent(c.state));
  }
}

TEST(SegStateTrust, ClampsDoneToThePartFile) {
  SegState s = layout_seg_state(64 * MiB, 0);
  s.done = {16 * MiB, 16 * MiB, 10 * MiB, 3};
  // The part file holds only 40 MiB: chunk 1 is cut to 8 MiB, chunks 2 and 3 to nothing.
  const SegState c = clamp_seg_state(s, 40 * MiB);
  // Counting from 0, chunk 2 spans 32 to 48 MiB, so a 40 MiB file can hold 8 of its claimed 10.
  // Chunk 3 starts at 48 MiB and drops to 0; the first two end by 32 MiB and stay.
  EXPECT_EQ(c.done, (std::vector<std::uint64_t>{16 * MiB, 16 * MiB, 8 * MiB, 0}));
  // A part of full length leaves the claims as they are, including the incomplete ones.
  EXPECT_EQ(clamp_seg_state(s, 64 * MiB).done, s.done);
}

}  // namespace
}  // namespace quillark
