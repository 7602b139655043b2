// The engine commands: `install_engine`, `engine_check`, `import_engine_dir` and `import_engine_zip`.
//
// All four are asynchronous: they download, unpack, run the engine or show a dialog. The installer
// reports "download-progress" under the id "engine" (cancelled through `cancel_download`) and sends one
// "error" record when it fails for another reason than a cancel. Only one installation runs at a time: a
// second `install_engine` meanwhile answers "引擎正在安装". After a successful install or import the
// per-model fall-backs of the settings are cleared. No command stops a running model server.
#pragma once

#include <optional>

#include "download/records.h"
#include "engine/engine_probe.h"
#include "engine/extract.h"
#include "engine/releases.h"
#include "hardware/cache.h"
#include "settings/settings_dirs.h"

namespace quillark {

class CommandRegistry;

struct EngineCommandOptions {
  ReleaseOrigins origins;
  std::optional<DataDirs> dirs;  // none: the process's data folder
  ReleaseFetchOptions fetch;
  ServerResolveOptions servers;
  DownloadTimings timings;
  EngineProbeOptions probe;
  HardwareCacheOptions hardware;
  UnpackLimits limits;  // of the archives an import unpacks
};

// GitHub's and ModelScope's public origins, from the build settings.
ReleaseOrigins build_release_origins();

void attach_engine_commands(CommandRegistry& registry, const EngineCommandOptions& options);

}  // namespace quillark
