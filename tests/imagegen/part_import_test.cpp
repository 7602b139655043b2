// Importing companion parts by name: where each lands under the catalog's spelling, what is not
// recognised, a damaged file ending the import with earlier ones kept, and replacing a linked part
// without writing into the user's own file.
#include "imagegen/models/part_import.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "files_fixture.h"
#include "support/temp_dir.h"

namespace quillark {
namespace {

namespace fs = std::filesystem;
constexpr std::uint64_t MiB = 1ull << 20;
using Names = std::vector<std::string>;

class PartImport : public ::testing::Test {
 protected:
  void SetUp() override { settings.models_dir = (dir / "models").string(); }
  fs::path common() const { return dir / "models/image/common"; }

  testing::TempDir dir;
  Settings settings;
};

TEST_F(PartImport, RecognisedByNameAndStoredUnderTheCatalogsSpelling) {
  const fs::path llm = testing::sparse_gguf(dir / "in/QWEN3-4B-Q4_K_M.GGUF", 2 * MiB);
  const fs::path vae = testing::sparse_safetensors(dir / "in/flux2-vae.safetensors", 100);
  const fs::path other = testing::sparse_safetensors(dir / "in/qwen_3_4b.safetensors", 100);
  const Result<Names> imported = copy_image_parts(settings, "flux2-klein-4b", {llm, other, vae});
  ASSERT_TRUE(imported) << imported.error();
  EXPECT_EQ(*imported, (Names{"QWEN3-4B-Q4_K_M.GGUF", "flux2-vae.safetensors"}));
  EXPECT_TRUE(fs::exists(common() / "Qwen3-4B-Q4_K_M.gguf"));
  EXPECT_TRUE(fs::exists(common() / "flux2-vae.safetensors"));
  EXPECT_EQ(fs::hard_link_count(llm), 2u);

  // The high-noise expert of a two-file model goes to the model's own folder; its main file is not a part.
  const fs::path high = testing::sparse_gguf(dir / "in/Wan2.2-I2V-A14B-HighNoise-Q4_K_M.gguf", 2 * MiB);
  const fs::path low = testing::sparse_gguf(dir / "in/Wan2.2-I2V-A14B-LowNoise-Q4_K_M.gguf", 2 * MiB);
  const Result<Names> wan = copy_image_parts(settings, "wan2.2-i2v-a14b", {low, high});
  ASSERT_TRUE(wan) << wan.error();
  EXPECT_EQ(*wan, Names{"Wan2.2-I2V-A14B-HighNoise-Q4_K_M.gguf"});
  EXPECT_TRUE(fs::exists(dir / "models/image/wan2.2-i2v-a14b/Wan2.2-I2V-A14B-HighNoise-Q4_K_M.gguf"));
  EXPECT_FALSE(fs::exists(dir / "models/image/wan2.2-i2v-a14b/Wan2.2-I2V-A14B-LowNoise-Q4_K_M.gguf"));
}

TEST_F(PartImport, ErrorsAndWhatStaysBehind) {
  const fs::path unknown = testing::sparse_gguf(dir / "in/random.gguf", 2 * MiB);
  Result<Names> only_unknown = copy_image_parts(settings, "qwen-image", {unknown});
  ASSERT_FALSE(only_unknown);
  EXPECT_EQ(only_unknown.error(),
            "这些文件不是 Qwen-Image 需要的组件：random.gguf。需要的文件名是：Qwen2.5-VL-7B-Instruct.Q4_K_M.gguf、"
            "Qwen_Image-VAE.safetensors（可以点「补齐缺少的组件」自动下载）");

  EXPECT_EQ(copy_image_parts(settings, "no-model", {unknown}).error(), "找不到这个画图模型");
  EXPECT_TRUE(copy_image_parts(settings, "qwen-image", {})->empty());

  // A page saved under the part's name ends the import; the part before it stays.
  const fs::path good = testing::sparse_safetensors(dir / "in/Qwen_Image-VAE.safetensors", 100);
  const fs::path page = dir.write("in/Qwen2.5-VL-7B-Instruct.Q4_K_M.gguf", "<!DOCTYPE html><html></html>");
  const Result<Names> cut = copy_image_parts(settings, "qwen-image", {good, page});
  ASSERT_FALSE(cut);
  EXPECT_TRUE(cut.error().starts_with("Qwen2.5-VL-7B-Instruct.Q4_K_M.gguf：Qwen2.5-VL-7B-Instruct.Q4_K_M.gguf："))
      << cut.error();
  EXPECT_TRUE(fs::exists(common() / "Qwen_Image-VAE.safetensors"));
  EXPECT_FALSE(fs::exists(common() / "Qwen2.5-VL-7B-Instruct.Q4_K_M.gguf"));
}

TEST_F(PartImport, ReplacingALinkedPartLeavesTheUsersOriginalAlone) {
  const fs::path first = testing::sparse_safetensors(dir / "user/ae.safetensors", 100);
  ASSERT_TRUE(copy_image_parts(settings, "z-image-turbo", {first}));
  ASSERT_EQ(fs::hard_link_count(first), 2u);
  const auto original = testing::read_file(first);

  const fs::path second = testing::sparse_safetensors(dir / "other/ae.safetensors", 200);
  const Result<Names> again = copy_image_parts(settings, "z-image-turbo", {second});
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(testing::read_file(first), original);
  EXPECT_EQ(fs::file_size(first), 100u);
  EXPECT_EQ(fs::file_size(common() / "ae.safetensors"), 200u);
  EXPECT_EQ(fs::hard_link_count(first), 1u);

  // Choosing the file that already lies at its destination writes nothing and still reports it.
  const Result<Names> in_place = copy_image_parts(settings, "z-image-turbo", {common() / "ae.safetensors"});
  ASSERT_TRUE(in_place) << in_place.error();
  EXPECT_EQ(*in_place, Names{"ae.safetensors"});
  EXPECT_EQ(fs::file_size(common() / "ae.safetensors"), 200u);
}

}  // namespace
}  // namespace quillark
