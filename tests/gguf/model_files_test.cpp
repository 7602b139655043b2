// The model-file rules: name rules as tables, projector pairing, the models-folder scan, the installed
// file of a repository and the repository of a model, over real folders.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "gguf/model_files.h"
#include "support/gguf_writer.h"
#include "support/temp_dir.h"

namespace quillark {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using testing::GgufWriter;
using testing::TempDir;
using ::testing::UnorderedElementsAre;

// Puts plain strings through the name and path functions, and small files under a TempDir through
// the functions that search folders. Files written as "x" have no readable tensor sizes;
// projector() builds the ones that do. The pairing cases depend on the name rules, because an
// unconfirmed projector is judged by its score against the model's key.
TEST(ModelNames, BaseNames) {
  // The cut starts at the separator before a recognised tag and takes the rest with it, so
  // "x-F32-part" gives "x" and a split suffix after the tag goes too. The tag must end at a
  // boundary, which keeps "x-F16X" whole. In "Foo-GGUF-Q8_0" the -GGUF left at the end is dropped
  // as well.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Qwen3-8B-Q4_K_M", "Qwen3-8B"},
      {"gemma-3-12b-it-UD-Q4_K_XL", "gemma-3-12b-it"},
      {"Llama-3.1-8B-Instruct.F16", "Llama-3.1-8B-Instruct"},
      {"Model-Q4_K_M-00001-of-00002", "Model"},
      {"Mistral-Nemo-Instruct-2407.Q5_K_M", "Mistral-Nemo-Instruct-2407"},
      {"my-model-gguf", "my-model"},
      {"tinyllama", "tinyllama"},
      {"Phi-4-mini-IQ4_XS", "Phi-4-mini"},
      {"Phi-4-mini-iq4_xs", "Phi-4-mini"},
      {"Model-IQ-test", "Model-IQ-test"},
      {"gpt-oss-20b-MXFP4", "gpt-oss-20b"},
      {"x-BF16-00001-of-00003", "x"},
      {"x_bf16.extra", "x"},
      {"x-F16X", "x-F16X"},
      {"x-F32-part", "x"},
      {"Q4_K_M", "Q4_K_M"},  // the tag must follow a separator, not start the text
      {"Foo-GGUF-Q8_0", "Foo"},
      {"Model-00002-of-00003", "Model"},
      {"Model-Q", "Model-Q"},
  };
  for (const auto& [stem, base] : cases) EXPECT_EQ(model_base_name(stem), base) << stem;
}

TEST(ModelNames, SuffixKeyAndSplitPart) {
  // The dash form and the underscore form each come off at most once: "Foo_GGUF-GGUF" loses both,
  // "Foo-GGUF-GGUF" keeps one.
  EXPECT_EQ(strip_gguf_suffix("Foo-GGUF"), "Foo");
  EXPECT_EQ(strip_gguf_suffix("Foo_GGUF-GGUF"), "Foo");
  EXPECT_EQ(strip_gguf_suffix("Foo-GGUF-GGUF"), "Foo-GGUF");
  EXPECT_EQ(strip_gguf_suffix("Foo.gguf"), "Foo.gguf");
  EXPECT_EQ(strip_gguf_suffix("Foo-Gguf"), "Foo");
  // Separators, spaces and non-ASCII letters are dropped from the key and the dot stays, so
  // "Ünïcode" leaves "ncode".
  EXPECT_EQ(normalise_model_key("Qwen3-VL-8B_Instruct"), "qwen3vl8binstruct");
  EXPECT_EQ(normalise_model_key("Llama-3.1 Ünïcode"), "llama3.1ncode");

  // The number before "-of-" is read as an unsigned 32-bit value, and a result above 1 marks a
  // later part. 4294967295 still fits; one more overflows and counts as no number. A plus sign is
  // accepted, while an empty number or trailing letters give false.
  const std::vector<std::pair<std::string, bool>> later = {
      {"/m/Model-00001-of-00003.gguf", false}, {"/m/Model-00002-of-00003.gguf", true},
      {"/m/Model-+2-of-3.gguf", true},         {"/m/Model--of-3.gguf", false},
      {"/m/Model-2x-of-3.gguf", false},        {"/m/Model-4294967296-of-3.gguf", false},
      {"/m/Model-4294967295-of-3.gguf", true}, {"/m/model-of-3.gguf", false},
      {"/m/bad\xff-2-of-3.gguf", false},       {"/m/", false},
  };
  for (const auto& [path, expected] : later) EXPECT_EQ(is_later_split_part(path), expected) << path;

  for (const char* yes : {"/m/mmproj-Model-F16.gguf", "/m/X-MMPROJ.GGUF"}) EXPECT_TRUE(is_projector_file(yes)) << yes;
  for (const char* no : {"/m/mmproj-Model-F16.bin", "/m/model.gguf", "/m/mmproj/"})
    EXPECT_FALSE(is_projector_file(no)) << no;

  // The end of the text is compared without regard to case, so ".gguf" passes although
  // std::filesystem gives that name an empty extension.
  for (const char* yes : {"a.gguf", "/m/B.GGUF", "x.GgUf", ".gguf"}) EXPECT_TRUE(is_gguf_name(yes)) << yes;
  for (const char* no : {"a.gguf.part", "gguf", "a.ggu", "a.safetensors", ""}) EXPECT_FALSE(is_gguf_name(no)) << no;
}

TEST(ModelNames, ProjectorNameScore) {
  // The word mmproj is taken out of the file name, wherever it stands, before the name is
  // normalised and compared with the key. Here the whole key matches, 5 + 2 + 2 + 8 = 17
  // characters; "mod" against "model" below scores 3.
  EXPECT_EQ(projector_name_score("qwen3vl8binstruct", "/m/mmproj-Qwen3-VL-8B-Instruct-F16.gguf"), 17u);
  EXPECT_EQ(projector_name_score("qwen3vl8b", "/m/Qwen3-VL-mmproj-8B.gguf"), 9u);
  EXPECT_EQ(projector_name_score("model", "/m/vision-model-f16.gguf"), 5u);  // contained further in
  EXPECT_EQ(projector_name_score("model", "/m/mod.gguf"), 3u);
  EXPECT_EQ(projector_name_score("", "/m/mmproj.gguf"), 0u);
}

TEST(PathRules, EqualityAndOrder) {
  EXPECT_TRUE(paths_equal("/a/b/c.gguf", "/a//b/./c.gguf"));
  EXPECT_TRUE(paths_equal("/a/b/", "/a/b"));
  EXPECT_TRUE(paths_equal("C:\\Models\\x.gguf", "c:/Models/x.gguf"));
  EXPECT_FALSE(paths_equal("/a/B", "/a/b"));
  EXPECT_FALSE(paths_equal("/a/b", "a/b"));
  // ".." is compared as an ordinary component and not resolved, so these two differ.
  EXPECT_FALSE(paths_equal("/a/../b", "/b"));
  EXPECT_TRUE(path_less("/m/Model-Q4_K_M.gguf", "/m/Model-Q8_0.gguf"));
  EXPECT_TRUE(path_less("/m/B.gguf", "/m/a.gguf"));
  // Comparing whole strings would reverse this pair, because "." (0x2E) sorts before "/" (0x2F).
  EXPECT_TRUE(path_less("/m/a/z", "/m/a.b"));  // component "a" sorts before "a.b"
}

// A projector whose tensor sizes include `embedding`.
std::string projector(std::uint64_t embedding) {
  GgufWriter w(3);
  // 1152 differs from the embedding lengths the tests ask for, so a match can come only from
  // `embedding`.
  w.str("general.architecture", "clip").tensor("mm.0.weight", {1152, embedding});
  return w.bytes();
}

TEST(ProjectorPairing, ConfirmedByEmbeddingLength) {
  TempDir dir;
  auto q4 = dir.write("repo/Model-Q4_K_M.gguf", "x");
  auto q8 = dir.write("repo/Model-Q8_0.gguf", "x");
  auto mmproj = dir.write("repo/mmproj-Model-F16.gguf", projector(4096));
  EXPECT_EQ(find_mmproj_for_model(q4, 4096), mmproj.string());
  EXPECT_EQ(find_mmproj_for_model(q8, 4096), mmproj.string());
  // Sizes read that do not hold the embedding length: never chosen, whatever its name.
  EXPECT_EQ(find_mmproj_for_model(q4, 2048), std::nullopt);
}

TEST(ProjectorPairing, EqualScoresPickTheLaterInListingOrder) {
  TempDir dir;
  auto model = dir.write("repo/Model-Q4_K_M.gguf", "x");
  dir.write("repo/a-mmproj.gguf", projector(4096));
  dir.write("repo/b-mmproj.gguf", projector(4096));
  std::vector<fs::path> listing;
  // The order of directory_iterator is unspecified, so the test lists the folder itself to learn
  // which file comes later; a fixed name would tie it to one file system.
  for (const auto& e : fs::directory_iterator(dir / "repo")) {
    if (e.path().filename().string().find("mmproj") != std::string::npos) listing.push_back(e.path());
  }
  ASSERT_EQ(listing.size(), 2u);
  EXPECT_EQ(find_mmproj_for_model(model, 4096), listing.back().string());
}

TEST(ProjectorPairing, UnconfirmedCandidatesByNameOrStandingAlone) {
  TempDir dir;
  // Alone with one projector whose sizes cannot be read: chosen though the names share nothing.
  auto alone = dir.write("a/Model-Q4_K_M.gguf", "x");
  auto vision = dir.write("a/vision-mmproj.gguf", "not gguf");
  EXPECT_EQ(find_mmproj_for_model(alone, 4096), vision.string());
  // A second candidate: now only a score above 5 counts, and "model" has 5 characters.
  dir.write("a/other-mmproj.gguf", "not gguf");
  EXPECT_EQ(find_mmproj_for_model(alone, 4096), std::nullopt);

  // Beside a second model, an unconfirmed mmproj-Model-F16.gguf is not chosen for "model"...
  auto m1 = dir.write("b/Model-Q4_K_M.gguf", "x");
  dir.write("b/Other-Q4_K_M.gguf", "x");
  dir.write("b/mmproj-Model-F16.gguf", "x");
  EXPECT_EQ(find_mmproj_for_model(m1, 0), std::nullopt);
  // ...alone with it (split parts and projectors do not count), it is.
  auto m2 = dir.write("c/Model-Q4_K_M.gguf", "x");
  dir.write("c/Model-Q4_K_M-00002-of-00002.gguf", "x");
  auto p2 = dir.write("c/mmproj-Model-F16.gguf", "x");
  EXPECT_EQ(find_mmproj_for_model(m2, 0), p2.string());

  // A longer key scores above 5 without confirmation; embedding length 0 leaves every file unconfirmed.
  auto qwen = dir.write("d/Qwen3-VL-8B-Instruct-Q4_K_M.gguf", "x");
  // A second model rules out the standing-alone choice, so the result rests on the score: 17 for
  // the matching projector, 0 for "unrelated".
  dir.write("d/Qwen3-VL-8B-Instruct-Q8_0.gguf", "x");
  auto qp = dir.write("d/mmproj-Qwen3-VL-8B-Instruct-F16.gguf", projector(4096));
  dir.write("d/mmproj-unrelated.gguf", projector(4096));
  EXPECT_EQ(find_mmproj_for_model(qwen, 0), qp.string());

  EXPECT_EQ(find_mmproj_for_model(dir / "missing/m.gguf", 0), std::nullopt);
  EXPECT_EQ(find_mmproj_for_model("m.gguf", 0), std::nullopt);
}

std::vector<std::string> listed(const std::vector<ModelListing>& found, const fs::path& root) {
  std::vector<std::string> out;
  for (const ModelListing& m : found) {
    out.push_back(fs::relative(m.path, root).string() + (m.imported ? " (imported)" : ""));
  }
  return out;
}

TEST(ModelsFolderScan, DepthSkipsAndImports) {
  TempDir dir;
  fs::path root = dir / "models";
  dir.write("models/top.gguf", "x");
  // Files are taken down to two folders below the root, so this one is listed and a/b/c/deep.gguf
  // is not. A folder named image is skipped directly under the root but searched inside x.
  dir.write("models/a/b/m.gguf", "x");
  dir.write("models/a/b/c/deep.gguf", "x");
  dir.write("models/image/img.gguf", "x");
  dir.write("models/x/image/m.gguf", "x");
  dir.write("models/s/Model-00001-of-00003.gguf", "x");
  dir.write("models/s/Model-00002-of-00003.gguf", "x");
  dir.write("models/s/mmproj-Model-F16.gguf", "x");
  dir.write("models/s/notes.txt", "x");
  dir.write("models/s/UPPER.GGUF", "x");
  fs::create_directories(root / "a/b/folder.gguf");  // a folder one level too deep counts by its name
  auto inside = dir.write("models/x/inside.gguf", "x");
  auto outside = dir.write("elsewhere/own.bin", "x");

  // The scan finds inside.gguf too; its "./" spelling checks that both are matched by the path
  // rules and give one flagged entry instead of two. own.bin shows that an import needs no .gguf
  // suffix, and gone.gguf, which was never written, is dropped.
  const std::vector<std::string> imported = {(root / "x/./inside.gguf").string(), outside.string(),
                                             (dir / "gone.gguf").string()};
  auto found = scan_models_folder(root.string(), imported);
  std::vector<std::string> names = listed(found, dir.path());
  EXPECT_THAT(names, UnorderedElementsAre("models/top.gguf", "models/a/b/m.gguf", "models/a/b/folder.gguf",
                                          "models/x/image/m.gguf", "models/x/inside.gguf (imported)",
                                          "models/s/Model-00001-of-00003.gguf", "models/s/UPPER.GGUF",
                                          "elsewhere/own.bin (imported)"));
  // The root's files come first and the imports last; the folders in between in discovery order.
  EXPECT_EQ(names.front(), "models/top.gguf");
  EXPECT_EQ(names.back(), "elsewhere/own.bin (imported)");

  EXPECT_THAT(listed(scan_models_folder((dir / "no-such-folder").string(), imported), dir.path()),
              ElementsAre("models/x/inside.gguf (imported)", "elsewhere/own.bin (imported)"));
}

TEST(InstalledFiles, FirstModelFileByPathOrder) {
  TempDir dir;
  fs::path root = dir / "models";
  dir.write("models/owner__name/Model-Q8_0.gguf", "x");
  auto q4 = dir.write("models/owner__name/Model-Q4_K_M.gguf", "x");
  dir.write("models/owner__name/mmproj-Model-F16.gguf", "x");
  // This name sorts before the Q4_K_M file, so the expected answer also shows that later split
  // parts are skipped. Q8_0 was written first, so creation order does not decide either.
  dir.write("models/owner__name/A-00002-of-00002.gguf", "x");
  EXPECT_EQ(find_installed_file(root, "owner/name"), q4.string());
  EXPECT_EQ(find_installed_file(root, "owner/other"), std::nullopt);
  dir.write("models/only__proj/mmproj-x.gguf", "x");
  EXPECT_EQ(find_installed_file(root, "only/proj"), std::nullopt);
  // A repository id never names the models folder itself or its parent.
  dir.write("top.gguf", "x");
  dir.write("models/in-root.gguf", "x");
  // Both folders now hold a model file, so nullopt here means that the id was refused and not that
  // nothing was there to find.
  EXPECT_EQ(find_installed_file(root, ".."), std::nullopt);
  EXPECT_EQ(find_installed_file(root, ""), std::nullopt);
}

TEST(InstalledFiles, RepositoryOfAModel) {
  // The parent folder's name must hold one double underscore with text on both sides. "a__b__c"
  // could be split in two places, so it gives no repository; a -GGUF suffix stays in the name.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"/models/org__Model-GGUF/m.gguf", "org/Model-GGUF"},
      {"/models/a__b__c/m.gguf", std::nullopt},
      {"/models/__x/m.gguf", std::nullopt},
      {"/models/x__/m.gguf", std::nullopt},
      {"/models/plain/m.gguf", std::nullopt},
      {"m.gguf", std::nullopt},
      {"/m.gguf", std::nullopt},
  };
  for (const auto& [path, repo] : cases) EXPECT_EQ(repo_id_for_model(path), repo) << path;
}

}  // namespace
}  // namespace quillark
