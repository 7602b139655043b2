// Removing a quantisation's files: the engine stopped only for the same model and quantisation, both
// files of a two-file model, shared parts kept, the ComfyUI refusals decided before the engine is
// touched; and forgetting an adopted chat-model path.
#include "imagegen/models/model_removal.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "files_fixture.h"
#include "imagegen/models/comfy_index.h"
#include "settings/settings_file.h"
#include "support/temp_dir.h"

namespace quillark {
namespace {

namespace fs = std::filesystem;
constexpr std::uint64_t MiB = 1ull << 20;

// An engine that runs `running` and records its stops.
struct FakeEngine {
  std::optional<RunningImageModel> running;
  int stops = 0;

  // The first callback tells what is running, the second stops it. Both capture this, so the
  // FakeEngine must outlive the control it hands out.
  ImageEngineControl control() {
    return {[this] { return running; },
            [this] {
              ++stops;
              // After a stop the first callback reports nothing running, as a stopped engine
              // would.
              running.reset();
            }};
  }
};

// The ComfyUI index lives outside the fixture and is shared by the tests of the process. It is
// reset before and after each test, so that no entry from another test's folder is found.
class ImageRemoval : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_comfy_index();
    settings.models_dir = (dir / "models").string();
  }
  void TearDown() override { reset_comfy_index(); }
  // Must stay in step with models_dir in SetUp, since the tests put their files here and the
  // removal looks for them through the settings.
  fs::path image() const { return dir / "models/image"; }

  testing::TempDir dir;
  Settings settings;
};

TEST_F(ImageRemoval, TheEngineStopsOnlyForTheSameModelAndQuantisation) {
  const fs::path q4 = testing::sparse_gguf(image() / "qwen-image/Qwen_Image-Q4_K_M.gguf", 2 * MiB);
  const fs::path q2 = testing::sparse_gguf(image() / "qwen-image/Qwen_Image-Q2_K.gguf", 2 * MiB);

  FakeEngine engine{RunningImageModel{"qwen-image", "Q4_K_M"}};
  // Q4_K_M runs and Q2_K is removed: the model is the same but the quantisation is not, so the
  // engine keeps running.
  ASSERT_TRUE(delete_image_model(settings, "qwen-image", "Q2_K", engine.control()));
  EXPECT_EQ(engine.stops, 0);
  EXPECT_FALSE(fs::exists(q2));

  // The quantisation is matched without regard to case: q4_k_m finds both the running Q4_K_M and
  // its file. Model ids are stricter, as the refusal of Qwen-Image below shows.
  ASSERT_TRUE(delete_image_model(settings, "qwen-image", "q4_k_m", engine.control()));
  EXPECT_EQ(engine.stops, 1);
  EXPECT_FALSE(fs::exists(q4));
}

TEST_F(ImageRemoval, BothExpertFilesGoAndTheSharedPartsStay) {
  const fs::path low = testing::sparse_gguf(image() / "wan2.2-i2v-a14b/Wan2.2-I2V-A14B-LowNoise-Q3_K_M.gguf", 2 * MiB);
  const fs::path high =
      testing::sparse_gguf(image() / "wan2.2-i2v-a14b/Wan2.2-I2V-A14B-HighNoise-Q3_K_M.gguf", 2 * MiB);
  // Files under common do not belong to one quantisation, so removing Q3_K_M must leave them.
  const fs::path t5 = testing::sparse_gguf(image() / "common/umt5-xxl-encoder-Q8_0.gguf", 2 * MiB);
  const fs::path vae = testing::sparse_safetensors(image() / "common/wan_2.1_vae.safetensors", 100);
  FakeEngine engine;
  ASSERT_TRUE(delete_image_model(settings, "wan2.2-i2v-a14b", "Q3_K_M", engine.control()));
  EXPECT_FALSE(fs::exists(low));
  EXPECT_FALSE(fs::exists(high));
  EXPECT_TRUE(fs::exists(t5));
  EXPECT_TRUE(fs::exists(vae));
}

TEST_F(ImageRemoval, RefusalsAndFailures) {
  const fs::path comfy = dir / "ComfyUI/models";
  settings.comfy_dir = (dir / "ComfyUI").string();
  // Not a catalog spelling, so this file is addressed as local:qwen-image-Q5_0.gguf, while the
  // next one is plain Q6_K.
  testing::sparse_gguf(comfy / "unet/qwen-image-Q5_0.gguf", 2 * MiB);
  testing::sparse_gguf(comfy / "unet/Qwen_Image-Q6_K.gguf", 2 * MiB);
  const fs::path own_local = testing::sparse_gguf(image() / "qwen-image/my-qwen.gguf", 2 * MiB);
  // A file of the own folder that is a link into ComfyUI counts as ComfyUI's.
  testing::sparse_gguf(comfy / "checkpoints/other-qwen.gguf", 2 * MiB);
  // create_symlink does not make parent folders; qwen-image exists by now because my-qwen.gguf was
  // written into it.
  fs::create_symlink(comfy / "checkpoints/other-qwen.gguf", image() / "qwen-image/Qwen_Image-Q3_K_M.gguf");
  const auto before = testing::tree_snapshot(dir / "ComfyUI");

  struct Case {
    std::string id, quant, error;
  };
  // The id and the local: prefix must match in case. Q9_K is no quantisation of the model, whereas
  // Q8_0 is a known one without a file here, so its removal gets as far as the system's own error.
  const Case cases[] = {
      {"Qwen-Image", "Q4_K_M", kNoImageModel},
      {"qwen-image", "Q9_K", kNoImageQuant},
      {"qwen-image", "Local:my-qwen.gguf", kNoImageQuant},
      {"qwen-image", "local:qwen-image-Q5_0.gguf", kInComfyFolder},
      {"qwen-image", "Q6_K", kInComfyFolder},
      {"qwen-image", "Q3_K_M", kInComfyFolder},
      {"qwen-image", "Q8_0", "删除失败：No such file or directory (os error 2)"},
  };
  for (const Case& c : cases) {
    // The engine runs exactly what is to be removed, so a stop would be due; a count of zero then
    // proves that the refusal came first.
    FakeEngine engine{RunningImageModel{c.id, c.quant}};
    const Result<void> removed = delete_image_model(settings, c.id, c.quant, engine.control());
    ASSERT_FALSE(removed) << c.quant;
    EXPECT_EQ(removed.error(), c.error) << c.quant;
    if (c.error == kInComfyFolder) {
      EXPECT_EQ(engine.stops, 0) << c.quant << ": refused before the engine stops";
    }
  }
  // Covers the symbolic link too: neither the link's target nor any other ComfyUI file was
  // changed.
  EXPECT_EQ(testing::tree_snapshot(dir / "ComfyUI"), before);

  FakeEngine engine;
  // The own folder's file can still be removed while ComfyUI files of the same model are present.
  ASSERT_TRUE(delete_image_model(settings, "qwen-image", "local:my-qwen.gguf", engine.control()));
  EXPECT_FALSE(fs::exists(own_local));
}

TEST(ForgetImportedModel, DropsThePathAndItsArgumentsAndWritesEvenWhenNothingChanged) {
  testing::TempDir dir;
  const DataDirs dirs{std::nullopt, dir / "data"};
  Settings loaded;
  // The path to forget is listed twice, and both entries must go.
  loaded.imported = {"/m/a.gguf", "/m/b.gguf", "/m/a.gguf"};
  loaded.custom_args = {{"/m/a.gguf", "-t 4"}, {"/m/b.gguf", "-t 2"}};
  SettingsStore store(loaded);

  ASSERT_TRUE(forget_imported_model(store, dirs, "/m/a.gguf"));
  const Settings after = settings_snapshot(store);
  EXPECT_EQ(after.imported, std::vector<std::string>{"/m/b.gguf"});
  EXPECT_EQ(after.custom_args, (std::map<std::string, std::string>{{"/m/b.gguf", "-t 2"}}));
  const fs::path file = data_dir(dirs) / "settings.json";
  ASSERT_TRUE(fs::exists(file));
  // Removed so that the file's presence after the next call can only come from a new write.
  fs::remove(file);
  // An unknown path is no error: the call succeeds, leaves the list as it was and still saves.
  ASSERT_TRUE(forget_imported_model(store, dirs, "/m/not-there.gguf"));
  EXPECT_TRUE(fs::exists(file));
  EXPECT_EQ(settings_snapshot(store).imported, std::vector<std::string>{"/m/b.gguf"});
}

}  // namespace
}  // namespace quillark
