// Checks on HTTP replies shared by the single stream and the segment workers: what a reply's head
// means (`classify_reply`), the failures the transfers report, and the header readers behind them.
//
// Pure functions of header values and body text: they never block, throw or touch the disk, and give
// their negative answer on values they cannot read. A header value is passed as it arrived (nullopt when
// the reply has no such header).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "download/records.h"
#include "util/http.h"

namespace quillark {

// ---- What a reply means ----

enum class ReplyClass {
  Refused,      // 401 or 403: the body is read for the refusal text (`classify_http_error`)
  Busy,         // 429
  ServerError,  // 5xx
  RangeEnd,     // 416 to a range request: its "bytes */N" says where the file ends
  Failed,       // any other status that carries no file bytes (404, a redirect with no target ...)
  WebPage,      // a web page in place of the file (a firewall's or a login page)
  WholeFile,    // the file from its first byte, not the range asked for
  WrongRange,   // a 206 that does not carry the bytes asked for: never written
  Range,        // a 206 with exactly the bytes asked for
};

// Who reads the reply. The two apply the same rules in different orders, and each keeps its order
// because what the user sees depends on it:
//  - the single stream answers 401/403, 429 and 5xx before it looks at the content type (a 403 login
//    page is a refusal with the server's text, a 503 page a busy server), takes any other 2xx than 206
//    as the whole file, and judges a range's total itself (it counts disagreements across calls);
//  - a segment worker answers a 429 first (it may give way to the other workers), then looks at the
//    content type (a 403 page is a firewall's), takes only a 200 as the whole file (the run then falls
//    back to one stream), refuses a range whose total is not the run's size, and reads any other status,
//    416 included, as a failure to retry.
enum class ReplyReader { SingleStream, SegmentWorker };

struct ReplyHead {
  long status = 0;
  std::optional<std::string> content_type;
  std::optional<std::string> content_range;
};

// The head's status and the two headers the rules read.
ReplyHead reply_head(const HttpResponse& response);

// What was asked for: bytes from `first` on (0 with no Range header), of a file that a segment worker's
// range reply must say is `file_size` bytes long (nullopt: not checked; the single stream never checks).
struct AskedRange {
  std::uint64_t first = 0;
  std::optional<std::uint64_t> file_size;
};

ReplyClass classify_reply(ReplyReader reader, const ReplyHead& head, const AskedRange& asked);

// ---- The failures the transfers report ----

// How much of a 401/403 body is kept for `classify_http_error`.
inline constexpr std::size_t kMaxRefusalBody = 64 * 1024;

inline constexpr const char* kFirewallPage = "线路被服务器防火墙拦截（返回了安全检查网页）";
inline constexpr const char* kBadRange = "服务器返回的数据范围不对，换线路接着下";
inline constexpr const char* kConnectTimeout = "连接超时";
inline constexpr const char* kConnectFailed = "连接失败：";      // + libcurl's text
inline constexpr const char* kBodyBroken = "网络中断";           // a worker's, after its retries
inline constexpr const char* kBodyBrokenBecause = "网络中断：";  // + libcurl's text (single stream)
inline constexpr const char* kBodyStalled = "下载卡住超过 30 秒";
inline constexpr const char* kTooSlow = "下载速度过慢";
inline constexpr const char* kOpenPartFailed = "写入文件失败：";  // + the system's text
inline constexpr const char* kFileChanged = "服务器上的文件换了新版本，已删除下载了一半的旧版本，将重新下载";

// The failure a reply of class `c` and status `status` stands for: Busy and ServerError a route
// failure "服务器繁忙（HTTP n）", Failed and RangeEnd a fatal "下载失败：HTTP n", WebPage and WrongRange
// route failures with their texts; nothing for the classes that carry bytes or a body to read first.
std::optional<DownloadError> reply_failure(ReplyClass c, long status);

// A request that ended before any head: "连接超时" when a time-out struck first, else "连接失败：…".
DownloadError no_reply_failure(const HttpError& error);

// A failed write to the part file (`error` an errno value): fatal "写入失败：…（硬盘空间够吗？）".
DownloadError disk_write_failure(int error);

// ---- Header readers ----

// The refusal message for a 401 or 403 reply to `url` whose body is `body`.
std::string classify_http_error(std::string_view url, std::string_view body);

// True when the `content-type` value, printable ASCII and tabs only, starts with "text/html" in any case.
bool is_html_reply(std::optional<std::string_view> content_type);

// The total size named by a `content-range` value ("bytes 0-99/1234" gives 1234), or nothing.
std::optional<std::uint64_t> content_range_total(std::optional<std::string_view> content_range);

// The first byte of the range a `content-range` value names ("bytes 100-199/1234" gives 100), or
// nothing when the value names no range ("bytes */1234", missing, malformed). A 206 whose range does
// not start where the request asked is never written.
std::optional<std::uint64_t> content_range_start(std::optional<std::string_view> content_range);

// What a reply's file version is known by, for the "If-Range" of a later range request: its ETag when
// strong (a weak "W/" one cannot be used there), else its Last-Modified date; empty when it gives
// neither, or a value with bytes outside printable ASCII.
std::string reply_validator(std::optional<std::string_view> etag, std::optional<std::string_view> last_modified);

// True when the `content-type` value is a "multipart/" type (a multi-range body, never file bytes).
bool is_multipart_reply(std::optional<std::string_view> content_type);

}  // namespace quillark
