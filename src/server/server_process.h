// The model server process: the one running `llama-server` record (`ModelServerProcess`) in AppState's
// server slot, its output in the server's log, and the two operations that fill and empty the slot.
//
// `spawn_model_server` starts the engine for one launch attempt: it stops whatever the slot holds,
// empties the log, filters the launcher's options against the engine's help, builds the argument list,
// command text and environment, and starts the engine through the engine-run helper with both output
// streams read line by line into the log ("server-log" per line). Starting and storing the record
// happen inside one section under the slot lock, so a stop can never miss a started engine, and a
// launch that a newer `start_model` has superseded starts nothing ("已取消").
//
// Generations: every spawn gets a new number, kept in the record and followed by the log from then on.
// Output readers append only while the log follows their own generation, so the lines an old engine
// still drains never mix into the next attempt's log; the readiness wait and the crash watcher follow
// their own generation. The slot, its counters and the store-or-end step are the shared `EngineSlot`
// (platform/engine_slot.h) and the log is the shared `EngineLog` (platform/engine_log.h, 400 lines),
// which the image engine uses too.
//
// `stop_model_server` takes the record out, kills the engine's process group and waits a bounded time
// (`stop_wait`); an engine that has not ended by then is handed to a background reaper, so a stop on
// the main thread never freezes it.
//
// Locks: the slot, then the log, then the last-crash record; never the other way. The line handlers
// take only the log's lock (destroying a `Child` waits for a running handler, so a handler must never
// wait for the slot). `tps_table` is the process-wide table of measured speeds, seeded at start-up from
// the settings' `tps_records`; it is reached only under its own lock, after the settings lock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/engine_log.h"
#include "platform/engine_slot.h"
#include "platform/process.h"
#include "server/tps_table.h"
#include "util/result.h"

namespace quillark {

class CommandHost;

// The running model server.
struct ModelServerProcess {
  Child child;
  std::uint64_t generation = 0;  // the spawn that started it
  std::string model_path;
  std::string model_name;
  std::string command;  // the command text `spawn_model_server` answered
  std::chrono::steady_clock::time_point started{};
  // The last load-progress sample: when, and the bytes read then.
  std::optional<std::pair<std::chrono::steady_clock::time_point, std::uint64_t>> last_sample;
  std::uint64_t total_bytes = 0;  // model (all parts) and projector
  std::uint16_t port = 0;
  bool ready = false;
  bool stream_load = false;  // the engine streams the file, so bytes read measure the load
  std::string api_key;       // empty unless the server listens beyond loopback
};

// The server slot: the record behind its lock, with the launch and spawn counters (`EngineSlot`).
using ServerSlot = EngineSlot<ModelServerProcess>;

inline constexpr std::string_view kLaunchCancelledText = "已取消";

// --- Pure rules ------------------------------------------------------------------------------------

// The switches of a compatibility level, each set to "1": levels 1, 3 and 5 each add two.
std::vector<std::pair<std::string, std::string>> level_environment(std::uint8_t level);

// One raw output piece as a log line: invalid UTF-8 replaced, trailing white space removed; none when
// nothing is left.
std::optional<std::string> server_output_line(std::string_view raw);

// --- The process -----------------------------------------------------------------------------------

struct ServerProcessOptions {
  // How long `--help` may run before it is stopped (its text is then empty).
  std::chrono::milliseconds help_timeout{10'000};
  // How long a stop waits for the killed engine before a background reaper takes it over.
  std::chrono::milliseconds stop_wait{3'000};
};

// One launch attempt.
struct SpawnRequest {
  std::string server_path;
  std::string model_path;
  std::string model_name;
  std::optional<std::string> projector;
  std::vector<std::string> launcher_args;
  std::vector<std::string> custom_args;
  std::uint16_t port = 0;
  bool lan_access = false;
  std::uint64_t total_bytes = 0;
  std::uint8_t level = 0;
  std::string api_key;       // with `lan_access`: the key the server requires
  std::string api_key_file;  // and the file holding it
  // The launch this attempt belongs to (ServerSlot::launches); 0 starts regardless.
  std::uint64_t launch = 0;
};

struct SpawnedServer {
  std::string command;
  std::uint64_t generation = 0;
};

// Starts the engine (see the header comment). Errors: "启动 llama-server 失败：{reason}" and "已取消".
// Blocks while a previous server stops and while the engine's help is read on a cache miss.
Result<SpawnedServer> spawn_model_server(CommandHost& host, ServerSlot& slot, const std::shared_ptr<EngineLog>& log,
                                         const SpawnRequest& request, const ServerProcessOptions& options = {});

// Empties the slot and ends the engine it held (bounded wait, then a background reaper). Emits nothing.
void stop_model_server(ServerSlot& slot, const ServerProcessOptions& options = {});

}  // namespace quillark
