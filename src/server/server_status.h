// What the page asks about the model server: its status (also sent as "server-status"), its log and
// how far a model load has come.
//
// `server_status_snapshot` holds the slot lock while it copies (an engine that died before it became
// ready is cleared there, without a crash record). `load_progress` holds the slot lock while it reads the
// engine's I/O counters and copies the newest 60 log lines (slot, then ring). None of them waits for
// anything but these locks: they run on the main thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "server/server_process.h"
#include "util/json.h"

namespace quillark {

class CommandHost;

struct ServerStatus {
  bool running = false;
  bool ready = false;
  std::uint16_t port = 0;
  std::string model_path;
  std::string model_name;
  std::string command;
  std::string api_key;  // empty unless the server listens beyond loopback

  bool operator==(const ServerStatus&) const = default;
};

// {running, ready, port, model_path, model_name, command, api_key}.
Json server_status_json(const ServerStatus& status);

ServerStatus server_status_snapshot(ServerSlot& slot);
void emit_server_status(CommandHost& host, const ServerStatus& status);

struct LoadProgress {
  bool running = false;
  bool ready = false;
  std::string stage;
  std::uint64_t read_bytes = 0;
  std::uint64_t total_bytes = 0;
  double fraction = 0.0;
  double speed_bps = 0.0;
  std::uint64_t elapsed_s = 0;
  std::string last_log;
};

// {running, ready, stage, read_bytes, total_bytes, fraction, speed_bps, elapsed_s, last_log}.
Json load_progress_json(const LoadProgress& progress);

// The loading stage named by the newest matching line (lines newest first); "启动推理引擎" when none.
std::string loading_stage(const std::vector<std::string>& newest_first);

// 1.0 when ready; min(read / total, 0.99) for a streaming load with a known size; else -1.0.
double load_fraction(bool ready, bool stream_load, std::uint64_t read_bytes, std::uint64_t total_bytes);

// The first `count` characters (not bytes) of a UTF-8 text.
std::string first_characters(const std::string& text, std::size_t count);

struct LoadProgressOptions {
  std::filesystem::path proc_root = "/";
  std::chrono::milliseconds min_sample_gap{200};
};

LoadProgress load_progress(ServerSlot& slot, EngineLog& ring, const LoadProgressOptions& options = {});

// Every line of the ring, oldest first.
std::vector<std::string> server_logs(EngineLog& ring);

}  // namespace quillark
