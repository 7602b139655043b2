// Application core: the program's start-up, the attachment of every command and the exit steps.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>

#include "app/app_state.h"
#include "app/build_settings.h"
#include "app/startup_network.h"
#include "download/records.h"
#include "engine/engine_commands.h"
#include "hf/hf_commands.h"
#include "imagegen/image_run_commands.h"
#include "imagegen/jobs/video_job.h"
#include "network/latency.h"
#include "tools/tools_commands.h"

namespace quillark {

class CommandRegistry;

// The start-up steps before the window (settings, the process-wide values they seed, AppState). run()
// and the test host both begin with it, so commands see the same state in both.
std::unique_ptr<AppState> start_app_state();

// The outside addresses the commands talk to: the build's own, unless a test host puts local servers
// in their place.
struct OutsideAddresses {
  HubOrigins hub = build_hub_origins();
  ReleaseOrigins engine = build_release_origins();
  std::string github_api = std::string(kGithubApiOrigin);
  // The key program updates must be signed with (hex).
  std::string update_key = std::string(kUpdatePublicKey);
};

// What the start-up network task needs: the connectivity targets, the catalog service and the data
// folder of this process.
StartupNetworkOptions startup_network_options(const OutsideAddresses& outside = {});

// What a test host tunes besides the addresses, so its flows run in seconds and never resolve an
// outside name: the model downloads' timings and the route driver's pause between passes, the name
// resolver of the latency test, the waits of the computer actions and those of the image engine's
// launch, the loopback ports the web page fetch admits. The defaults are the program's own.
struct CommandTuning {
  DownloadTimings download;
  std::chrono::milliseconds route_pause_step{1000};
  Resolver resolve = system_resolve;
  ComputerTimings computer;
  WebOptions web;
  ImageRunCommandOptions image_run;
  VideoJobOptions video_job;
};

// Attaches the command handlers of every subsystem (each area's attach_<area>_commands).
void attach_commands(CommandRegistry& registry, const OutsideAddresses& outside = {}, const CommandTuning& tuning = {});

// The web view's data folder: `webview` inside the data folder (portable or installed alike).
std::filesystem::path webview_data_dir();

// The exit steps, on the main thread after the window's loop has ended: stops what the program started
// outside itself, then kills every child process still alive. Blocks until the engines have ended.
void run_exit_steps(AppState& state);

// The program: start-up, the window's event loop, the exit steps; ends the process (exit code 0, or
// 101 when the window cannot be built). Defined in app_run.cpp, outside the core.
int run(int argc, char** argv);

}  // namespace quillark
