// The model launch controller behind `start_model`: the one place that turns a request to run one GGUF
// file into a running, answering `llama-server`.
//
// It reads the engine record, clears the GPU (image engine, previous server), measures the used video
// memory, inspects the model, plans its fit, applies the compatibility level, the performance settings
// and the user's extra arguments, decides on auto-fit and speculative decoding, then runs attempts:
// choose a port, spawn, wait for readiness. Three known failures start a further attempt without the
// failing feature (a stalled auto-fit, speculative decoding, a mismatched vision projector), and an
// engine that lost its port to another process once more on a port chosen again; at most five
// attempts run. Once ready it starts the crash watcher and answers the `StartReply`.
//
// A newer launch supersedes this one: it then answers "已取消" and starts nothing more. With LAN access
// the server requires an API key (`server_api_key`), passed as a file and answered as `api_key`.
//
// The launcher sits above the catalog, the hardware report and the engine record; it reaches AppState
// only through the slots `LaunchSlots` hands it. It blocks its thread for the whole launch (call it
// from a task of the runtime) and holds no lock across a step.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "catalog/catalog.h"
#include "engine/engine_record.h"
#include "hardware/hardware_info.h"
#include "platform/sysinfo.h"
#include "server/crash_watch.h"
#include "server/engine_options.h"
#include "server/readiness.h"
#include "server/server_process.h"
#include "settings/settings.h"
#include "settings/settings_dirs.h"
#include "settings/settings_store.h"
#include "util/json.h"
#include "util/result.h"

namespace quillark {

class CommandHost;

// The used video memory of nvidia-smi's first row, and the system memory totals.
struct MemorySample {
  std::optional<std::uint64_t> vram_used;
  std::uint64_t ram_total = 0;
  std::uint64_t ram_available = 0;
};

MemorySample sample_memory(const CommandRunner& run, const std::filesystem::path& root = "/");

// The durations, roots and outside programs of a launch; the process's own by default.
struct LaunchOptions {
  EngineRecordOptions engine = process_engine_record_options();
  DataDirs dirs = process_data_dirs();
  CommandRunner run;                                   // nvidia-smi; empty: the hidden command runner
  std::function<std::vector<CatalogModel>()> catalog;  // empty: the process's catalog
  std::function<void()> stop_image_engine;             // the image engine's stop
  // Each attempt's port from the settings' port; empty: `choose_server_port`.
  std::function<std::uint16_t(std::uint16_t)> choose_port;
  ServerProcessOptions process;
  ReadinessOptions readiness;
  CrashWatchOptions watch;
  std::chrono::milliseconds settle{800};  // pause after stopping a previous server
};

// What the launch reaches of the application state.
struct LaunchSlots {
  CommandHost& host;
  SettingsStore& settings;
  std::shared_ptr<ServerSlot> server;
  std::shared_ptr<EngineLog> server_log;
  // The hardware report (cached, probed when nothing is cached).
  std::function<Result<HardwareInfo>()> hardware;
};

struct StartReply {
  std::uint16_t port = 0;
  std::string command;
  bool vision = false;
  std::string vision_off;
  std::optional<std::string> model_repo;
  LaunchFacts facts;
  bool vram_full = false;
  bool auto_fit = false;
  std::uint8_t safe_level = 0;
  std::string spec;
  std::string api_key;
};

// {port, command, vision, vision_off, model_repo, gpu_layers, total_layers, ctx, vram_full, auto_fit,
//  safe_level, spec, api_key}.
Json start_reply_json(const StartReply& reply);

Result<StartReply> launch_model_server(const LaunchSlots& slots, const std::string& path,
                                       std::optional<std::uint32_t> ctx, std::optional<std::uint8_t> safe,
                                       const LaunchOptions& options = {});

// The key a LAN-facing server requires: read from "server-api-key" in the data folder, or generated
// there once (24 bytes of the system's random source, hex) with mode 0600. Answers the key and the file.
struct ApiKeyFile {
  std::string key;
  std::string path;
};
Result<ApiKeyFile> server_api_key(const DataDirs& dirs);

// A primary NVIDIA GPU whose used memory is within 200 MiB of its total.
bool vram_is_full(const HardwareInfo& hw, std::optional<std::uint64_t> used);

}  // namespace quillark
