// The image engine's setup commands: `image_engine_status` (the installed engine or null),
// `install_image_engine` (from the release sources, "download-progress" under "sdengine", one "error"
// record when it fails for another reason than a cancel) and `import_image_engine_zip` (archives picked
// in a dialog; null when nothing usable was picked). Installation and import write one folder: while
// either runs, a second one answers "画图引擎正在安装". The import stops a running image engine first.
#pragma once

#include <functional>
#include <optional>

#include "download/records.h"
#include "engine/engine_probe.h"
#include "engine/extract.h"
#include "engine/releases.h"
#include "hardware/cache.h"
#include "settings/settings_dirs.h"

namespace quillark {

class CommandRegistry;

struct ImageEngineSetupOptions {
  std::optional<DataDirs> dirs;  // none: the process's data folder
  ReleaseOrigins origins;
  ReleaseFetchOptions fetch;
  ServerResolveOptions servers;
  DownloadTimings timings;
  EngineProbeOptions probe;
  HardwareCacheOptions hardware;
  std::function<void()> stop_engine;  // stops a running image engine before an import
  UnpackLimits limits;                // of the archives an import unpacks
};

void attach_image_engine_setup_commands(CommandRegistry& registry, const ImageEngineSetupOptions& options);

}  // namespace quillark
