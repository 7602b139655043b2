// Local quantisations from the model's own folder and from a linked ComfyUI folder, and the lookup of
// a quantisation by name.
#include "imagegen/models/local_quants.h"

#include <gtest/gtest.h>

#include "imagegen/models/comfy_index.h"
#include "support/temp_dir.h"

namespace quillark {
namespace {
namespace fs = std::filesystem;
using testing::TempDir;

// Keeps the order of the list, so comparing the result checks the scan's sorting as well as its
// choice of files.
std::vector<std::string> quants_of(const std::vector<ImageQuantDef>& list) {
  std::vector<std::string> out;
  for (const auto& q : list) out.push_back(q.quant);
  return out;
}

// Each test gets its own root and models folder. The Comfy index lives outside the fixture, so it
// is reset on both sides of a test to keep entries for one temporary folder from reaching another
// test.
class LocalQuants : public ::testing::Test {
 protected:
  void SetUp() override {
    settings.models_dir = (root / "models").string();
    reset_comfy_index();
  }
  void TearDown() override { reset_comfy_index(); }

  TempDir root;
  Settings settings;
  // Dereferenced without a check, so the catalog has to contain "qwen-image", and its entry has to
  // outlive the fixture.
  const ImageModelDef& qwen = *image_model_def("qwen-image");
};

// Nine entries go into the model's folder and three come out. A catalog name in another case,
// another family's name, a .ckpt file, a nested file, a directory and a symbolic link are each
// left out.
TEST_F(LocalQuants, OffersOwnFolderFilesOfNoOtherFamily) {
  root.write("models/image/qwen-image/qwen_image-q4_k_m.GGUF", "catalog file in another case");
  root.write("models/image/qwen-image/my-finetune.safetensors", "12345");
  root.write("models/image/qwen-image/B.gguf", "1");
  root.write("models/image/qwen-image/a.gguf", "22");
  root.write("models/image/qwen-image/z_image_turbo-Q8_0.gguf", "other family");
  root.write("models/image/qwen-image/model.ckpt", "ckpt");
  root.write("models/image/qwen-image/sub/inner.gguf", "nested");
  fs::create_directories(root / "models/image/qwen-image/folder.gguf");
  fs::create_symlink(root / "models/image/qwen-image/a.gguf", root / "models/image/qwen-image/link.gguf");

  const auto local = scan_local_image_models(settings, qwen);
  // Names sort by byte value, so "B" (0x42) comes before "a" (0x61). The indexed checks below
  // depend on that order.
  EXPECT_EQ(quants_of(local),
            (std::vector<std::string>{"local:B.gguf", "local:a.gguf", "local:my-finetune.safetensors"}));
  EXPECT_EQ(local[2].file, "my-finetune.safetensors");
  EXPECT_EQ(local[2].bytes, 5u);
  EXPECT_TRUE(local[2].hn_file.empty());
  EXPECT_EQ(local[2].hn_bytes, 0u);
}

TEST_F(LocalQuants, OffersComfyFilesOfThisModelOnlyAndOwnFolderWins) {
  settings.comfy_dir = (root / "ComfyUI").string();
  root.write("ComfyUI/models/unet/qwen-image-Q5_0.gguf", "55555");
  root.write("ComfyUI/models/checkpoints/my-finetune.safetensors", "x");
  root.write("ComfyUI/models/vae/qwen_image_vae_extra.safetensors", "x");
  root.write("ComfyUI/models/loras/qwen_image_style.safetensors", "x");
  root.write("ComfyUI/models/diffusion_models/Qwen_Image-Q8_0.gguf", "catalog");
  // Differs only in letter case from the file in the model's own folder below. The two count as
  // one quantisation, and the sizes tell which was kept: 10 bytes here, 11 there.
  root.write("ComfyUI/models/diffusion_models/deep/Qwen-Image-Shared.gguf", "from comfy");
  root.write("models/image/qwen-image/qwen-image-shared.GGUF", "own, longer");

  const auto local = scan_local_image_models(settings, qwen);
  // After the shared "qwen-image-", "Q" (0x51) sorts before "s" (0x73). The Q8_0 file is absent
  // because it matches a catalog file.
  EXPECT_EQ(quants_of(local), (std::vector<std::string>{"local:qwen-image-Q5_0.gguf", "local:qwen-image-shared.GGUF"}));
  EXPECT_EQ(local[0].bytes, 5u);
  EXPECT_EQ(local[1].bytes, 11u);
  for (const auto& other : IMAGE_MODELS) {
    if (other.id == "qwen-image") continue;
    EXPECT_TRUE(scan_local_image_models(settings, other).empty()) << other.id;
  }
  // The plain folder scan knows neither the catalog filter nor the model's own folder, so it
  // returns three files where the list above had two entries. In name order "-" (0x2D) precedes
  // "_" (0x5F), and capital "Q" precedes small "q".
  const auto files = scan_comfy_main_models(settings.comfy_dir, "qwen-image");
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files[0].name, "Qwen-Image-Shared.gguf");
  EXPECT_EQ(files[1].name, "Qwen_Image-Q8_0.gguf");
  EXPECT_EQ(files[2].path, root / "ComfyUI/models/unet/qwen-image-Q5_0.gguf");
  // The linked folder may also be the models folder itself, even with a trailing slash.
  EXPECT_EQ(scan_comfy_main_models((root / "ComfyUI/models/").string(), "qwen-image").size(), 3u);
  EXPECT_TRUE(scan_comfy_main_models("", "qwen-image").empty());
}

TEST_F(LocalQuants, FindsCatalogQuantsByAnyCaseAndLocalOnesExactly) {
  root.write("models/image/qwen-image/my.gguf", "abc");
  // Catalog names match in any case but only as a whole, so "Q4_K" finds nothing. Both the
  // "local:" prefix and the file name after it must match exactly, and a path that climbs out of
  // the folder is refused.
  struct Case {
    const char* name;
    const char* quant;  // nullptr: none
  } cases[] = {
      // clang-format off
      {"q4_k_m", "Q4_K_M"}, {"Q8_0", "Q8_0"},           {"local:my.gguf", "local:my.gguf"},
      {"Local:my.gguf", nullptr}, {"local:My.gguf", nullptr}, {"local:", nullptr},
      {"Q4_K", nullptr},    {"local:../my.gguf", nullptr},
      // clang-format on
  };
  for (const auto& c : cases) {
    const auto found = find_image_quant(settings, qwen, c.name);
    if (c.quant == nullptr) {
      EXPECT_FALSE(found) << c.name;
    } else {
      ASSERT_TRUE(found) << c.name;
      EXPECT_EQ(found->quant, c.quant);
    }
  }
  // No Q4_K_M file was written, so the size comes from the catalog and not from disk.
  EXPECT_EQ(find_image_quant(settings, qwen, "q4_k_m")->bytes, 13065746976u);
  EXPECT_EQ(find_image_quant(settings, qwen, "local:my.gguf")->bytes, 3u);
  // A second lookup after the removal shows that a local quantisation is found from the folder's
  // present content, not from an earlier answer.
  fs::remove(root / "models/image/qwen-image/my.gguf");
  EXPECT_FALSE(find_image_quant(settings, qwen, "local:my.gguf"));
}

}  // namespace
}  // namespace quillark
