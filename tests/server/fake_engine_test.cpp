// The launcher against a stand-in engine (fake_engine.cpp) for what the real engine cannot do on cue,
// on a machine described as having an NVIDIA GPU, with a stub nvidia-smi: each restart rule once, exits
// before any output, the load time-out, a streamed load, the level arithmetic and a full VRAM. And the
// launcher against the real engine (scripts/test-engine) for the one case that needs a hand inside the
// launch: a port another program takes between the port's choice and the engine's bind.
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <thread>

#include "catalog/fixtures.h"
#include "commands/dispatch.h"
#include "hardware/cache.h"
#include "hardware/probe.h"
#include "launch/launcher.h"
#include "server/launch_args.h"
#include "server/server_status.h"
#include "server/test_ports.h"
#include "settings/settings.h"
#include "support/gguf_writer.h"
#include "support/llama_peer.h"
#include "support/local_server.h"
#include "support/temp_dir.h"

namespace quillark {
namespace {

namespace fs = std::filesystem;

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Collects what the launcher emits so that a test can look at it afterwards. The mutex is needed
// because launch() may run on a thread of its own, as in the streamed load test.
class RecordingHost final : public CommandHost {
 public:
  // The name arrives as a view, so it is copied into a string that can outlive the call.
  void emit(std::string_view name, Json payload) override {
    std::lock_guard lock(mutex_);
    events_.emplace_back(std::string(name), std::move(payload));
  }
  // Keeps only "server-note" events, whose payload is a plain string. Notes add up over the whole
  // test, across several launches.
  std::vector<std::string> notes() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& [name, payload] : events_) {
      if (name == "server-note") out.push_back(payload.get<std::string>());
    }
    return out;
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<std::string, Json>> events_;
};

constexpr std::string_view kBaseHelp =
    "--port N\n-m FNAME\n--mmproj FILE\n--host H\n-ngl N\n-c N\n-np N\n-fa MODE\n"
    "--jinja\n-t N\n-b N\n-ub N\n--load-mode MODE\n-ctk T\n--cache-type-k T\n--cache-type-v T\n";

// Points the launcher's engine record, settings, models and nvidia-smi at a temporary folder. A
// test calls install() to define the engine's behaviour, then launch(), and then reads starts(),
// the notes and the stored settings to see which attempts were made.
class FakeEngine : public ::testing::Test {
 protected:
  FakeEngine() {
    model_ = dir_.write("models/owner__chat/chat-Q4_K_M.gguf", testing::chat_model());
    // nvidia-smi reports 8000 of 8192 MiB in use.
    stub_ = dir_.write("bin/nvidia-smi", "#!/bin/sh\necho 'NVIDIA GeForce RTX 4070, 8192, 8000, 550.54'\n");
    // The stub is run as a program, so it needs the execute permission.
    fs::permissions(stub_, fs::perms::owner_all);
    options_.engine = EngineRecordOptions{dir_ / "engines", std::nullopt};
    options_.dirs = DataDirs{std::nullopt, dir_ / "data"};
    // Joins the bare program name to the stub's folder, so "nvidia-smi" runs the script above and
    // not one found on the machine. The folder is captured by value and does not depend on the
    // fixture.
    options_.run = [bin = stub_.parent_path()](const std::string& program, const std::vector<std::string>& args) {
      return run_hidden_command((bin / program).string(), args);
    };
    options_.catalog = [] { return std::vector<CatalogModel>{}; };
    // Short polls keep the tests fast. With these values a silent engine reaches the stall limit
    // of 300 ms long before the overall limit of 20 s; tests that need another order change one of
    // the two.
    options_.readiness.poll = std::chrono::milliseconds(10);
    options_.readiness.stall = std::chrono::milliseconds(300);
    options_.readiness.limit = std::chrono::seconds(20);
    options_.watch.poll = std::chrono::milliseconds(10);
    options_.settle = std::chrono::milliseconds(0);
    // Comes after options_.dirs is set, because change() saves through those folders.
    change([this](Settings& s) {
      s.port = port_for_this_test(23000);
      s.models_dir = (dir_ / "models").string();
    });
  }

  void change(const std::function<void(Settings&)>& fn) {
    // A failed ASSERT leaves only this helper, not the test that called it.
    ASSERT_TRUE(update_settings(settings_, options_.dirs, [&](Settings& s) {
      fn(s);
      return true;
    }));
  }

  ~FakeEngine() override { stop_model_server(*server_); }

  // Installs the stand-in with `config` as its behaviour, recorded as build `variant`.
  void install(const Json& config, const std::string& variant = "cpu") {
    // A new folder for each install gives each its own calls.log, so starts() and help_runs()
    // count only runs of the latest one.
    engine_dir_ = dir_ / "engines" / ("fake-" + std::to_string(++installs_));
    fs::create_directories(engine_dir_);
    fs::create_symlink(QUILLARK_FAKE_ENGINE, engine_dir_ / "llama-server");
    std::ofstream(engine_dir_ / "fake.json") << config.dump();
    // Makes this install the engine that the next launch() finds.
    ASSERT_TRUE(write_engine_info(EngineInfo{"b1", variant, (engine_dir_ / "llama-server").string()}, options_.engine));
  }

  // The argument lists the stand-in was started with, "--help" runs left out.
  std::vector<std::vector<std::string>> starts() {
    std::vector<std::vector<std::string>> out;
    // If the engine was never run there is no log, and the result is an empty list.
    std::ifstream in(engine_dir_ / "calls.log");
    for (std::string line; std::getline(in, line);) {
      auto args = Json::parse(line).get<std::vector<std::string>>();
      if (args != std::vector<std::string>{"--help"}) out.push_back(args);
    }
    return out;
  }
  int help_runs() {
    int runs = 0;
    std::ifstream in(engine_dir_ / "calls.log");
    for (std::string line; std::getline(in, line);) runs += line == "[\"--help\"]";
    return runs;
  }

  // Without `safe`, the level stored for the model applies. The hardware callback reads hw_ when
  // it is called, so a test may replace hw_ beforehand.
  Result<StartReply> launch(std::optional<std::uint8_t> safe = std::nullopt) {
    LaunchSlots slots{host_, settings_, server_, ring_, [this] { return Result<HardwareInfo>(hw_); }};
    return launch_model_server(slots, model_.string(), std::nullopt, safe, options_);
  }

  Settings stored() const { return settings_snapshot(settings_); }

  // Matches whole arguments, so "--fit" is not found in "--fit-ctx".
  static bool has(const std::vector<std::string>& args, const std::string& arg) {
    return std::find(args.begin(), args.end(), arg) != args.end();
  }

  // Declared first so that it is destroyed last, after the members that hold paths into it.
  testing::TempDir dir_;
  fs::path model_;
  fs::path stub_;
  fs::path engine_dir_;
  int installs_ = 0;
  HardwareInfo hw_ = testing::gpu_machine(8, 16);
  RecordingHost host_;
  SettingsStore settings_{default_settings()};
  std::shared_ptr<ServerSlot> server_ = std::make_shared<ServerSlot>();
  std::shared_ptr<EngineLog> ring_ = std::make_shared<EngineLog>();
  LaunchOptions options_;
};

TEST_F(FakeEngine, AStalledAutoFitRestartsWithTheLaunchersLayers) {
  options_.readiness.stall = std::chrono::seconds(2);  // room for a slow start on a busy machine
  // The first matching rule decides. A start with "--fit" hangs after one line, and a start
  // without it falls through to the second rule and serves, so success proves that the option was
  // dropped.
  install({{"help", std::string(kBaseHelp) + "--fit [on|off]\n--fit-target N\n--fit-ctx N\n"},
           {"rules", {{{"if", "--fit"}, {"do", "hang"}, {"lines", {"common_fit: fitting"}}}, {{"do", "serve"}}}}});
  Result<StartReply> reply = launch();
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_FALSE(reply->auto_fit);
  const auto runs = starts();
  ASSERT_EQ(runs.size(), 2u) << ::testing::PrintToString(runs) << ::testing::PrintToString(host_.notes());
  EXPECT_TRUE(has(runs[0], "--fit"));
  EXPECT_FALSE(has(runs[0], "-ngl"));
  EXPECT_FALSE(has(runs[1], "--fit"));
  EXPECT_TRUE(has(runs[1], "-ngl"));
  EXPECT_EQ(help_runs(), 1);  // asked once, then served from the cache
  EXPECT_THAT(stored().no_fit, Contains(model_.string()));
  // The wording is fixed: it speaks of 90 seconds although the stall limit here is 2.
  EXPECT_THAT(host_.notes(), Contains("[启动器] 引擎自动分配显存超过 90 秒没有进展，已改用软件估算的分层方案重新启动"));
  EXPECT_TRUE(reply->vram_full);  // 8000 + 200 MiB of 8192 MiB
  // The baseline is the stub's "used" figure converted from MiB to bytes: 8000 * 1048576 =
  // 8388608000.
  EXPECT_EQ(vram_baseline().get(), std::optional<std::uint64_t>(8000ull << 20));
}

TEST_F(FakeEngine, ASpeculativeFailureIsRememberedOnlyAfterALaterSuccess) {
  struct Case {
    Json second;
    bool ready;
  };
  // `second` is the rule for the restart without "--spec-type". If that start fails too,
  // speculation was not the cause, and the model must not be put on the no_spec list.
  const std::vector<Case> cases = {
      {{{"do", "serve"}}, true},
      {{{"do", "exit"}, {"lines", {"error loading model"}}}, false},
  };
  for (const Case& c : cases) {
    // The first case leaves the model in no_spec, which would keep the second from trying
    // speculation at all.
    change([](Settings& s) { s.no_spec.clear(); });
    install({{"help", std::string(kBaseHelp) + "--spec-type none,ngram-mod\n"},
             {"rules",
              {{{"if", "--spec-type"}, {"do", "exit"}, {"lines", {"speculative decoding: init failed"}}}, c.second}}});
    Result<StartReply> reply = launch();
    EXPECT_EQ(reply.has_value(), c.ready);
    if (reply) {
      EXPECT_EQ(reply->spec, "");
    }
    const auto runs = starts();
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_TRUE(has(runs[0], "ngram-mod"));
    EXPECT_FALSE(has(runs[1], "--spec-type"));
    // Checks both directions at once: listed after a successful restart, absent after a failed
    // one.
    EXPECT_EQ(std::find(stored().no_spec.begin(), stored().no_spec.end(), model_.string()) != stored().no_spec.end(),
              c.ready);
  }
  EXPECT_THAT(host_.notes(), Contains("[启动器] 开启投机解码加速后启动失败，已自动关闭加速重新启动"));
}

TEST_F(FakeEngine, MtpOutOfMemoryRestartsWithoutRemembering) {
  // The nextn_predict_layers entry of 1 is what gives this model MTP layers, so the launcher picks
  // "draft-mtp" from the methods in the help text.
  testing::GgufWriter w(3);
  w.str("general.architecture", "llama")
      .u32("llama.block_count", 8)
      .u32("llama.embedding_length", 256)
      .u32("llama.attention.head_count", 8)
      .u32("llama.nextn_predict_layers", 1)
      .tensor("token_embd.weight", {256, 32000});
  // The fixture's model is replaced, and model_ follows so that launch() uses the new path.
  fs::remove(model_);
  model_ = dir_.write("models/owner__mtp/mtp-Q4_K_M.gguf", w.bytes());
  install(
      {{"help", std::string(kBaseHelp) + "--spec-type none,draft-mtp,ngram-mod\n--spec-draft-n-max N\n"},
       {"rules",
        {{{"if", "draft-mtp"}, {"do", "exit"}, {"lines", {"cudaMalloc failed: out of memory"}}}, {{"do", "serve"}}}}},
      "cuda-12.4");
  Result<StartReply> reply = launch();
  ASSERT_TRUE(reply) << reply.error();
  const auto runs = starts();
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_TRUE(has(runs[0], "--spec-draft-n-max"));
  EXPECT_FALSE(has(runs[1], "--spec-type"));
  // Running out of memory depends on the moment, not on the model, so unlike a speculative failure
  // it leaves no entry even though the restart succeeded.
  EXPECT_TRUE(stored().no_spec.empty());
  EXPECT_THAT(host_.notes(), Contains(HasSubstr("MTP 多词预测")));
}

TEST_F(FakeEngine, AMismatchedProjectorIsDroppedForThisLaunch) {
  // Lies in the model's own folder, where the launcher finds it and adds "--mmproj" unasked.
  dir_.write("models/owner__chat/mmproj-F16.gguf", testing::projector_model(256));
  install({{"help", kBaseHelp},
           {"rules",
            {{{"if", "--mmproj"}, {"do", "exit"}, {"lines", {"clip_init: wrong mmproj file"}}}, {{"do", "serve"}}}}});
  Result<StartReply> reply = launch();
  ASSERT_TRUE(reply) << reply.error();
  // The launch succeeds as text only, and vision_off gives the reason. Neither the compatibility
  // level nor no_spec may change, since the projector alone was at fault.
  EXPECT_FALSE(reply->vision);
  EXPECT_EQ(reply->vision_off, "mismatch");
  EXPECT_EQ(reply->model_repo, "owner/chat");
  EXPECT_THAT(host_.notes(), Contains(HasSubstr("看图组件 mmproj-F16.gguf 和这个模型不配套")));
  EXPECT_TRUE(stored().safe_levels.empty());
  EXPECT_TRUE(stored().no_spec.empty());
  EXPECT_FALSE(has(starts().back(), "--mmproj"));
}

TEST_F(FakeEngine, ExitsBeforeAnyOutput) {
  struct Case {
    Json rule;
    std::string start;
    std::string has;
  };
  // The cases cover a death by signal, a silent exit and a missing library. Exit code 5 is shown
  // as eight hex digits, 0x00000005. In the last case the loader's own line is printed, and the
  // error has to carry the library's name from it.
  const std::vector<Case> cases = {
      {{{"do", "signal"}, {"signal", SIGILL}}, "ENGINE_CRASH|CPU 不支持这个引擎用到的指令集", "（被信号 SIGILL 终止）"},
      {{{"do", "exit"}, {"code", 5}},
       "ENGINE_CRASH|推理引擎刚启动就退出了",
       "（退出码 0x00000005）\n\n[Quillark] 引擎 fake-"},
      {{{"do", "exit"},
        {"code", 127},
        {"lines", {"llama-server: error while loading shared libraries: libggml.so: cannot open shared object file"}}},
       "缺少运行库。N 卡请更新显卡驱动",
       "libggml.so"},
  };
  for (const Case& c : cases) {
    install({{"help", kBaseHelp}, {"rules", {c.rule}}});
    Result<StartReply> reply = launch();
    ASSERT_FALSE(reply);
    EXPECT_THAT(reply.error(), StartsWith(c.start));
    EXPECT_THAT(reply.error(), HasSubstr(c.has));
    // A failed start must also free the slot, or the status would go on reporting a dead engine.
    EXPECT_FALSE(server_status_snapshot(*server_).running);
  }
}

TEST_F(FakeEngine, TheLoadTimeOutLeavesTheEngineRunning) {
  // At 200 ms this lies below the fixture's 300 ms stall limit, so the overall limit is reached
  // first.
  options_.readiness.limit = std::chrono::milliseconds(200);
  install({{"help", kBaseHelp}, {"rules", {{{"do", "hang"}, {"lines", {"llama_model_loader: loaded meta data"}}}}}});
  Result<StartReply> reply = launch();
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "加载超时：模型太大或硬盘太慢。可以试试更小的量化。");
  const ServerStatus status = server_status_snapshot(*server_);
  EXPECT_TRUE(status.running);
  EXPECT_FALSE(status.ready);
  LoadProgress progress;
  // The engine's output reaches the log on its own schedule, so the line may arrive after launch()
  // has returned. The loop waits at most 2000 * 5 ms = 10 s for it.
  for (int i = 0; i < 2000 && progress.last_log != "llama_model_loader: loaded meta data"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    progress = load_progress(*server_, *ring_);
  }
  EXPECT_EQ(progress.stage, "读取模型信息");
  EXPECT_EQ(progress.last_log, "llama_model_loader: loaded meta data");
}

TEST_F(FakeEngine, AStreamedLoadIsHeldBelowOne) {
  // Reading the file three times makes the bytes read exceed the file's size, as when an engine
  // streams a model again.
  install({{"help", kBaseHelp}, {"rules", {{{"do", "read"}, {"times", 3}}}}});
  std::optional<Result<StartReply>> reply;
  // launch() blocks while the engine loads, so it runs on its own thread while this one watches
  // the progress. `reply` is read only after the join.
  std::thread launcher([&] { reply = launch(); });
  const std::uint64_t size = fs::file_size(model_);
  LoadProgress progress;
  for (int i = 0; i < 2000; ++i) {
    progress = load_progress(*server_, *ring_);
    if (progress.running && progress.read_bytes >= 3 * size) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(progress.running);
  EXPECT_FALSE(progress.ready);
  EXPECT_EQ(progress.total_bytes, size);
  EXPECT_GE(progress.read_bytes, 3 * size);
  // The plain ratio would be at least 3. Progress is held at 0.99 because the engine is not ready
  // yet.
  EXPECT_EQ(progress.fraction, 0.99);
  // Stopping the engine ends the wait inside launch(), so the join can return.
  stop_model_server(*server_);
  launcher.join();
  // The first check asks whether launch() returned at all, the second whether its result is an
  // error.
  ASSERT_TRUE(reply);
  EXPECT_FALSE(*reply);  // stopped during the wait
  EXPECT_FALSE(server_status_snapshot(*server_).running);
}

TEST_F(FakeEngine, CompatibilityLevelArithmetic) {
  install({{"help", kBaseHelp}, {"rules", {{{"do", "serve"}}}}});
  // A requested level above the top one is lowered before it is used and stored: 7 becomes 5 in
  // both places.
  Result<StartReply> raised = launch(7);
  ASSERT_TRUE(raised) << raised.error();
  EXPECT_EQ(raised->safe_level, 5);
  EXPECT_EQ(stored().safe_levels.at(model_.string()), 5);
  EXPECT_THAT(starts().back(), Contains("256"));  // level 5 batch sizes

  // A stored level is lowered only for the launch. 6 runs as 5, yet the settings keep 6.
  change([&](Settings& s) { s.safe_levels[model_.string()] = 6; });
  Result<StartReply> capped = launch();
  ASSERT_TRUE(capped) << capped.error();
  EXPECT_EQ(capped->safe_level, 5);
  EXPECT_EQ(stored().safe_levels.at(model_.string()), 6);
  EXPECT_EQ(capped->spec, "");
}

// The real engine binds its port at once and says so when it cannot; the launcher then tells the user
// and starts it again on a port chosen anew, the first attempt's log gone with it.
TEST_F(FakeEngine, APortTakenBeforeTheRealEngineBindsItIsChosenAgain) {
  // Without the real engine the test is skipped on a developer's machine but fails when CI is
  // "true", so that it cannot drop out of the automatic runs unnoticed.
  if (auto missing = testing::llama_peer_missing()) {
    if (const char* ci = std::getenv("CI"); ci != nullptr && std::string(ci) == "true") FAIL() << *missing;
    GTEST_SKIP() << *missing;
  }
  // Overwrites the fixture's model with a tiny one that the real engine can load.
  testing::write_tiny_llama(model_, testing::llama_vocab_path(), {.layers = 2, .width = 64});
  // Takes the place of install(), so there is no calls.log and the attempts are counted through
  // `picks`.
  ASSERT_TRUE(write_engine_info(EngineInfo{"b1", "cpu", testing::llama_server_path().string()}, options_.engine));
  hw_ = testing::cpu_machine(8);
  change([&](Settings& s) { s.custom_args[model_.string()] = "-t 2"; });
  options_.readiness.limit = std::chrono::seconds(60);

  // Another program's plain listener (no shared-port option), answering 404.
  testing::RawServer other([](int fd) {
    (void)testing::read_until(fd, "\r\n\r\n");
    testing::write_all(fd, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  });
  const auto taken = static_cast<std::uint16_t>(other.port());
  std::vector<std::uint16_t> picks;
  // Called once per attempt. The first answer is deliberately the occupied port, which recreates a
  // port lost between choice and bind; later calls use the real chooser.
  options_.choose_port = [&](std::uint16_t from) {
    picks.push_back(picks.empty() ? taken : choose_server_port(from));
    return picks.back();
  };
  Result<StartReply> reply = launch();
  ASSERT_TRUE(reply) << reply.error();
  ASSERT_EQ(picks.size(), 2u);
  EXPECT_EQ(picks[0], taken);
  EXPECT_EQ(reply->port, picks[1]);
  EXPECT_THAT(reply->command, HasSubstr("--port " + std::to_string(picks[1])));
  EXPECT_THAT(host_.notes(), Contains("[启动器] 端口刚被别的程序占用，已换一个空闲端口重新启动"));
  // The failed bind belongs to the first attempt, so finding it here would mean the old log had
  // leaked into the new start.
  EXPECT_THAT(ring_->lines(), Not(Contains(HasSubstr("couldn't bind"))));
  const ServerStatus status = server_status_snapshot(*server_);
  EXPECT_TRUE(status.ready);
  EXPECT_EQ(status.port, picks[1]);
}

}  // namespace
}  // namespace quillark
