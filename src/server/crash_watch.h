// The crash watcher of a ready model server, the crash diagnosis and the last-crash record.
//
// After a launch has reached readiness, `watch_server_exit` runs on a detached thread of its own and
// checks its spawn generation every `poll`: when the slot is emptied or refilled by somebody else (stop,
// a new start, exit) it ends silently; when the engine ended by itself it diagnoses the exit from the
// exit code and the last 15 log lines, keeps the result as the last-crash record and sends
// "server-crashed" followed by "server-status". The native side never restarts a crashed server.
//
// Locks: the slot, then the ring, then the last-crash record, each briefly. `last_crash` takes only the
// last-crash lock. The record is the process-wide `last_crash_record()`.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/server_process.h"
#include "util/guarded.h"
#include "util/json.h"

namespace quillark {

class CommandHost;

struct CrashInfo {
  std::string message;
  bool gpu_error = false;
  std::string model_path;

  bool operator==(const CrashInfo&) const = default;
};

struct CrashRecord {
  std::uint64_t generation = 0;  // the spawn that crashed
  CrashInfo info;
};

Guarded<std::optional<CrashRecord>>& last_crash_record();

// {message, gpu_error, model_path}.
Json crash_info_json(const CrashInfo& info);

// The explanation rows over the lower-cased tail and the exit code; the message is the explanation,
// two line breaks, "退出码 " and the code text, a line break and the tail.
CrashInfo explain_crash(const std::vector<std::string>& tail_lines, std::uint32_t exit_code, std::string model_path,
                        int signal = 0);

// Called with the slot's record (under the slot lock): true when the held process has ended, and the
// slot is then empty. A ready server's exit fills the last-crash record (the tail read from `ring`
// when one is given); an exit before readiness records nothing.
bool diagnose_server_exit(std::optional<ModelServerProcess>& held, EngineLog* ring,
                          Guarded<std::optional<CrashRecord>>& record = last_crash_record());

struct CrashWatchOptions {
  std::chrono::milliseconds poll{800};
};

// The watcher's loop for the server of `generation` (see above). Returns when it ends.
void watch_server_exit(CommandHost& host, std::shared_ptr<ServerSlot> slot, std::shared_ptr<EngineLog> ring,
                       std::uint64_t generation, const CrashWatchOptions& options = {});

// Takes the last-crash record out: its JSON, or null.
Json take_last_crash(Guarded<std::optional<CrashRecord>>& record = last_crash_record());

}  // namespace quillark
