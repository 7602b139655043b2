// Image model download: fetches what one quantisation of a built-in image or video model lacks (main
// file, high-noise file, companion parts) over the download routes, under the download id
// "img:{id}:{quant}".
//
// The job list holds the main and high-noise files of the model's own folder (a file the linked ComfyUI
// folder holds is used from there and not listed) and the parts, in table order; a part that ComfyUI
// holds is not listed. Every destination is models/image/{id | common}/<one plain name>, checked after
// joining. For a model whose table sizes are estimates, each repository's listing is asked once and
// gives the exact sizes (and nothing else). The transfer is the route driver's
// (model_download/driver.h).
//
// Two downloads never write one destination at once: a second call for a running id is refused with
// "这个模型正在下载", and a file another download is fetching (a part two models share) is waited for,
// cancellably, and then counted present by the driver. Every call blocks its thread until it ends
// (run it in a task); locks are held only to claim or release ids and paths.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "download/progress.h"
#include "download/records.h"
#include "hf/hub_api.h"
#include "imagegen/models/image_models.h"
#include "model_download/driver.h"
#include "network/net_status.h"
#include "settings/settings.h"
#include "util/guarded.h"
#include "util/result.h"

namespace quillark {

struct ImageDownloadOptions {
  RouteDriverOptions driver;
  HubApiOptions api;  // the repositories' listings
  // How often a download waiting for another one's file looks again (the cancel flag wakes it at once).
  std::chrono::milliseconds claim_poll{250};
};

// The destinations downloads are writing now. Safe from any thread.
class FetchClaims {
 public:
  // Waits until no other download holds any of `paths`, then holds them all; false when `cancel` was
  // set first (nothing is held then).
  bool claim(const std::vector<std::filesystem::path>& paths, const CancelFlag& cancel, std::chrono::milliseconds poll);
  void release(const std::vector<std::filesystem::path>& paths);

 private:
  std::mutex mutex_;
  std::condition_variable freed_;
  std::set<std::filesystem::path> held_;
};

// What a download uses of the application.
struct ImageDownloadSlots {
  DownloadFlags& flags;
  Guarded<std::unordered_set<std::string>>& running;  // download ids running now
  const Guarded<NetStatus>& net_status;
  FetchClaims& claims;
  ProgressSink progress;  // "download-progress" records
};

// The files to hand to the driver, in transfer order (reads the disk: presence and the ComfyUI index).
std::vector<HubFile> image_download_jobs(const Settings& settings, const ImageModelDef& model,
                                         const ImageQuantDef& quant);

// GET of one hub API path (here "models/{repo}?blobs=true").
using HubListingGet = std::function<Result<HubReply>(const std::string& path)>;

// Replaces each job's size by its repository's listing (a listed 0 keeps the table's size) and takes the
// SHA-256 it lists for the file (checked once the download finishes), asking each repository once, in
// job order. Errors: the request's text, "获取 {} 的文件列表失败：HTTP {}",
// "解析文件列表失败：{}", "HuggingFace 上的 {} 里找不到 {}，可能作者改了文件名，请更新软件后再试".
Result<void> apply_listed_sizes(std::vector<HubFile>& jobs, const HubListingGet& get);

// The whole command: null on success, else the error text ("已取消" for a cancel, which the driver
// reported; a listing failure is reported as "reset", any other transfer failure as "error").
Result<void> download_image_model(const ImageDownloadSlots& slots, const Settings& settings, const std::string& id,
                                  const std::string& quant, const ImageDownloadOptions& options);

}  // namespace quillark
