// The launch against the real sd-server on the tiny written SD 1.x model: the model's argument list
// (less what the engine's help lacks), readiness, "image-progress" while the engine redraws its bar,
// a death by SIGSEGV with its exit texts, nothing left running after the stop, a start whose port
// another program took before the engine could bind it, and one whose port another engine serves.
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

#include "imagegen/engine/engine_args.h"
#include "imagegen/engine/exit_diagnosis.h"
#include "imagegen/engine/start_image.h"
#include "imagegen/fake_sd.h"
#include "imagegen/models/image_paths.h"
#include "imagegen/tiny_sd1.h"
#include "platform/loopback_port.h"
#include "support/local_server.h"
#include "support/sd_model_writer.h"
#include "util/http.h"

namespace quillark {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using ::testing::HasSubstr;

// The real engine and the tiny model's files in a folder of the test's own.
class RealSdServer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (server.empty()) {
      if (running_under_ci()) FAIL() << kNoSdServer;
      GTEST_SKIP() << kNoSdServer;
    }
    settings.models_dir = (dir / "models").string();
    write_tiny_sd1_files(settings, model);
  }

  const std::string server = real_sd_server();
  testing::TempDir dir;
  Settings settings;
  const ImageModelDef model = tiny_sd1_model();
};

TEST_F(RealSdServer, LaunchesTheTinyModelReportsProgressAndExplainsASegfault) {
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
  EXPECT_THAT(lines, ::testing::Contains(
                         ::testing::HasSubstr("listening on: http://127.0.0.1:" + std::to_string(ready->port))));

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
  EXPECT_EQ(slots.image_engine_exit_code.get(), (ExitStatus{0xC0000005u, SIGSEGV}));
  EXPECT_THAT(diagnose_video_exit(slots),
              HasSubstr("视频引擎中途退出了（被信号 SIGSEGV 终止）：引擎崩溃（内存访问错误）"));
  EXPECT_TRUE(testing::process_gone(*pid));
}

// The engine binds its port only after loading its model; here another program's server holds the
// port the first pick answered by then. The engine ends without a word, and the start picks again.
TEST_F(RealSdServer, AStartWhosePortWasTakenMeanwhileEndsReadyOnAnotherPort) {
  // A plain listener (no shared-port option, as most programs open theirs) answering 404.
  testing::RawServer other([](int fd) {
    (void)testing::read_until(fd, "\r\n\r\n");
    testing::write_all(fd, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  });
  const auto taken = static_cast<std::uint16_t>(other.port());
  std::vector<std::uint16_t> picks;
  ImageStartOptions options;
  options.timings.poll_pause = 100ms;
  options.timings.request_limit = 1000ms;
  options.pick_port = [&] {
    PortClaim claim = picks.empty() ? PortClaim(taken) : pick_image_engine_port();
    picks.push_back(claim.port());
    return claim;
  };
  ImageEngineSlots slots;
  const ImgEngine engine{"97d2990", "cpu", server};
  auto ready = launch_image_model(slots, engine, model, model.quants[0], settings, 0, {}, options);
  ASSERT_TRUE(ready) << ready.error();
  EXPECT_TRUE(ready->ready);
  ASSERT_EQ(picks.size(), 2u);
  EXPECT_EQ(picks[0], taken);
  EXPECT_EQ(ready->port, picks[1]);
  EXPECT_NE(ready->port, taken);

  // The log is the second engine's, listening on the new port, and the engine answers there.
  const auto lines = image_engine_log_lines(slots);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "[Quillark] 画图引擎 97d2990 · cpu");
  EXPECT_THAT(lines, ::testing::Contains(HasSubstr("listening on: http://127.0.0.1:" + std::to_string(ready->port))));
  HttpClientOptions client_options;
  client_options.use_proxy = false;
  HttpRequest request;
  request.url = "http://127.0.0.1:" + std::to_string(ready->port) + "/sdcpp/v1/capabilities";
  auto reply = HttpClient(client_options).fetch(request);
  ASSERT_TRUE(reply) << reply.error().text;
  EXPECT_EQ(reply->status, 200);

  const auto pid = image_engine_pid(slots);
  ASSERT_TRUE(pid);
  stop_image_engine(slots);
  for (int i = 0; i < 400 && !testing::process_gone(*pid); ++i) std::this_thread::sleep_for(25ms);
  EXPECT_TRUE(testing::process_gone(*pid));
}

// Another copy of the engine already serves the port the first pick answers, without a claim of this
// program on it (another program's server, opened with the shared-port option as the engine's own).
// The engine binds it all the same (the kernel would split the requests between the two), so once it
// is up it finds the other listener there and starts again on another port; the other engine keeps its
// own.
TEST_F(RealSdServer, AStartOnAPortAnotherEngineServesMovesToAnotherPort) {
  ImageStartOptions options;
  options.timings.poll_pause = 100ms;
  options.timings.request_limit = 1000ms;
  PortClaim first_claim = pick_image_engine_port();
  const std::uint16_t shared = first_claim.port();
  options.pick_port = [&] { return std::move(first_claim); };
  const ImgEngine engine{"97d2990", "cpu", server};
  ImageEngineSlots other;
  auto first = launch_image_model(other, engine, model, model.quants[0], settings, 0, {}, options);
  ASSERT_TRUE(first) << first.error();
  ASSERT_EQ(first->port, shared);

  std::vector<std::uint16_t> picks;
  options.pick_port = [&] {
    PortClaim claim = picks.empty() ? PortClaim(shared) : pick_image_engine_port();
    picks.push_back(claim.port());
    return claim;
  };
  ImageEngineSlots slots;
  auto ready = launch_image_model(slots, engine, model, model.quants[0], settings, 0, {}, options);
  ASSERT_TRUE(ready) << ready.error();
  EXPECT_TRUE(ready->ready);
  ASSERT_EQ(picks.size(), 2u);
  EXPECT_EQ(ready->port, picks[1]);
  EXPECT_NE(ready->port, shared);

  // Each engine is alone on its port, and each still runs.
  const auto other_pid = image_engine_pid(other);
  const auto pid = image_engine_pid(slots);
  ASSERT_TRUE(other_pid && pid);
  EXPECT_FALSE(port_shared_with_another_process(shared, *other_pid));
  EXPECT_FALSE(port_shared_with_another_process(ready->port, *pid));
  EXPECT_TRUE(image_engine_state(other).running);
  EXPECT_TRUE(image_engine_state(slots).running);

  stop_image_engine(slots);
  stop_image_engine(other);
  for (int i = 0; i < 400 && !(testing::process_gone(*pid) && testing::process_gone(*other_pid)); ++i) {
    std::this_thread::sleep_for(25ms);
  }
  EXPECT_TRUE(testing::process_gone(*pid));
  EXPECT_TRUE(testing::process_gone(*other_pid));
}

}  // namespace
}  // namespace quillark
