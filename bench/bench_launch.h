// The benchmarks' model server start. `test_engine` finds the engine of the tests (scripts/test-engine
// --exports) and `record_engine` makes it the engine under root/engines. `LauncherStart` calls
// `launch_model_server` as the run page does, with the settings and data folder under `root`, the
// server on `port`, the given readiness poll and hardware record; events go nowhere. Its `server` holds
// the started server until the caller stops it (`stop_model_server(*server)`). One start at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "commands/dispatch.h"
#include "engine/engine_record.h"
#include "launch/launcher.h"
#include "settings/settings.h"

namespace quillark::bench {

// The engine's llama-server and the vocabulary the benchmark's models are written with; none, after a
// line on standard error, when the variables are unset.
struct TestEngine {
  std::string server;
  std::string vocab;
};

inline std::optional<TestEngine> test_engine() {
  const char* server = std::getenv("QUILLARK_LLAMA_SERVER");
  const char* vocab = std::getenv("QUILLARK_VOCAB_GGUF");
  if (server == nullptr || vocab == nullptr) {
    std::fprintf(stderr, "set QUILLARK_LLAMA_SERVER and QUILLARK_VOCAB_GGUF (scripts/test-engine --exports)\n");
    return std::nullopt;
  }
  return TestEngine{server, vocab};
}

inline void record_engine(const std::filesystem::path& root, const std::string& server) {
  std::filesystem::create_directories(root / "engines");
  (void)write_engine_info(EngineInfo{"bench", "cpu", server}, {root / "engines", std::nullopt});
}

class NullHost final : public CommandHost {
 public:
  void emit(std::string_view, Json) override {}
};

struct LauncherStart {
  NullHost host;
  SettingsStore settings{default_settings()};
  std::shared_ptr<ServerSlot> server = std::make_shared<ServerSlot>();
  std::shared_ptr<EngineLog> ring = std::make_shared<EngineLog>();
  LaunchOptions options;
  HardwareInfo hw;

  // `adjust` changes the settings beyond the port (the model's own arguments, say).
  LauncherStart(const std::filesystem::path& root, std::uint16_t port, std::chrono::milliseconds poll,
                HardwareInfo hardware, const std::function<void(Settings&)>& adjust = {})
      : hw(std::move(hardware)) {
    const DataDirs dirs{std::nullopt, root / "data"};
    (void)update_settings(settings, dirs, [&](Settings& s) {
      s.port = port;
      if (adjust) adjust(s);
      return true;
    });
    options.engine = {root / "engines", std::nullopt};
    options.dirs = dirs;
    options.catalog = [] { return std::vector<CatalogModel>{}; };
    options.readiness.poll = poll;
  }

  Result<StartReply> start(const std::string& model, std::optional<std::uint32_t> ctx) {
    const LaunchSlots slots{host, settings, server, ring, [this] { return Result<HardwareInfo>(hw); }};
    return launch_model_server(slots, model, ctx, std::nullopt, options);
  }
};

}  // namespace quillark::bench
