// The benchmarks' model server start: `launch_model_server` as the run page calls it, with the settings
// and data folder under `root` (the engine record in root/engines), the server on `port`, the given
// readiness poll and hardware record. Events go nowhere. `server` holds the started server until the
// caller stops it (`stop_model_server(*server)`). One start at a time per object.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "commands/dispatch.h"
#include "launch/launcher.h"
#include "settings/settings.h"

namespace quillark::bench {

class NullHost final : public CommandHost {
 public:
  void emit(std::string_view, Json) override {}
};

struct LauncherStart {
  NullHost host;
  SettingsStore settings{default_settings()};
  std::shared_ptr<ServerSlot> server = std::make_shared<ServerSlot>();
  std::shared_ptr<ServerLogRing> ring = std::make_shared<ServerLogRing>();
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
