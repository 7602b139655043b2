// The GGUF reader over files the test writer makes: error texts, value types, the derived record,
// split sets, projector tensor sizes and the diagnosis of files that are not GGUF.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gguf/gguf.h"
#include "support/gguf_writer.h"
#include "support/temp_dir.h"

namespace quillark {
namespace {

using ::testing::ElementsAre;
using testing::gguf_string;
using testing::GgufWriter;
using testing::le32;
using testing::le64;
using testing::TempDir;

// Tail shared by the expected messages for files that are no usable GGUF. It is a string_view, so
// the tests wrap it in std::string before joining it with +.
constexpr std::string_view kHint = "请到模型页重新点「下载」，损坏的文件会自动删掉重下";

// A valid header with one entry, then whatever the case adds.
GgufWriter base(std::uint32_t version = 3) {
  // This single entry matters to the callers below: they raise the announced count to 2 and append
  // bytes where a second entry would start.
  GgufWriter w(version);
  w.str("general.architecture", "llama");
  return w;
}

// Builds from the inside out. The result starts with the element type of the outermost array here
// and has no key or value type of its own, because array_raw supplies those. Wrapping it in
// array_raw therefore adds one level: nested_arrays(d) inside an array gives d + 1 nested arrays.
std::string nested_arrays(int depth) {
  // `depth` arrays inside each other, the innermost empty (element type UINT8).
  std::string inner = le32(testing::kGgufUint8) + le64(0);
  // Each pass puts 12 bytes in front: 4 for the element type ARRAY and 8 for a count of 1. Depth 1
  // skips the loop, and depth 3 gives 12 + 12 + 12 = 36 bytes.
  for (int i = 1; i < depth; ++i) inner = le32(testing::kGgufArray) + le64(1) + inner;
  return inner;
}

// One row of the table: the label appears in failure output, and the bytes are written out as a
// whole file.
struct ErrorCase {
  std::string label;
  std::string bytes;
  std::string error;  // empty: the read succeeds
};

// Each row is written to disk and read back, and the error must match word for word. The helper
// patches offset 16 because the GGUF header holds 4 bytes of magic, 4 of version and 8 of tensor
// count before the 8-byte entry count.
TEST(GgufReader, ErrorTextsOverWrittenFiles) {
  // Unpadded files whose entry count is raised to `entries` so the reader walks into what follows.
  auto with_entries = [](std::string bytes, std::uint64_t entries) { return bytes.replace(16, 8, le64(entries)); };
  // The entry promises a 4-byte UINT32 but 2 bytes follow, so reading the field itself runs out of
  // data. The explicit length 2 keeps the zero byte, which would otherwise end the string literal.
  std::string truncated_field = with_entries(base().unpadded(), 2) + gguf_string("llama.block_count") +
                                le32(testing::kGgufUint32) + std::string("\x07\x00", 2);
  // The array announces 100 one-byte elements and 10 follow. Arrays are passed over instead of
  // stored, and running out there gives a different text from running out inside a field that is
  // read.
  std::string truncated_skip = with_entries(base().unpadded(), 2) + gguf_string("tokens") + le32(testing::kGgufArray) +
                               le32(testing::kGgufUint8) + le64(100) + std::string(10, 'x');
  // Two entries are announced and one is present, so the file ends where the second key should
  // begin.
  std::string missing_entry = with_entries(base().unpadded(), 2);

  // The size limits sit on exact borders. 67108865 is 64 MiB + 1, and it is refused from the
  // announced length, since a single byte follows it. 2^63 is refused as a length, while 2^63 - 1
  // is taken and then runs into the end of the file. 2^61 elements of 8 bytes make 2^64, which
  // would wrap to 0 in 64 bits and look like an empty array. An unknown element type matters once
  // there is an element to pass over, so count 0 succeeds and count 1 fails.
  std::vector<ErrorCase> cases = {
      {"version 3", base(3).bytes(), ""},
      {"version 4 reads like 3", base(4).bytes(), ""},
      {"version 2", base(2).bytes(), ""},
      {"version 1", base(1).bytes(), "GGUF 版本太旧，请换新版本的模型文件"},
      {"version 0", base(0).bytes(), "GGUF 版本太旧，请换新版本的模型文件"},
      {"64 MiB + 1 text value refused", base().raw({"v", testing::kGgufString, le64(67108865) + "x"}).bytes(),
       "字符串过长，文件可能损坏"},
      {"unknown value type", base().raw({"x", 13, ""}).bytes(), "未知的 GGUF 值类型 13"},
      {"empty array of unknown type", base().array_raw("x", 13, 0, "").bytes(), ""},
      {"array of one unknown element", base().array_raw("x", 13, 1, "").bytes(), "未知的 GGUF 值类型 13"},
      {"truncated field", truncated_field, "failed to fill whole buffer"},
      {"truncated skip", truncated_skip, "文件不完整"},
      {"file of 3 bytes", "GGU", "failed to fill whole buffer"},
      {"cut inside the version", std::string("GGUF\x03", 5), "failed to fill whole buffer"},
      {"more entries announced than written", missing_entry, "failed to fill whole buffer"},
      {"cut inside a key", base().unpadded().substr(0, 30), "failed to fill whole buffer"},
      {"read-over of 2^63 bytes", base().array_raw("x", testing::kGgufUint8, 1ull << 63, "").bytes(), "文件损坏"},
      {"read-over just under 2^63 meets the end",
       base().array_raw("x", testing::kGgufUint8, (1ull << 63) - 1, "").bytes(), "文件不完整"},
      {"count x size overflows 64 bits", base().array_raw("x", testing::kGgufUint64, 1ull << 61, "").bytes(),
       "文件损坏"},
      {"string element of 2^63 bytes", base().array_raw("x", testing::kGgufString, 1, le64(1ull << 63)).bytes(),
       "文件损坏"},
      {"string elements have no 64 MiB cap", base().array_raw("x", testing::kGgufString, 1, le64(67108865)).bytes(),
       "文件不完整"},
      {"arrays nested to the limit",
       base().array_raw("x", testing::kGgufArray, 1, nested_arrays(kMaxGgufArrayDepth - 1)).bytes(), ""},
      {"arrays nested past the limit",
       base().array_raw("x", testing::kGgufArray, 1, nested_arrays(kMaxGgufArrayDepth)).bytes(), "文件损坏"},
  };

  // The 64 MiB keys join the table without passing through an initializer list, which would copy them.
  std::string big_key(67108864, 'k');
  // The key is exactly 64 MiB long, the largest accepted length. It is passed without std::move
  // because the next case still needs the string.
  cases.push_back({"64 MiB key accepted", GgufWriter().u8(big_key, 1).bytes(), ""});
  // One more byte takes the same string to 67108865, just past the limit.
  big_key += 'k';
  // This is the last use of the big string, so it can be moved from here.
  cases.push_back(
      {"64 MiB + 1 key refused", GgufWriter().u8(std::move(big_key), 1).bytes(), "字符串过长，文件可能损坏"});

  TempDir dir;
  for (const ErrorCase& c : cases) {
    // The cases share one file name, so the two files of about 64 MiB do not pile up next to the
    // others in the directory.
    auto path = dir.write("case.gguf", c.bytes);
    auto info = read_gguf_info(path);
    if (c.error.empty()) {
      // GoogleTest evaluates the streamed text when the check fails, so error() is not called on a
      // successful result.
      EXPECT_TRUE(info.has_value()) << c.label << ": " << info.error();
    } else {
      // This has to be an ASSERT: error() may be read only when there is no value. A failure here
      // ends the whole test, including the remaining rows.
      ASSERT_FALSE(info.has_value()) << c.label;
      EXPECT_EQ(info.error(), c.error) << c.label;
    }
  }
}

TEST(GgufReader, FilesThatCannotBeReadOrAreNotGguf) {
  TempDir dir;
  auto missing = read_gguf_info(dir / "missing.gguf");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "打不开文件：No such file or directory (os error 2)");

  // On Linux a directory can be opened for reading and the read then fails with EISDIR (21). That
  // is why this text lacks the "打不开文件" prefix of the missing file above.
  auto folder = read_gguf_info(dir.path());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error(), "Is a directory (os error 21)");

  // The reader does not stop at a wrong magic: it reports what the file really is, with the file
  // name in front, in the same wording the sniffing table below expects.
  auto html = read_gguf_info(dir.write("page.gguf", "<html><body>rate limited</body></html>"));
  ASSERT_FALSE(html);
  EXPECT_EQ(html.error(),
            std::string("page.gguf：下载到的是一个网页（下载线路被拦截或出错），不是模型文件。") + std::string(kHint));
}

// Integers of every width and booleans end up as one unsigned 64-bit kind, and strings are stored
// as text. Floats and arrays leave no entry, but their bytes must be passed over exactly, or the
// entries after them would be read from the wrong place.
TEST(GgufReader, ValueTypesAreWidenedStoredOrReadOver) {
  TempDir dir;
  GgufWriter w(3);
  w.u8("u8", 200).i8("i8", -1).u16("u16", 65000).i16("i16", -1).u32("u32", 4000000000u).i32("i32", -1);
  w.f32("f32", 1.5f).boolean("bool", true).str("str", "text").u64("u64", 1ull << 40).i64("i64", -1);
  w.f64("f64", 2.5).array_u32("arr", {1, 2, 3}).array_str("strs", {"a", "bc"}).array_f32("fl", {1.0f});
  // Invalid UTF-8 in a key and in a value: the lone 0xff and the cut-off sequence starting with
  // 0xc3 each become U+FFFD, the bytes ef bf bd. As the last entry it also shows that the reader
  // is still in step after the floats and arrays.
  w.raw({"bad\xff", testing::kGgufString, gguf_string("caf\xc3")});
  auto header = read_gguf_header(dir.write("types.gguf", w.bytes()));
  ASSERT_TRUE(header) << header.error();
  EXPECT_EQ(header->version, 3u);
  EXPECT_EQ(header->tensor_count, 0u);
  // Negative numbers keep the bit pattern of their own width and are not sign-extended to 64 bits:
  // an INT8 of -1 gives 255, INT16 65535 and INT32 4294967295. The five float and array keys are
  // absent.
  const GgufMetadata expected = {
      {"u8", GgufValue(std::uint64_t{200})},
      {"i8", GgufValue(std::uint64_t{255})},
      {"u16", GgufValue(std::uint64_t{65000})},
      {"i16", GgufValue(std::uint64_t{65535})},
      {"u32", GgufValue(std::uint64_t{4000000000u})},
      {"i32", GgufValue(std::uint64_t{4294967295u})},
      {"bool", GgufValue(std::uint64_t{1})},
      {"str", GgufValue(std::string("text"))},
      {"u64", GgufValue(std::uint64_t{1} << 40)},
      {"i64", GgufValue(UINT64_MAX)},
      {"bad\xef\xbf\xbd", GgufValue(std::string("caf\xef\xbf\xbd"))},
  };
  EXPECT_EQ(header->metadata, expected);
}

TEST(GgufReader, RecordFieldsFromTheArchitectureKeys) {
  TempDir dir;
  GgufWriter w(3);
  // The architecture is written twice and the first one counts. It also forms the prefix under
  // which the other fields are looked up.
  w.str("general.architecture", "qwen3moe").str("general.architecture", "llama").str("general.name", "Qwen3 30B");
  w.u32("qwen3moe.block_count", 48).u32("qwen3moe.expert_count", 128).u16("qwen3moe.expert_used_count", 8);
  // 4294967301 is 2^32 + 5. The record keeps the low 32 bits, hence the context length of 5
  // expected below.
  w.u64("qwen3moe.context_length", 4294967301ull).u32("qwen3moe.embedding_length", 2048);
  w.u8("qwen3moe.attention.head_count", 32).u32("qwen3moe.attention.head_count_kv", 4);
  w.u32("qwen3moe.attention.key_length", 128).u32("qwen3moe.full_attention_interval", 4);
  w.u32("qwen3moe.nextn_predict_layers", 1).u32("general.file_type", 15);
  // Belongs to the second, ignored architecture, so 99 must not replace the block count of 48.
  w.u32("llama.block_count", 99);
  auto path = dir.write("Qwen3-30B-A3B-Q4_K_M.gguf", w.bytes());
  auto info = read_gguf_info(path);
  ASSERT_TRUE(info) << info.error();
  GgufInfo expected{.arch = "qwen3moe",
                    .name = "Qwen3 30B",
                    .block_count = 48,
                    .expert_count = 128,
                    .expert_used_count = 8,
                    .context_length = 5,
                    .embedding_length = 2048,
                    .head_count = 32,
                    .head_count_kv = 4,
                    .key_length = 128,
                    .full_attention_interval = 4,
                    .nextn_layers = 1,
                    .file_type = "Q4_K_M",
                    .total_bytes = std::filesystem::file_size(path),
                    .files = {path.string()},
                    .is_mmproj = false,
                    .is_diffusion = false};
  EXPECT_EQ(*info, expected);

  Json json = gguf_info_json(*info);
  std::vector<std::string> keys;
  for (auto it = json.begin(); it != json.end(); ++it) keys.push_back(it.key());
  // ElementsAre checks the order as well as the names, so moving a field in the JSON output fails
  // here too.
  EXPECT_THAT(keys,
              ElementsAre("arch", "name", "block_count", "expert_count", "expert_used_count", "context_length",
                          "embedding_length", "head_count", "head_count_kv", "key_length", "full_attention_interval",
                          "nextn_layers", "file_type", "total_bytes", "files", "is_mmproj", "is_diffusion"));
  EXPECT_EQ(json["files"], Json::array({path.string()}));
}

// A file counts as weightless when it holds no tensors itself and its split count is missing or
// zero. A set's first part may hold no tensors, yet its split count of 291 shows that the weights
// are in the other parts.
TEST(GgufReader, FilesWithoutWeightsAreNoModels) {
  const struct {
    std::uint64_t tensors;
    GgufMetadata metadata;
    bool weightless;
  } cases[] = {
      {0, {{"general.architecture", std::string("llama")}}, true},  // the tokenizer alone
      {0, {{"split.tensors.count", std::uint64_t{0}}}, true},
      {0, {{"split.tensors.count", std::uint64_t{291}}}, false},  // a split set's tensor-less first part
      {291, {}, false},
  };
  for (const auto& c : cases) {
    // The braces build a header from version, tensor count and metadata, so no file is needed.
    const std::optional<std::string> text = weightless_model_text({3, c.tensors, c.metadata});
    EXPECT_EQ(text.has_value(), c.weightless) << c.tensors;
    if (text) EXPECT_EQ(*text, "这个文件里没有模型权重（只有词表等信息），不能当模型启动。请下载完整的模型文件。");
  }
}

TEST(GgufReader, FirstDuplicateDecidesEvenWithTheWrongKind) {
  TempDir dir;
  GgufWriter w(3);
  // The first context length is text, and it hides the valid integer after it: the field becomes
  // 0, not 4096.
  w.str("general.architecture", "llama").str("llama.context_length", "4096").u32("llama.context_length", 4096);
  // Three more odd values: -1 is read as 4294967295, while an integer name and a textual file type
  // are of the wrong kind and count as missing.
  w.i32("llama.block_count", -1).u32("general.name", 5).str("general.file_type", "Q4_K_M");
  auto info = read_gguf_info(dir.write("tiny.Q8_0.gguf", w.bytes()));
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(info->context_length, 0u);
  EXPECT_EQ(info->block_count, 4294967295u);
  // The fallback name drops just the last extension, so the dot inside "tiny.Q8_0" survives.
  EXPECT_EQ(info->name, "tiny.Q8_0");
  // The quantisation in the file name is not used as a substitute for the unusable file type.
  EXPECT_EQ(info->file_type, "未知");
}

TEST(GgufReader, NameFallbackProjectorAndDiffusionFlags) {
  TempDir dir;
  struct Case {
    std::string file;
    GgufWriter writer;
    std::string name, arch;
    bool mmproj, diffusion;
    std::uint32_t blocks;
  };
  std::vector<Case> cases;
  // The architecture "clip" is enough to mark a projector, although the file name gives no sign of
  // it. The writer calls return a reference, so std::move is what avoids copying the writer into
  // the case.
  cases.push_back(
      {"vision.gguf", std::move(GgufWriter().str("general.architecture", "clip")), "vision", "clip", true, false, 0});
  // The reverse: the file name alone marks a projector, in capitals and despite a language-model
  // architecture.
  cases.push_back({"x-MMPROJ-test.gguf", std::move(GgufWriter().str("general.architecture", "llama")), "x-MMPROJ-test",
                   "llama", true, false, 0});
  // An empty general.name is treated like a missing one, so the file name steps in.
  cases.push_back({"flux1-dev.gguf",
                   std::move(GgufWriter().str("general.architecture", "flux").str("general.name", "")), "flux1-dev",
                   "flux", false, true, 0});
  // "Flux" is not flagged while "flux" is: this check respects case, unlike the one for "mmproj"
  // in the file name.
  cases.push_back(
      {"FLUX.gguf", std::move(GgufWriter().str("general.architecture", "Flux")), "FLUX", "Flux", false, false, 0});
  // Without an architecture the prefix is empty but the dot stays, so ".block_count" with 3 is
  // found and "block_count" with 9 is not. The empty architecture also sets the diffusion flag.
  cases.push_back({"noarch.bin.gguf", std::move(GgufWriter().u32(".block_count", 3).u32("block_count", 9)),
                   "noarch.bin", "", false, true, 3});
  // An architecture stored as an integer is the wrong kind and gives the same result as none at
  // all.
  cases.push_back(
      {"intarch.gguf", std::move(GgufWriter().u32("general.architecture", 1)), "intarch", "", false, true, 0});
  for (Case& c : cases) {
    auto info = read_gguf_info(dir.write(c.file, c.writer.bytes()));
    ASSERT_TRUE(info) << c.file << ": " << info.error();
    EXPECT_EQ(info->name, c.name) << c.file;
    EXPECT_EQ(info->arch, c.arch) << c.file;
    EXPECT_EQ(info->is_mmproj, c.mmproj) << c.file;
    EXPECT_EQ(info->is_diffusion, c.diffusion) << c.file;
    EXPECT_EQ(info->block_count, c.blocks) << c.file;
  }
}

// The numbers have gaps, and 4, 33 and 39 have no name. The full 64 bits must be compared: cut to
// 32 bits, 2^32 would become 0 and be reported as "F32".
TEST(GgufReader, FileTypeNames) {
  const std::vector<std::pair<std::uint64_t, std::string>> cases = {
      {0, "F32"},    {1, "F16"},      {2, "Q4_0"},     {4, "未知"},          {7, "Q8_0"},         {15, "Q4_K_M"},
      {18, "Q6_K"},  {19, "IQ2_XXS"}, {23, "IQ3_XXS"}, {30, "IQ4_XS"},       {32, "BF16"},        {33, "未知"},
      {36, "TQ1_0"}, {38, "MXFP4"},   {39, "未知"},    {1ull << 32, "未知"}, {UINT64_MAX, "未知"}};
  for (const auto& [n, name] : cases) EXPECT_EQ(file_type_name(n), name) << n;
}

TEST(GgufReader, SplitSetFilesAndSizes) {
  TempDir dir;
  std::string one = base().bytes();
  auto first = dir.write("Model-00001-of-00003.gguf", one);
  // Not a GGUF at all. The read below still succeeds, so the other parts contribute their path and
  // size and are not parsed.
  auto third = dir.write("Model-00003-of-00003.gguf", std::string(1000, 'z'));
  auto info = read_gguf_info(dir.write("Model-00002-of-00003.gguf", one));
  ASSERT_TRUE(info) << info.error();
  // The set is listed in part order, whichever part was opened; here it was the second.
  EXPECT_THAT(info->files, ElementsAre(first.string(), (dir / "Model-00002-of-00003.gguf").string(), third.string()));
  std::filesystem::remove(dir / "Model-00002-of-00003.gguf");
  // The record was read while part 2 existed; read part 1 now that it is gone.
  info = read_gguf_info(first);
  ASSERT_TRUE(info);
  // A missing part adds nothing to the total and does not make the read fail.
  EXPECT_EQ(info->total_bytes, one.size() + 1000);

  // A total of zero yields an empty set, so even the file just read is neither listed nor counted.
  auto empty_set = read_gguf_info(dir.write("m-0001-of-0000.gguf", one));
  ASSERT_TRUE(empty_set);
  EXPECT_TRUE(empty_set->files.empty());
  EXPECT_EQ(empty_set->total_bytes, 0u);
}

TEST(GgufReader, SplitSetPathsFromNames) {
  namespace fs = std::filesystem;
  using Paths = std::vector<fs::path>;
  // A bare name gets "./" in front, and the numbers are as wide as the total, here one digit.
  EXPECT_EQ(split_set_paths("m-1-of-3.gguf"), (Paths{"./m-1-of-3.gguf", "./m-2-of-3.gguf", "./m-3-of-3.gguf"}));
  EXPECT_EQ(split_set_paths("/d/Q-Q4-00002-of-00003.gguf"),
            (Paths{"/d/Q-Q4-00001-of-00003.gguf", "/d/Q-Q4-00002-of-00003.gguf", "/d/Q-Q4-00003-of-00003.gguf"}));
  // The last "-N-of-M" decides. The earlier "-of-" belongs to the stem, so just the 2 before the
  // final "-of-2" is replaced.
  EXPECT_EQ(split_set_paths("/d/a-x-of-2-of-2.gguf"), (Paths{"/d/a-x-of-1-of-2.gguf", "/d/a-x-of-2-of-2.gguf"}));
  // The padding follows the total "03" and not the part number "1", and the extension does not
  // have to be .gguf.
  EXPECT_EQ(split_set_paths("/d/x-1-of-03.part"),
            (Paths{"/d/x-01-of-03.part", "/d/x-02-of-03.part", "/d/x-03-of-03.part"}));
  EXPECT_EQ(split_set_paths("/d/m-0001-of-0000.gguf"), Paths{});
  // Names that only look like parts stand alone: their set would be other files.
  for (const char* lookalike : {"/d/my-model-of-2.gguf", "/d/m-0-of-2.gguf", "/d/m-3-of-2.gguf", "/d/m--of-2.gguf"}) {
    EXPECT_EQ(split_set_paths(lookalike), Paths{lookalike}) << lookalike;
  }
  // Several ways to miss the pattern: no part number, a total that is absent or not a number,
  // 2^64, which no longer fits 64 bits, totals above 99999, and a name that is not valid UTF-8.
  // Such names come back unchanged, without "./" in front.
  for (const char* alone : {"/d/model-of-3.gguf", "/d/model.gguf", "/d/m-1-of-.gguf", "/d/m-1-of-x.gguf",
                            "/d/m-1-of-18446744073709551616.gguf", "/d/x-1-of-99999999999.gguf",
                            "/d/x-1-of-100000.gguf", "/d/bad\xff-1-of-3.gguf", "-of-3.gguf"}) {
    EXPECT_EQ(split_set_paths(alone), Paths{alone}) << alone;
  }
  // 99999 is the largest total accepted; 100000 above stands alone. The limit bounds how many
  // paths a file name can produce.
  Paths most = split_set_paths("/d/x-1-of-99999.gguf");
  // Must stop the test on failure, because back() and front() on an empty vector are undefined.
  ASSERT_EQ(most.size(), 99999u);
  EXPECT_EQ(most.back(), "/d/x-99999-of-99999.gguf");
  EXPECT_EQ(most.front(), "/d/x-00001-of-99999.gguf");
}

TEST(GgufReader, ProjectorTensorDimensions) {
  TempDir dir;
  GgufWriter w(3);
  // The array lies before the tensor records, so it has to be passed over correctly for them to be
  // found.
  w.str("general.architecture", "clip").array_u32("clip.vision.image_mean", {1, 2, 3});
  w.tensor("mm.0.weight", {1152, 4096});
  w.tensor("v.blk.0.attn_q.weight", {1152, 1152});
  w.tensor("v.blk.0.ffn_up.proj", {7, 7});        // inside a block: not a projector tensor
  w.tensor("MM_INPUT_PROJECTION", {4096, 2048});  // compared lower-cased
  w.tensor("resampler.query", {64});
  w.tensor("v.post_ln.weight", {1152});
  w.tensor("mm.attn.out", {5});                         // "attn": not a projector tensor
  w.tensor("x.mm.y", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10});  // only the first 8 sizes are kept
  auto dims = read_projector_dims(dir.write("mmproj-F16.gguf", w.bytes()));
  ASSERT_TRUE(dims);
  // The sizes come flattened in file order: 1152 and 4096 from mm.0.weight, 4096 and 2048 from
  // MM_INPUT_PROJECTION, 64 from resampler.query, and 1 to 8 from x.mm.y. The other four tensors
  // add nothing.
  EXPECT_THAT(*dims, ElementsAre(1152, 4096, 4096, 2048, 64, 1, 2, 3, 4, 5, 6, 7, 8));

  // Intact files without projector tensors give no result, the same answer as for text or a
  // missing file, so callers cannot tell these cases apart.
  GgufWriter plain(3);
  plain.str("general.architecture", "llama").tensor("blk.0.attn_q.weight", {64, 64});
  EXPECT_FALSE(read_projector_dims(dir.write("plain.gguf", plain.bytes())));
  EXPECT_FALSE(read_projector_dims(dir.write("text.gguf", "not a model")));
  EXPECT_FALSE(read_projector_dims(dir / "missing.gguf"));
  // A tensor count larger than the records: the read fails, and nothing comes back.
  GgufWriter lying(3);
  // Five tensors are announced and one is written. The sizes already read from the first are
  // dropped rather than returned as a partial list.
  lying.tensor("mm.0.weight", {1152, 4096}).tensor_count(5);
  EXPECT_FALSE(read_projector_dims(dir.write("lying.gguf", lying.unpadded())));
  // Version is not checked here.
  GgufWriter old(1);
  // read_gguf_info refuses version 1 in the error table above, yet the sizes are read here.
  old.tensor("mm.0.weight", {3});
  EXPECT_THAT(read_projector_dims(dir.write("old.gguf", old.bytes())).value_or(std::vector<std::uint64_t>{}),
              ElementsAre(3));
}

struct SniffCase {
  std::string label;
  std::string name;
  std::string bytes;
  std::optional<std::string> reason;  // the middle of "{name}：{reason}。{hint}"; nullopt: no message
};

TEST(GgufReader, SniffModelFileTable) {
  const std::string web = "下载到的是一个网页（下载线路被拦截或出错），不是模型文件";
  const std::string lfs = "下载到的只是 Git LFS 指针（一小段文字），不是真正的模型文件";
  const std::string zeros = "文件开头全是空白，没下载完整或已损坏";
  const std::string other = "不是 GGUF 格式的文件，可能已损坏，或者是其他软件专用的格式";
  // A plausible file needs a header length that fits: 10 lies within these 117 bytes. The two
  // variants below announce 0, and 1000 in a file of 17 bytes.
  std::string safetensors = le64(10) + "{\"a\":1}  " + std::string(100, '\0');
  std::string bad_safetensors = le64(0) + "{\"a\":1}  ";
  std::string too_long_header = le64(1000) + "{\"a\":1}  ";
  // The name carries the extension that is tested, in any case. Web pages and LFS pointers are
  // also recognised regardless of case, and a page may start after whitespace or other text. The
  // last row shows that magic and sufficient size satisfy the check, even though the rest is
  // zeros.
  const std::vector<SniffCase> cases = {
      {"html", "m.gguf", "\n  \t<!DOCTYPE html><html>", web},
      {"html later in the head", "m.gguf", "Error page: <HTML>", web},
      {"doctype later", "m.gguf", "xx <!doctype html>", web},
      {"lfs pointer", "m.gguf", "version https://git-lfs.github.com/spec/v1\noid sha256:abc\nsize 123\n", lfs},
      {"lfs pointer in capitals", "m.gguf", "VERSION https://GIT-LFS.github.com/spec/v1\n", lfs},
      {"zeros", "m.gguf", std::string(4096, '\0'), zeros},
      {"empty", "m.gguf", "", "文件是空的"},
      {"other bytes", "m.gguf", "PK\x03\x04zip", other},
      {"plausible safetensors", "X.SafeTensors", safetensors, std::nullopt},
      {"safetensors with length 0", "x.safetensors", bad_safetensors, other},
      {"safetensors header past the end", "x.safetensors", too_long_header, other},
      {"gguf of 2 MiB", "m.gguf", "GGUF" + std::string((2 << 20) - 4, '\0'), std::nullopt},
  };
  TempDir dir;
  for (const SniffCase& c : cases) {
    // The file on disk is just called "file", so both the extension rule and the name in the
    // message must come from the second argument.
    auto path = dir.write("file", c.bytes);
    auto message = sniff_model_file(path, c.name);
    if (!c.reason) {
      EXPECT_FALSE(message) << c.label << ": " << message.value_or("");
    } else {
      // The placeholder turns a missing message into a readable mismatch instead of an access to
      // an empty optional.
      EXPECT_EQ(message.value_or("<none>"), c.name + "：" + *c.reason + "。" + std::string(kHint)) << c.label;
    }
  }

  // 4 + 596 = 600 bytes with the right magic: the small size alone triggers the message, which
  // quotes it.
  auto tiny = dir.write("tiny.gguf", "GGUF" + std::string(596, '\1'));
  EXPECT_EQ(sniff_model_file(tiny, "tiny.gguf").value_or(""),
            "tiny.gguf 只有 600 字节，文件没下载完整。" + std::string(kHint));
  // A file that cannot be opened gets the system's error text and no advice to download again.
  EXPECT_EQ(sniff_model_file(dir / "gone.gguf", "gone.gguf").value_or(""),
            "打不开 gone.gguf：No such file or directory (os error 2)");
  // This function takes no separate name and uses the file name from the path.
  EXPECT_EQ(explain_non_gguf(dir.write("named.bin", "")).value_or(""), "named.bin：文件是空的。" + std::string(kHint));
}

}  // namespace
}  // namespace quillark
