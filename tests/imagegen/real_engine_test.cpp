// The launch against the real sd-server on the tiny written SD 1.x model: the model's argument list
// (less what the engine's help lacks), readiness, "image-progress" while the engine redraws its bar,
// a death by SIGSEGV with its exit texts, and nothing left running after the stop.
//
// The engine comes from QUILLARK_SD_SERVER (scripts/test-engine). Without it the test is skipped, and
// it fails under CI=true.
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "imagegen/exit_diagnosis.h"
#include "imagegen/fake_sd.h"
#include "imagegen/image_paths.h"
#include "imagegen/start_image.h"
#include "support/sd_model_writer.h"
#include "util/http.h"

namespace quillark {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using ::testing::HasSubstr;

std::string env_or(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::string(v) : fallback;
}

// The tiny model as the catalog would describe it: the UNet as the main file, the whole model as a
// part the engine takes through "--model".
ImageModelDef tiny_model() {
  ImageModelDef model;
  model.id = "tiny-sd1";
  model.name = "Tiny SD1";
  model.kind = "image";
  model.sampler = "euler";
  model.steps = 1;
  model.cfg = 1.0f;
  model.width = 64;
  model.height = 64;
  model.quants = {ImageQuantDef{"F16", "tiny-sd1-unet.gguf"}};
  model.parts = {ImagePartDef{"model", "test/tiny-sd1", "tiny-sd1.gguf"}};
  return model;
}

TEST(RealSdServer, LaunchesTheTinyModelReportsProgressAndExplainsASegfault) {
  const std::string server = env_or("QUILLARK_SD_SERVER", "");
  if (server.empty() || !fs::exists(server)) {
    const std::string why = "no sd-server (QUILLARK_SD_SERVER is unset or names nothing: run scripts/test-engine "
                            "with ../shared/peers/stable-diffusion.cpp-97d2990.tar.xz present)";
    if (env_or("CI", "") == "true") FAIL() << why;
    GTEST_SKIP() << why;
  }
  testing::TempDir dir;
  Settings settings;
  settings.models_dir = (dir / "models").string();
  const ImageModelDef model = tiny_model();
  const fs::path main_file = model_file_path(settings.models_dir, model.id, model.quants[0].file);
  const fs::path whole = common_part_path(settings.models_dir, model.parts[0].file);
  fs::create_directories(main_file.parent_path());
  fs::create_directories(whole.parent_path());
  testing::write_tiny_sd1_unet(main_file);
  testing::write_tiny_sd1(whole);

  ImageEngineSlots slots;
  std::mutex mu;
  std::vector<std::string> sequence;  // "p" per progress event, "reply" when the picture came
  auto progress = [&](std::uint32_t, std::uint32_t) {
    std::lock_guard lock(mu);
    sequence.push_back("p");
  };
  ImageStartOptions options;
  options.timings.poll_pause = 100ms;
  const ImgEngine engine{"97d2990", "cpu", server};
  auto ready = launch_image_model(slots, engine, model, model.quants[0], settings, 0, progress, options);
  ASSERT_TRUE(ready) << ready.error();
  EXPECT_TRUE(ready->ready);
  EXPECT_EQ(ready->quant, "F16");

  // The engine's help lacks "--model-dir", so the list goes without it; the rest is the model's (the
  // log names no option ending in "-model" or "-dir").
  const auto lines = image_engine_log_lines(slots);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "[Quillark] 画图引擎 97d2990 · cpu");
  EXPECT_EQ(lines[1], "[Quillark] 参数：--steps --cfg-scale --sampling-method --diffusion-fa");
  EXPECT_THAT(lines, ::testing::Contains(::testing::HasSubstr("listening on: http://127.0.0.1:" +
                                                              std::to_string(ready->port))));

  // A picture of three steps: the bar's redraws arrive as "image-progress" before the reply.
  HttpClientOptions client_options;
  client_options.user_agent.clear();
  client_options.use_proxy = false;
  HttpRequest request;
  request.method = HttpMethod::Post;
  request.url = "http://127.0.0.1:" + std::to_string(ready->port) + "/sdapi/v1/txt2img";
  request.headers = {{"Content-Type", "application/json"}};
  request.body = R"({"prompt":"a red cube","width":64,"height":64,"steps":3,"cfg_scale":1,"seed":7})";
  auto reply = HttpClient(client_options).fetch(request);
  {
    std::lock_guard lock(mu);
    sequence.push_back("reply");
  }
  ASSERT_TRUE(reply) << reply.error().text;
  EXPECT_EQ(reply->status, 200);
  EXPECT_THAT(reply->body, HasSubstr("\"images\""));
  {
    std::lock_guard lock(mu);
    ASSERT_GE(sequence.size(), 2u);
    EXPECT_EQ(sequence.front(), "p");
  }

  const auto pid = image_engine_pid(slots);
  ASSERT_TRUE(pid);
  ASSERT_EQ(::kill(*pid, SIGSEGV), 0);
  ImageEngineStatus state = image_engine_state(slots);
  for (int i = 0; i < 400 && state.running; ++i) {
    std::this_thread::sleep_for(25ms);
    state = image_engine_state(slots);
  }
  EXPECT_FALSE(state.running);
  EXPECT_EQ(slots.image_engine_exit_code.get(), 0xC0000005u);
  EXPECT_THAT(diagnose_video_exit(slots), HasSubstr("视频引擎中途退出了（退出码 0xC0000005）：引擎崩溃（内存访问错误）"));
  EXPECT_TRUE(testing::process_gone(*pid));
}

}  // namespace
}  // namespace quillark
