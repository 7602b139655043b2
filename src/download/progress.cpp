/*
 * Builds the records a download reports, sends them to the host as JSON events, and keeps the
 * flags through which a cancel request reaches a running download. Both kinds of record, full and
 * status-only, leave through emit_download_progress. A flag has to be registered under an id
 * before a cancel for that id has anything to act on.
 */
#include "download/progress.h"

#include <atomic>
#include <memory>

namespace quillark {

Json download_progress_json(const DownloadProgress& p) {
  Json j = Json::object();
  j["id"] = p.id;
  j["status"] = p.status;
  j["done"] = p.done;
  j["total"] = p.total;
  j["speed"] = p.speed;  // a float value: nlohmann writes 0 as 0.0
  j["file_index"] = p.file_index;
  j["file_count"] = p.file_count;
  j["message"] = p.message;
  j["route"] = p.route;
  return j;
}

DownloadProgress make_download_progress(const DownloadContext& ctx, std::string status, std::uint64_t done,
                                        std::uint64_t total, double speed, std::uint64_t file_index,
                                        std::string message) {
  return DownloadProgress{ctx.id,         std::move(status),  done,     total, speed, file_index,
                          ctx.file_count, std::move(message), ctx.route};
}

DownloadProgress download_status_record(std::string id, std::string status, std::string message) {
  DownloadProgress p;
  p.id = std::move(id);
  p.status = std::move(status);
  p.message = std::move(message);
  return p;
}

CancelFlag register_download(DownloadFlags& flags, const std::string& id) {
  CancelFlag flag = make_cancel_flag();
  // The map and the caller share one flag. Registering the id again leaves the earlier caller with
  // a flag that cancel_download can no longer reach.
  flags.with([&](auto& map) { map.insert_or_assign(id, flag); });
  return flag;
}

void cancel_download(DownloadFlags& flags, const std::string& id) {
  // Copies the handle out under the lock, so the flag is raised after the registry is released.
  CancelFlag flag = flags.with([&](auto& map) -> CancelFlag {
    const auto it = map.find(id);
    return it == map.end() ? nullptr : it->second;
  });
  if (flag) flag->cancel();
}

void emit_download_progress(CommandHost& host, const DownloadProgress& p) {
  host.emit(kDownloadProgressEvent, download_progress_json(p));
}

void emit_download_status(CommandHost& host, const std::string& id, const std::string& status,
                          const std::string& message) {
  emit_download_progress(host, download_status_record(id, status, message));
}

ProgressSink progress_sink(CommandHost& host) {
  // The sink keeps a reference, so the host must outlive it.
  return [&host](DownloadProgress p) { emit_download_progress(host, p); };
}

}  // namespace quillark
