// Placing loose model files as image models: the quantisation tag, the decisions as a table, linking,
// copying and moving, the folder a move empties, and finding diffusion models among the chat models.
#include "imagegen/models/model_placement.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "files_fixture.h"
#include "support/temp_dir.h"

namespace quillark {
namespace {

namespace fs = std::filesystem;
// The shift is done in int, where 1 << 20 still fits; the 64-bit type is for the products, such as
// 3 * MiB, that are passed and compared as file sizes.
constexpr std::uint64_t MiB = 1 << 20;

// The word struct is needed in the return type because the function ::stat hides the type of the
// same name. stat follows symbolic links, so the inode and link count are those of the target. If
// the call fails, the test is marked failed but goes on with a zeroed result, so two missing files
// would compare as equal.
struct stat stat_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st;
}

TEST(ImageQuantTag, LastPieceOfTheStemInUpperCase) {
  // A UD piece counts only in front of a tag: x-UD-Q4_K_XL gives UD-Q4_K_XL, but x-ud gives none.
  // A leading Q is not enough either, as x-Qwen and x-Q show.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"x-UD-Q4_K_XL.gguf", "UD-Q4_K_XL"},
      {"x.ud.q4_k_xl.gguf", "UD-Q4_K_XL"},
      {"x.q8_0.gguf", "Q8_0"},
      {"x-iq4_xs.gguf", "IQ4_XS"},
      {"x-fp16.safetensors", "FP16"},
      {"x-bf16.gguf", "BF16"},
      {"x-qf.gguf", "QF"},
      {"model-q4_ß.gguf", "Q4_SS"},          // full upper-casing: one letter becomes two
      {"x_fp16.safetensors", std::nullopt},  // an underscore does not split: the piece is X_FP16
      {"x-Qwen.gguf", std::nullopt},
      {"x-Q.gguf", std::nullopt},
      {"x-.gguf", std::nullopt},
      {"q4_k", "Q4_K"},  // no dot: the whole name is the stem
      {"Q4_K.gguf", "Q4_K"},
      {"x-ud.gguf", std::nullopt},
  };
  // EXPECT rather than ASSERT, so one wrong row does not hide the rows after it.
  for (const auto& [name, tag] : cases) EXPECT_EQ(image_quant_tag(name), tag) << name;
}

// One row is one call on a fresh folder. In a refusal row model and stored are empty, and stored
// is then not read.
struct PlaceCase {
  const char* what;
  std::string file;
  // Matters where the name is not the catalog's: my-edit-Q4_K_M.gguf with 13244758624 bytes
  // becomes Q4_K_M, and with 2 MiB it becomes local:my-edit-Q4_K_M.gguf.
  std::uint64_t size;
  // The model asked for, or nullopt to let the file name decide. Ids are compared with their case:
  // Z-Image-Turbo is as unknown as no-such-model.
  std::optional<std::string> id;
  std::string model;   // expected model id; empty when an error is expected
  std::string quant;   // or the expected error
  std::string stored;  // the file name in the model's folder
};

TEST(PlaceImageModelFile, DecisionsAsATable) {
  const PlaceCase cases[] = {
      {"a catalog name wins over the id", "Z_IMAGE_TURBO-Q4_K.GGUF", 2 * MiB, "qwen-image", "z-image-turbo", "Q4_K",
       "z_image_turbo-Q4_K.gguf"},
      {"a catalog name with folders is stored flat", "Wan2.2-I2V-A14B-LowNoise-Q4_K_M.gguf", 2 * MiB, std::nullopt,
       "wan2.2-i2v-a14b", "Q4_K_M", "Wan2.2-I2V-A14B-LowNoise-Q4_K_M.gguf"},
      {"tag and exact size give the catalog quantisation", "my-edit-Q4_K_M.gguf", 13244758624ull, "qwen-image-edit",
       "qwen-image-edit", "Q4_K_M", "qwen-image-edit-2511-Q4_K_M.gguf"},
      {"tag with another size stays local", "my-edit-Q4_K_M.gguf", 2 * MiB, "qwen-image-edit", "qwen-image-edit",
       "local:my-edit-Q4_K_M.gguf", "my-edit-Q4_K_M.gguf"},
      {"no tag stays local", "model.gguf", 2 * MiB, "z-image-turbo", "z-image-turbo", "local:model.gguf", "model.gguf"},
      {"the name decides without an id", "qwen_image_2.1-custom.gguf", 2 * MiB, std::nullopt, "qwen-image-2.1",
       "local:qwen_image_2.1-custom.gguf", "qwen_image_2.1-custom.gguf"},
      {"an unknown id counts as none", "flux1-schnell-mine.gguf", 2 * MiB, "no-such-model", "flux1-schnell",
       "local:flux1-schnell-mine.gguf", "flux1-schnell-mine.gguf"},
      {"nothing recognised", "model.gguf", 2 * MiB, std::nullopt, "", std::string(kUnknownFamily), ""},
      {"an unknown id and an unknown name", "model.gguf", 2 * MiB, "Z-Image-Turbo", "", std::string(kUnknownFamily),
       ""},
      {"another family", "z_image_turbo-custom.gguf", 2 * MiB, "qwen-image", "",
       "这个文件看起来是 Z-Image 的模型，不是 Qwen-Image：它需要的文本编码器、VAE 和 Qwen-Image "
       "不一样，放在一起跑不起来。目前还不支持这个模型",
       ""},
      {"a two-file model", "my-wan.gguf", 2 * MiB, "wan2.2-i2v-a14b", "",
       "Wan2.2 图生视频 A14B 由两个文件组成，请到「模型 → 画图 / 视频模型」下载", ""},
  };
  for (const PlaceCase& c : cases) {
    // A new folder for each row, so that the check for an absent models folder means something and
    // no row meets a name stored by an earlier one.
    testing::TempDir dir;
    const fs::path source = testing::sparse_gguf(dir / "in" / c.file, c.size);
    // The fourth value, true here, keeps the source in place; the tests that move a file pass
    // false.
    const Result<PlacedImageModel> placed = place_image_model_file({dir / "models", source, c.id, true, std::nullopt});
    if (c.model.empty()) {
      // ASSERT leaves the whole test, not just this row; it guards the call of error(), which
      // needs a failed result.
      ASSERT_FALSE(placed) << c.what;
      EXPECT_EQ(placed.error(), c.quant) << c.what;
      EXPECT_FALSE(fs::exists(dir / "models")) << c.what << ": nothing is written before a refusal";
      continue;
    }
    ASSERT_TRUE(placed) << c.what << ": " << placed.error();
    EXPECT_EQ(placed->model->id, c.model) << c.what;
    EXPECT_EQ(placed->quant, c.quant) << c.what;
    const fs::path stored = dir / "models/image" / c.model / c.stored;
    // Source and target lie in the same temporary folder, so a hard link is possible; a copy would
    // have an inode of its own.
    EXPECT_EQ(stat_of(stored).st_ino, stat_of(source).st_ino) << c.what << ": one volume gives one file";
    // Equal inodes would also hold for a symbolic link, since stat follows it. The count of two
    // names proves a hard link and that the source is still there.
    EXPECT_EQ(stat_of(source).st_nlink, 2u) << c.what;
  }
}

TEST(PlaceImageModelFile, TheSamePathIsANoOpAndATakenNameIsRefused) {
  testing::TempDir dir;
  const fs::path models = dir / "models";
  // The file already lies exactly where placement would put it.
  const fs::path in_place = testing::sparse_gguf(models / "image/z-image-turbo/z_image_turbo-Q4_K.gguf", 2 * MiB);
  const auto inode = stat_of(in_place).st_ino;
  // A move is asked for, the dangerous case: removing the source after placing it would delete the
  // only copy.
  const Result<PlacedImageModel> same = place_image_model_file({models, in_place, std::nullopt, false, std::nullopt});
  ASSERT_TRUE(same) << same.error();
  EXPECT_EQ(same->quant, "Q4_K");
  EXPECT_EQ(stat_of(in_place).st_ino, inode);

  // The capitals differ, but the catalog spelling leads to the same target as in_place. The size
  // of 3 MiB tells the two files apart afterwards.
  const fs::path other = testing::sparse_gguf(dir / "in/Z_Image_Turbo-Q4_K.gguf", 3 * MiB);
  const Result<PlacedImageModel> taken = place_image_model_file({models, other, std::nullopt, true, std::nullopt});
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error(), "Z-Image Turbo 里已经有同名文件了：" + in_place.string());
  EXPECT_EQ(fs::file_size(in_place), 2 * MiB);
  // Still one name, so the refused call left no extra link behind.
  EXPECT_EQ(stat_of(other).st_nlink, 1u);
}

TEST(PlaceImageModelFile, AMoveRemovesTheChatModelsEmptiedFolderOnly) {
  testing::TempDir dir;
  const fs::path models = dir / "models";
  // The only file in its folder, so moving it leaves owner__repo empty.
  const fs::path in_repo = testing::sparse_gguf(models / "owner__repo/z_image_turbo-Q8_0.gguf", 2 * MiB);
  // Its parent is the models folder itself, which must survive the move.
  const fs::path loose = testing::sparse_gguf(models / "flux1-schnell-q8_0.gguf", 2 * MiB);
  // Lies in the folder of the wrong model; with no id given, the name sends it to z-image-turbo.
  const fs::path in_image = testing::sparse_gguf(models / "image/qwen-image/z_image_turbo-q3_k.gguf", 2 * MiB);

  for (const fs::path& source : {in_repo, loose, in_image}) {
    const Result<PlacedImageModel> moved = place_image_model_file({models, source, std::nullopt, false, std::nullopt});
    ASSERT_TRUE(moved) << source << ": " << moved.error();
    EXPECT_FALSE(fs::exists(source));
  }
  EXPECT_TRUE(fs::exists(models / "image/z-image-turbo/z_image_turbo-Q8_0.gguf"));
  EXPECT_TRUE(fs::exists(models / "image/flux1-schnell/flux1-schnell-q8_0.gguf"));
  // The stored name takes the catalog's spelling, so q3_k became Q3_K.
  EXPECT_TRUE(fs::exists(models / "image/z-image-turbo/z_image_turbo-Q3_K.gguf"));
  EXPECT_FALSE(fs::exists(models / "owner__repo"));
  EXPECT_TRUE(fs::is_directory(models));
  EXPECT_TRUE(fs::is_directory(models / "image/qwen-image")) << "a folder inside image is never removed";
}

// The call asks for a move, yet the source stays because it belongs to the ComfyUI folder given as
// the last value.
TEST(PlaceImageModelFile, AComfyUIFileIsLinkedOrCopiedNeverMoved) {
  testing::TempDir dir;
  const fs::path comfy = dir / "ComfyUI/models";
  const fs::path source = testing::sparse_gguf(comfy / "unet/z_image_turbo-Q6_K.gguf", 2 * MiB);
  // Reached through a link, as a chat-model folder that is a link into ComfyUI.
  fs::create_directories(dir / "models");
  // The path passed below starts with models/linked, not with the ComfyUI folder, so ownership
  // shows only once the link is resolved.
  fs::create_directory_symlink(comfy / "unet", dir / "models/linked");
  const Result<PlacedImageModel> placed = place_image_model_file(
      {dir / "models", dir / "models/linked/z_image_turbo-Q6_K.gguf", std::nullopt, false, comfy});
  ASSERT_TRUE(placed) << placed.error();
  EXPECT_TRUE(fs::exists(source));
  // The same inode means that no second copy of the data was made.
  EXPECT_EQ(stat_of(dir / "models/image/z-image-turbo/z_image_turbo-Q6_K.gguf").st_ino, stat_of(source).st_ino);
  EXPECT_TRUE(fs::exists(dir / "models/linked"));
}

// A file is reported only if both header and name fit, and files already under image are left out.
// Each file below that is not expected breaks just one of these conditions.
TEST(FindImageModelsInChatModels, TheHeaderSaysDiffusionAndTheNameSaysWhichModel) {
  testing::TempDir dir;
  const fs::path models = dir / "models";
  const fs::path found = testing::sparse_gguf(models / "a__b/z_image_turbo-Q8_0.gguf", 2 * MiB, "z_image");
  // A diffusion header, but the name points to no known model.
  testing::sparse_gguf(models / "a__b/mystery-diffusion.gguf", 2 * MiB, "flux");
  // The reverse: the name fits, but the header says llama.
  testing::sparse_gguf(models / "c__d/flux1-schnell-chat.gguf", 2 * MiB, "llama");
  testing::sparse_gguf(models / "image/flux1-schnell/flux1-schnell-q4_k.gguf", 2 * MiB, "flux");
  const fs::path imported = testing::sparse_gguf(dir / "elsewhere/flux1-schnell-q4_k.gguf", 2 * MiB, "flux");
  testing::TempDir unreadable_dir;
  // The name would fit, but the header cannot be read. Such a file is skipped and does not end the
  // search.
  const fs::path broken = unreadable_dir.write("qwen_image-Q4_0.gguf", "GGUF but not really");

  Settings settings;
  settings.models_dir = models.string();
  settings.imported = {imported.string(), broken.string()};
  const std::vector<fs::path> result = find_image_models_in_chat_models(settings);
  // ASSERT, because the lines below index into the result.
  ASSERT_EQ(result.size(), 2u);
  // The order is part of the check: files from the models folder come before the imported paths.
  EXPECT_EQ(result[0], found);
  EXPECT_EQ(result[1], imported);
}

}  // namespace
}  // namespace quillark
