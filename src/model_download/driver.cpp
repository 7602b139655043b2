/*
 * Tries the routes in order until one call of download_file delivers the whole list, and repeats
 * the round after a pause when all of them failed. Each failure is sorted by kind: a cancel ends
 * the job, a route failure moves on to the next route, and a refusal or local failure ends it
 * unless the route is a mirror.
 */
#include "model_download/driver.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "download/progress.h"
#include "hf/route_probe.h"
#include "model_download/routes.h"
#include "network/lines.h"
#include "util/runtime.h"

namespace quillark {

namespace {

// Four passes have three pauses between them; with the default step of 1000 ms each pause lasts 10
// s.
constexpr int kPasses = 4;
constexpr int kPauseSteps = 10;

// Every file's first byte on ModelScope, all asked at once; usable only when every answer is.
bool modelscope_serves(const std::vector<HubFile>& files, const RouteDriverOptions& options) {
  HttpClientOptions client_options;
  client_options.connect_timeout = options.probe_connect;
  client_options.total_timeout = options.probe_total;
  const auto client = std::make_shared<const HttpClient>(client_options);
  // One char per file, not vector<bool>, whose packed bits would make the parallel writes below a
  // data race.
  std::vector<char> usable(files.size(), 0);
  std::vector<std::function<void()>> probes;
  for (std::size_t i = 0; i < files.size(); ++i) {
    probes.emplace_back([&, i] {
      const RouteProbe probe =
          make_route_probe(client, options.origins, {files[i].repository, files[i].file, files[i].size});
      usable[i] = probe_route(probe) ? 1 : 0;
    });
  }
  // The probes hold references to locals of this function, so run_all must not return before they
  // have finished.
  run_all(std::move(probes));
  return std::all_of(usable.begin(), usable.end(), [](char ok) { return ok != 0; });
}

// The pause before another pass; false when the download was cancelled during it.
bool pause_between_passes(const CancelFlag& cancel, std::chrono::milliseconds step) {
  const auto end = std::chrono::steady_clock::now() + kPauseSteps * step;
  // Without a flag nothing can cancel, so the thread sleeps the whole pause out.
  if (!cancel) {
    std::this_thread::sleep_until(end);
    return true;
  }
  return !cancel->wait_until(end);
}

// Only the URLs depend on the route. The destinations stay the same, which lets the next route
// continue the partial data.
std::vector<DownloadItem> items_for(const DownloadRoute& route, const std::vector<HubFile>& files) {
  std::vector<DownloadItem> items;
  for (const HubFile& file : files) {
    items.push_back({route.url_builder(file.repository, file.file), file.destination, file.size, file.sha256, false});
  }
  return items;
}

}  // namespace

Result<void> download_with_routes(const std::string& id, const std::vector<HubFile>& files,
                                  const ProgressSink& progress, const Settings& settings, const NetStatus& status,
                                  const CancelFlag& cancel, const RouteDriverOptions& options) {
  if (files.empty()) return {};

  // Only the first file's folder is created and measured, so the files are expected to share one,
  // as those from place_files do.
  const std::filesystem::path folder = files.front().destination.parent_path();
  std::error_code ignored;
  // The folder must exist before the disk check: statvfs fails on a missing one, and the empty
  // volume list would let any size pass.
  std::filesystem::create_directories(folder, ignored);  // the transfer reports a failure itself
  if (auto room = check_disk_space(space_needed(files), folder, options.volumes(folder)); !room) return room;

  // The probe callback runs only if build_routes asks for it, so a job that does not consider
  // ModelScope sends no probes.
  std::vector<DownloadRoute> routes = build_routes(settings, status, download_lines(settings), options.origins,
                                                   [&] { return modelscope_serves(files, options); });

  std::vector<std::string> errors;
  for (int pass = 1; pass <= kPasses; ++pass) {
    if (pass > 1) {
      if (!pause_between_passes(cancel, options.pause_step)) return Err(kCancelledText);
      // Keeps the final message to the last pass, rather than naming each route up to four times.
      errors.clear();
    }
    for (DownloadRoute& route : routes) {
      set_route_limits(route);
      const DownloadResult result =
          download_file(progress, id, items_for(route, files), route, cancel, options.timings);
      if (result) return {};
      const DownloadError& e = result.error();
      switch (e.kind) {
        case DownloadError::Kind::Cancelled:
          return Err(kCancelledText);
        case DownloadError::Kind::Route:
          errors.push_back(fmt::format("{}：{}", route.label, e.message));
          break;
        case DownloadError::Kind::Refused:
        case DownloadError::Kind::Fatal:
          // A mirror's refusal says nothing certain about the other routes, so it is noted like a
          // route failure.
          if (!is_mirror_route(route.label)) return Err(e.message);
          errors.push_back(fmt::format("{}：{}", route.label, e.message));
          break;
      }
    }
  }
  return Err(fmt::format("所有线路都下载失败：{}。已下载的部分会保留，稍后再点下载会接着下", fmt::join(errors, "；")));
}

}  // namespace quillark
