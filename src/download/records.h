// Download job records: what the parts of a download hand to one another.
//
// `HubFile` is one file of a hub job (read by the route driver), `DownloadItem` one file of an attempt
// over one route (read by the transfers), `DownloadRoute` one route, and `DownloadError` the failure of
// a file over a route, which the transfers return and the route driver weighs. Plain values: no locks,
// no I/O. `DownloadTimings` holds every duration the transfers wait for, so tests can shrink them.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace quillark {

// One file of a hub job.
struct HubFile {
  std::string repository;  // owner and name joined by "/"
  std::string file;        // path inside the repository, as the hub lists it
  std::uint64_t size = 0;  // expected size in bytes; 0 = unknown
  std::filesystem::path destination;
  std::optional<std::string> sha256;  // lower-case hex the hub lists for a large file
};

// One file of one attempt over one route.
struct DownloadItem {
  std::string url;             // the file's full URL on the route being tried
  std::filesystem::path path;  // the destination file
  std::uint64_t size = 0;      // expected size in bytes; 0 = unknown
  // Lower-case hex SHA-256 the finished file must have; checked before it takes the destination's
  // place. Engines and program updates set it, hub files where the hub lists one.
  std::optional<std::string> sha256;
  // Whether a destination already present is checked against `sha256` too (engines and updates); hub
  // files, which can be many GB, are checked once, when their download finishes.
  bool digest_of_present = true;
};

// A host name resolved to a fixed address (port 443) by the route's HTTP client.
struct RoutePin {
  std::string host;
  std::string address;  // IPv4 or IPv6 text
};

struct DownloadRoute {
  std::string label;                                         // shown in progress records and errors
  std::optional<double> min_speed;                           // bytes per second
  std::vector<std::pair<std::string, std::string>> headers;  // sent with every request, in order
  std::function<std::string(const std::string& repository, const std::string& file)> url_builder;
  std::optional<RoutePin> pin;
  std::uint64_t workers = 1;           // 2 or more allows the segmented download
  std::uint64_t response_timeout = 0;  // seconds to wait for a response head; below 3 counts as 3
};

// The failure of one file over one route.
struct DownloadError {
  enum class Kind { Route, Refused, Cancelled, Fatal };
  Kind kind = Kind::Route;
  std::string message;  // empty for Cancelled

  static DownloadError route(std::string m) { return {Kind::Route, std::move(m)}; }
  static DownloadError refused(std::string m) { return {Kind::Refused, std::move(m)}; }
  static DownloadError cancelled() { return {Kind::Cancelled, {}}; }
  static DownloadError fatal(std::string m) { return {Kind::Fatal, std::move(m)}; }
  friend bool operator==(const DownloadError&, const DownloadError&) = default;
};

// Every wait of the single stream, the segmented run and its workers. The defaults are the product's;
// tests shrink them.
struct DownloadTimings {
  std::chrono::milliseconds progress_interval{300};  // between "downloading" records / monitor ticks
  std::chrono::milliseconds sample_interval{1000};   // speed recomputed at most this often
  std::chrono::milliseconds save_interval{2000};     // segment state saved at most this often
  std::chrono::milliseconds slow_grace{20000};       // nothing judged slow before this
  std::chrono::milliseconds body_stall{30000};       // longest wait for the next body piece
  std::chrono::milliseconds min_response_timeout{3000};
  std::chrono::milliseconds response_timeout_unit{1000};  // one "second" of the route's time-out
  std::chrono::milliseconds connect_timeout{15000};
  std::chrono::milliseconds retry_wait{2000};   // worker: before a new attempt
  std::chrono::milliseconds busy_wait{3000};    // worker alone on a 429
  std::uint64_t flush_bytes = 4 * 1024 * 1024;  // worker records progress this often
};

}  // namespace quillark
