/*
 * Checks how a part's metadata is parsed from text and how it survives the trip through the file
 * beside the part. The first test compares complete optional records, so a wrong refusal and a
 * wrong number both show up. The second checks the exact bytes written, then reads them back
 * through the same part path.
 */
#include "download/part_meta.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace quillark {
namespace {

// Size is required and mismatch defaults to 0. Numbers above their type's range are refused, not
// wrapped: 4294967295 fits mismatch, 4294967296 does not.
TEST(PartMeta, ReadsTheObjectAndArrayFormsStrictly) {
  const struct {
    const char* text;
    std::optional<PartMeta> want;
  } cases[] = {
      {R"({"size":100,"mismatch":2})", PartMeta{100, 2}},
      {R"({"size":100})", PartMeta{100, 0}},
      {" \n\t{\"mismatch\":1,\"other\":[1,2],\"size\":7}\r\n", PartMeta{7, 1}},
      {"[100]", PartMeta{100, 0}},
      {"[100,3]", PartMeta{100, 3}},
      {"[100,3,4]", std::nullopt},
      {R"({"size":100,"size":100})", std::nullopt},
      {R"({"mismatch":1})", std::nullopt},
      {"", std::nullopt},
      {R"({"size":100} x)", std::nullopt},
      {R"({"size":1.0})", std::nullopt},
      {R"({"size":1e2})", std::nullopt},
      {R"({"size":-1})", std::nullopt},
      {R"({"size":18446744073709551615,"mismatch":4294967295})", PartMeta{18446744073709551615ull, 4294967295u}},
      {R"({"size":18446744073709551616})", std::nullopt},
      {R"({"size":1,"mismatch":4294967296})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_part_meta(c.text), c.want);
  }
}

TEST(PartMeta, WritesCompactTextBesideThePart) {
  const testing::TempDir temp;
  const auto& dir = temp.path();
  const auto part = dir / "m.gguf.part";
  EXPECT_EQ(read_part_meta(part), std::nullopt);
  write_part_meta(part, {5000, 3});
  std::ifstream in(dir / "m.gguf.part.meta");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, R"({"size":5000,"mismatch":3})");
  EXPECT_EQ(read_part_meta(part), (PartMeta{5000, 3}));
  // The temporary stream closes at the end of this statement, so the bytes are flushed before the
  // next read.
  std::ofstream(dir / "m.gguf.part.meta", std::ios::trunc) << "\xff{}";
  EXPECT_EQ(read_part_meta(part), std::nullopt);  // not UTF-8
}

}  // namespace
}  // namespace quillark
