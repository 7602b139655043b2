// Download progress records, the cancel-flag registry and the "download-progress" event.
//
// Every download has a text id and reports through one event, "download-progress", whose payload is a
// `DownloadProgress`. The registry of cancel flags (`DownloadFlags`, AppState's `download_flags`) is held
// for one lookup-and-store only, never across anything else. Flags are lock-free booleans: a cancel
// takes effect at the reader's next poll. The transfer code never sees the application: it is handed a
// `ProgressSink`, which the owner of the download builds around its event emitter.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include <atomic>
#include <memory>
#include <unordered_map>

#include "commands/dispatch.h"
#include "util/cancel.h"
#include "util/guarded.h"
#include "util/json.h"

namespace quillark {

inline constexpr const char* kDownloadProgressEvent = "download-progress";

// A download's cancel flag, and the registry of the flags by download id.
using DownloadFlags = Guarded<std::unordered_map<std::string, CancelFlag>>;
inline constexpr const char* kDoneMessage = "下载完成";
inline constexpr const char* kPausedMessage = "已暂停，下次点下载会接着下";
inline constexpr const char* kCancelledText = "已取消";

struct DownloadProgress {
  std::string id;
  std::string status;  // "downloading", "done", "cancelled", "error" or "reset"
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  double speed = 0;
  std::uint64_t file_index = 0;
  std::uint64_t file_count = 0;
  std::string message;
  std::string route;
  friend bool operator==(const DownloadProgress&, const DownloadProgress&) = default;
};

// The event payload: the nine keys in the order above, `speed` always a floating-point number.
Json download_progress_json(const DownloadProgress& p);

using ProgressSink = std::function<void(DownloadProgress)>;

// What every record of one attempt shares.
struct DownloadContext {
  std::string id;
  std::string route;
  std::uint64_t file_count = 0;
};

DownloadProgress make_download_progress(const DownloadContext& ctx, std::string status, std::uint64_t done,
                                        std::uint64_t total, double speed, std::uint64_t file_index,
                                        std::string message);

// A status-only record ("error" or "reset"): counters, speed and file position 0, route empty.
DownloadProgress download_status_record(std::string id, std::string status, std::string message);

// Registers a fresh (false) flag under `id`, replacing an earlier one, and returns it.
CancelFlag register_download(DownloadFlags& flags, const std::string& id);

// Sets the flag registered under `id`, if any. Never fails.
void cancel_download(DownloadFlags& flags, const std::string& id);

// Sends `p` as the "download-progress" event. Callable from any thread.
void emit_download_progress(CommandHost& host, const DownloadProgress& p);
// Sends a status-only record ("error" or "reset") for `id`.
void emit_download_status(CommandHost& host, const std::string& id, const std::string& status,
                          const std::string& message);
// The sink a download's owner hands to the transfers: every record becomes the event.
ProgressSink progress_sink(CommandHost& host);

// Attaches `cancel_download` (synchronous; answers null whether or not the id is registered).
void attach_download_commands(CommandRegistry& registry);

}  // namespace quillark
