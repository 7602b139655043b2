// The route driver: downloads every file of one hub job over the first route that delivers them all.
//
// `download_with_routes` checks the disk, builds the routes once (routes.h), then hands the whole file
// list to `download_file` over one route after the other, up to four passes with a cancellable pause
// between them. Partial data is never deleted here, so every later attempt, over any route and in any
// later call, continues where the last one stopped. It sends no status event of its own (progress comes
// from the transfers; the caller reports a failure) and blocks its thread until it ends: run it in a
// task. It reads the cancel flag without a lock and holds no lock.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "download/records.h"
#include "download/transfer.h"
#include "hf/hub_urls.h"
#include "model_download/disk_space.h"
#include "network/net_status.h"
#include "settings/settings.h"
#include "util/result.h"

namespace quillark {

struct RouteDriverOptions {
  HubOrigins origins;
  // The volumes the disk check chooses from for a destination folder.
  std::function<std::vector<MountSpace>(const std::filesystem::path&)> volumes = destination_volume;
  std::chrono::milliseconds probe_connect{4000};  // the ModelScope probes
  std::chrono::milliseconds probe_total{8000};
  std::chrono::milliseconds pause_step{1000};  // ten of them between passes, the cancel flag read before each
  DownloadTimings timings;
};

// Success when some route delivered every file; else "已取消", the disk message, a refusal or local
// failure of a non-mirror route unchanged, or "所有线路都下载失败：{}。已下载的部分会保留，稍后再点下载会接着下"
// with the last pass's "{label}：{message}" texts joined by "；".
Result<void> download_with_routes(const std::string& id, const std::vector<HubFile>& files,
                                  const ProgressSink& progress, const Settings& settings, const NetStatus& status,
                                  const CancelFlag& cancel, const RouteDriverOptions& options);

}  // namespace quillark
