// Downloads one URL through the real transfer code (download_file) and prints one JSON line:
//   {"seconds":…,"bytes":…,"mib_per_s":…,"max_rss_kib":…,"ok":true|false,"error":"…"}
// Used by scripts/bench-download (comparison with curl and aria2c) and by the kill -9 resume loop.
//
//   download_bench URL OUT SIZE WORKERS
// SIZE is the expected size in bytes (0 = unknown); WORKERS 1 gives one stream, 2 or more the segmented
// download for files of at least 64 MiB. A part left by an earlier, interrupted run is resumed.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "download/transfer.h"

int main(int argc, char** argv) {
  using namespace quillark;
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s URL OUT SIZE WORKERS\n", argv[0]);
    return 2;
  }
  DownloadRoute route;
  route.label = "bench";
  route.workers = std::strtoull(argv[4], nullptr, 10);
  route.response_timeout = 45;
  const DownloadItem item{argv[1], argv[2], std::strtoull(argv[3], nullptr, 10), std::nullopt};
  const CancelFlag cancel = make_cancel_flag();
  const auto started = std::chrono::steady_clock::now();
  const auto result = download_file(nullptr, "bench", {item}, route, cancel);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::string error;
  if (!result) {
    for (char c : result.error().message) error += (c == '"' || c == '\\') ? ' ' : c;
  }
  std::printf(R"({"seconds":%.3f,"bytes":%llu,"mib_per_s":%.1f,"max_rss_kib":%ld,"ok":%s,"error":"%s"})"
              "\n",
              seconds, static_cast<unsigned long long>(item.size), static_cast<double>(item.size) / 1048576.0 / seconds,
              usage.ru_maxrss, result ? "true" : "false", error.c_str());
  std::fflush(stdout);
  std::_Exit(result ? 0 : 1);
}
