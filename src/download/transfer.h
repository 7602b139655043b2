// The transfers: `download_file` (a list of files over one route, one stream each) and
// `download_segmented` (one large file over several HTTP/1.1 connections into its part file).
//
// Both block their thread until they end and are run by their owner as a task on the runtime. Both read
// the cancel flag without a lock (also from libcurl's progress callback, so a cancel takes effect well
// within a second, even while a request waits for its head or a stalled body) and keep every partial
// byte on disk for the next call, over this or another route. Progress goes to the given sink from the
// calling thread (single stream) or the run's monitor (segmented). Neither throws; neither holds a lock
// across I/O.
//
// Files beside a destination D: "D.part" (the bytes so far), "D.part.json" (segment state),
// "D.part.meta" (part metadata, with the validator of the part's version). Every range request of a part
// whose version is known from the same address carries "If-Range", so a file that changed on the server
// comes whole and the part starts over instead of taking bytes of two versions; a range reply naming
// another version than the part's starts the part over too.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "download/finalise.h"
#include "download/progress.h"
#include "download/records.h"
#include "util/http.h"

namespace quillark {

inline constexpr std::uint64_t kSegmentedThreshold = 67'108'864;  // 64 MiB
inline constexpr std::uint64_t kMaxWorkers = 16;

// Downloads `items` in order over `route`. Success when every file is at its destination; else the
// first failure (files after it are not touched).
DownloadResult download_file(const ProgressSink& progress, const std::string& id,
                             const std::vector<DownloadItem>& items, const DownloadRoute& route,
                             const CancelFlag& cancel, const DownloadTimings& timings = {});

struct SegmentOutcome {
  enum class Kind { Finished, NoRanges, Failed };
  Kind kind = Kind::Finished;
  DownloadError error;  // Failed only
};

// Where a segmented file stands within the calling download, for its progress records.
struct SegmentCounters {
  std::uint64_t done = 0;   // bytes of the list finished before this file
  std::uint64_t total = 0;  // bytes of the whole list
  std::uint64_t file_index = 0;
  std::uint64_t file_count = 0;
};

SegmentOutcome download_segmented(const std::filesystem::path& part, const std::string& id,
                                  const ProgressSink& progress, const HttpClient& client, const DownloadItem& item,
                                  const DownloadRoute& route, const CancelFlag& cancel, const SegmentCounters& counters,
                                  const DownloadTimings& timings = {});

// The route's HTTP client: user agent "Quillark/0.1", the connect time-out, HTTP/1.1 (so that every
// worker is its own connection).
HttpClient route_client(const DownloadTimings& timings);

// A GET of `url` with the route's headers in order, `range` (when not empty) with `if_range` (when not
// empty: the validator of the part's version, so a changed file comes whole) and the route's pin; the
// response head may take the route's time-out (at least the minimum), the body may pause at most the
// stall limit, and `cancel` ends the request.
HttpRequest route_request(const DownloadRoute& route, const std::string& url, const std::string& range,
                          const CancelFlag& cancel, const DownloadTimings& timings, const std::string& if_range = {});

}  // namespace quillark
