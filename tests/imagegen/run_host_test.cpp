// The engine's run commands through the test host against quillark-fake-sd as the installed engine:
// ready status, reuse, status and log, stop, and nothing left once the host has run its exit steps.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "imagegen/fake_sd.h"
#include "imagegen/image_models.h"
#include "imagegen/image_paths.h"
#include "settings/settings.h"
#include "support/gguf_writer.h"
#include "support/temp_dir.h"
#include "support/testhost_client.h"

namespace quillark {
namespace {

namespace fs = std::filesystem;
using testing::request;

void model_file(const fs::path& path) {
  fs::create_directories(path.parent_path());
  if (path.extension() == ".safetensors") {
    std::ofstream(path, std::ios::binary) << testing::le64(2) << "{}";
    fs::resize_file(path, 2u << 20);
  } else {
    testing::GgufWriter().str("general.architecture", "test").write_sparse(path, 2u << 20);
  }
}

TEST(ImageRunHost, StartReuseStatusLogsStopAndExit) {
  testing::TempDir temp;
  testing::FakeSdFolder engine;
  Settings s = default_settings();
  s.models_dir = (temp / "models").string();
  temp.write("data/Quillark/settings.json", write_settings_text(s));
  temp.write("data/Quillark/engines/sd/engine.json",
             Json{{"tag", "t1"}, {"variant", "cpu"}, {"server_path", engine.server_path()}}.dump());
  const ImageModelDef& model = *image_model_def("z-image-turbo");
  const ImageQuantDef& quant = model.quants.front();
  model_file(resolve_main_file(s, model.id, quant.file));
  for (const auto& part : model.parts) model_file(resolve_part_file(s, part.file));

  testing::TestHostClient host({.root = temp.path(), .env = {{"QUILLARK_TEST_IMAGE_TIMINGS", "poll_pause=50"}}});
  auto ask = [&](const Json& line) {
    host.send(line.dump());
    for (std::size_t n = 1;; ++n) {
      for (const Json& out : host.wait_lines(n)) {
        if (out.contains("id") && out["id"] == line["id"]) return out;
      }
    }
  };
  Json start = request("start_image", {{"id", model.id}, {"quant", quant.quant}});
  start["id"] = 1;
  const Json ready = ask(start);
  ASSERT_TRUE(ready.contains("ok")) << ready.dump();
  EXPECT_EQ(ready["ok"]["running"], true);
  EXPECT_EQ(ready["ok"]["ready"], true);
  EXPECT_EQ(ready["ok"]["model"], model.id);
  EXPECT_EQ(ready["ok"]["quant"], quant.quant);
  start["id"] = 2;
  EXPECT_EQ(ask(start)["ok"], ready["ok"]);  // reused
  Json status = request("image_status");
  status["id"] = 3;
  EXPECT_EQ(ask(status)["ok"], ready["ok"]);
  Json logs = request("image_logs");
  logs["id"] = 4;
  const Json lines = ask(logs)["ok"];
  ASSERT_TRUE(lines.is_array() && !lines.empty());
  EXPECT_EQ(lines[0], "[Quillark] 画图引擎 t1 · cpu");

  const auto calls = engine.calls();
  long pid = 0;
  for (const auto& call : calls) {
    if (call.contains("argv") && call["argv"].size() > 1) pid = call["pid"].get<long>();
  }
  ASSERT_GT(pid, 0);
  Json stop = request("stop_image");
  stop["id"] = 5;
  EXPECT_TRUE(ask(stop)["ok"].is_null());
  status["id"] = 6;
  EXPECT_EQ(ask(status)["ok"]["running"], false);
  EXPECT_TRUE(testing::process_gone(static_cast<pid_t>(pid)));

  // A second engine, left running: the host's exit steps end it.
  start["id"] = 7;
  ASSERT_TRUE(ask(start).contains("ok"));
  long second = 0;
  for (const auto& call : engine.calls()) {
    if (call.contains("argv") && call["argv"].size() > 1) second = call["pid"].get<long>();
  }
  ASSERT_NE(second, pid);
  auto finished = host.finish();
  ASSERT_TRUE(finished);
  EXPECT_TRUE(testing::process_gone(static_cast<pid_t>(second)));
}

}  // namespace
}  // namespace quillark
