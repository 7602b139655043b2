// Picture jobs against the real sd-server on the tiny written SD 1.x model: one picture without and one
// with a LoRA file the test writes, each a PNG file in the works folder with its record at the head of
// the history; the LoRA changes the picture of the same seed.
//
// The engine comes from QUILLARK_SD_SERVER (scripts/test-engine). Without it the test is skipped, and
// it fails under CI=true.
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "imagegen/engine/start_image.h"
#include "imagegen/jobs/image_job.h"
#include "imagegen/models/image_paths.h"
#include "imagegen/tiny_sd1.h"
#include "imagegen/works/works_folder.h"
#include "imagegen/works/works_history.h"
#include "support/local_server.h"
#include "support/sd_model_writer.h"
#include "support/temp_dir.h"
#include "util/json.h"

namespace quillark {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A LoRA in safetensors form holding one raw weight difference for the UNet's output convolution
// (4 × channels × 3 × 3), which the engine adds to that weight.
void write_tint_lora(const fs::path& path, std::uint32_t channels) {
  const std::size_t count = 4u * channels * 3 * 3;
  std::string data(count * sizeof(float), '\0');
  for (std::size_t i = 0; i < count; ++i) {
    const float value = i % 2 == 0 ? 0.5f : -0.5f;
    std::memcpy(data.data() + i * sizeof(float), &value, sizeof value);
  }
  Json header = Json::object();
  header["model.diffusion_model.out.2.diff"] = {
      {"dtype", "F32"}, {"shape", {4, channels, 3, 3}}, {"data_offsets", {0, data.size()}}};
  std::string text = write_json_compact(header);
  text.append((8 - text.size() % 8) % 8, ' ');
  std::string length(8, '\0');
  for (int i = 0; i < 8; ++i) length[i] = static_cast<char>((text.size() >> (8 * i)) & 0xFF);
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << length << text << data;
}

TEST(RealSdServerJobs, PicturesWithAndWithoutALora) {
  const std::string server = real_sd_server();
  if (server.empty()) {
    if (running_under_ci()) FAIL() << kNoSdServer;
    GTEST_SKIP() << kNoSdServer;
  }
  testing::TempDir dir;
  // The history goes to this test's own data folder, the pictures to its own works folder.
  testing::ScopedEnv data_home("XDG_DATA_HOME", (dir / "data").string());
  set_images_dir_override((dir / "works").string());

  Settings settings;
  settings.models_dir = (dir / "models").string();
  const ImageModelDef model = tiny_sd1_model();
  const testing::TinySd1 shape;
  write_tiny_sd1_files(settings, model, shape);
  write_tint_lora(loras_dir(settings) / "tint.safetensors", shape.unet_channels);

  ImageEngineSlots slots;
  ImageStartOptions options;
  options.timings.poll_pause = 100ms;
  auto ready = launch_image_model(
      slots, ImgEngine{"97d2990", "cpu", server}, model, model.quants[0], settings, 0,
      [](std::uint32_t, std::uint32_t) {}, options);
  ASSERT_TRUE(ready) << ready.error();

  GenRequest request;
  request.prompt = "a red cube";
  request.width = 64;
  request.height = 64;
  request.steps = 1;
  request.cfg_scale = 1;
  request.seed = 7;
  auto plain = run_image_job(image_engine_state(slots), request);
  ASSERT_TRUE(plain) << plain.error();
  request.loras = {LoraSel{"tint", 1.0f, false}};
  auto tinted = run_image_job(image_engine_state(slots), request);
  ASSERT_TRUE(tinted) << tinted.error();
  stop_image_engine(slots);

  ASSERT_EQ(plain->size(), 1u);
  ASSERT_EQ(tinted->size(), 1u);
  const std::string first = read_file((*plain)[0].path);
  const std::string second = read_file((*tinted)[0].path);
  EXPECT_EQ(first.substr(0, 8), "\x89PNG\r\n\x1a\n");
  EXPECT_EQ(second.substr(0, 8), "\x89PNG\r\n\x1a\n");
  EXPECT_NE(first, second);  // same seed: only the LoRA differs
  EXPECT_EQ(fs::path((*plain)[0].path).parent_path(), dir / "works");
  EXPECT_EQ((*plain)[0].model, "image F16");  // a model without a built-in definition
  EXPECT_EQ((*plain)[0].seed, 7);

  const std::vector<ImageRecord> history = load_image_history();
  ASSERT_EQ(history.size(), 2u);
  EXPECT_EQ(history[0], (*tinted)[0]);
  EXPECT_EQ(history[1], (*plain)[0]);
}

}  // namespace
}  // namespace quillark
