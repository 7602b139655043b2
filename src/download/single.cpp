// download_file: a list of files over one route, each as one resumable stream (or segmented when the
// route allows several workers and the file is large).
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>

#include <fmt/format.h>

#include "download/files.h"
#include "download/part_meta.h"
#include "download/reply_checks.h"
#include "download/seg_state.h"
#include "download/transfer.h"
#include "gguf/gguf.h"
#include "util/fd.h"
#include "util/text.h"

namespace quillark {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// A 206 that does not carry the bytes asked for (no Content-Range, another start, a multi-range body)
// is never written at the part's end; the part stays for another route.
constexpr const char* kBadRange = "服务器返回的数据范围不对，换线路接着下";

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

DownloadResult fail(DownloadError e) { return tl::unexpected(std::move(e)); }

std::optional<std::uint64_t> parse_length(const std::optional<std::string>& v) {
  if (!v || v->empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : *v) {
    if (c < '0' || c > '9') return std::nullopt;
    if (n > (UINT64_MAX - 9) / 10) return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

// One call of download_file: its counters and its way to report.
class SingleCall {
 public:
  SingleCall(const ProgressSink& progress, const std::string& id, const std::vector<DownloadItem>& items,
             const DownloadRoute& route, const CancelFlag& cancel, const DownloadTimings& timings)
      : progress_(progress),
        ctx_{id, route.label, items.size()},
        items_(items),
        route_(route),
        cancel_(cancel),
        t_(timings),
        client_(route_client(timings)) {
    for (const auto& item : items) total_ += item.size;
    start_ = last_sample_ = last_progress_ = Clock::now();
  }

  DownloadResult run() {
    for (std::size_t i = 0; i < items_.size(); ++i) {
      if (auto r = item(items_[i], i); !r) return r;
    }
    const std::uint64_t both = std::max(done_, total_);
    send("done", both, both, 0, items_.size(), kDoneMessage);
    return {};
  }

 private:
  void send(const char* status, std::uint64_t done, std::uint64_t total, double speed, std::uint64_t index,
            std::string message) {
    if (progress_) progress_(make_download_progress(ctx_, status, done, total, speed, index, std::move(message)));
  }
  bool cancelled() const { return cancel_ && cancel_->cancelled(); }

  // A destination already present: kept when it has the size and passes the checks its name and item
  // ask for; otherwise removed (model files and digests) or left for the final rename to replace.
  bool destination_complete(const DownloadItem& item) {
    auto len = file_length(item.path);
    if (!len) return false;
    if (is_model_file_name(item.path) && explain_non_gguf(item.path)) {
      remove_quietly(item.path);
      return false;
    }
    if (item.size != 0 && item.size != *len) return false;
    if (item.sha256) {
      if (!sha256_matches(item.path, *item.sha256)) {
        remove_quietly(item.path);
        return false;
      }
    }
    done_ += item.size != 0 ? item.size : *len;
    return true;
  }

  // Bytes a segmented run left: the part is cut back to what the state proves contiguous, and a state
  // that cannot be trusted proves nothing, so the part is then emptied.
  static void take_up_segment_state(const fs::path& part) {
    const fs::path state_path = state_path_of(part);
    if (!file_length(state_path)) return;
    const auto text = read_whole_file(state_path);
    std::optional<SegState> state;
    if (text && is_valid_utf8(*text)) state = read_seg_state(*text);
    std::uint64_t keep = 0;
    if (state && seg_state_consistent(*state)) {
      const std::uint64_t len = file_length(part).value_or(0);
      keep = std::min(len, contiguous_prefix(clamp_seg_state(*state, len)));
    }
    if (file_length(part)) (void)truncate_file(part, keep);
    remove_quietly(state_path);
  }

  DownloadResult complete(const DownloadItem& item, const fs::path& part, std::uint64_t item_size) {
    if (item_size != 0) {
      const std::uint64_t n = file_length(part).value_or(0);
      if (n < item_size) return fail(DownloadError::route(fmt::format("文件不完整（{}/{}），将继续下载", n, item_size)));
      if (n > item_size) {
        remove_quietly(part);
        return fail(DownloadError::route(fmt::format("文件大小不对（{}/{}），将重新下载", n, item_size)));
      }
    }
    if (auto checked = finalise_download(part, item.path, item.sha256); !checked) return checked;
    return move_into_place(part, item.path);
  }

  DownloadResult item(const DownloadItem& item, std::size_t index);
  DownloadResult stream(const DownloadItem& item, std::size_t index, const fs::path& part, std::uint64_t part_len,
                        std::uint64_t expected, std::uint32_t mismatch);

  const ProgressSink& progress_;
  DownloadContext ctx_;
  const std::vector<DownloadItem>& items_;
  const DownloadRoute& route_;
  const CancelFlag& cancel_;
  const DownloadTimings& t_;
  HttpClient client_;
  std::uint64_t done_ = 0;
  std::uint64_t total_ = 0;
  double speed_ = 0;
  std::uint64_t sample_bytes_ = 0;
  Clock::time_point start_, last_sample_, last_progress_;
};

DownloadResult SingleCall::item(const DownloadItem& item, std::size_t index) {
  if (item.path.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(item.path.parent_path(), ec);
    if (ec) return fail(DownloadError::fatal("创建目录失败：" + os_error_text(ec.value())));
  }
  if (destination_complete(item)) return {};

  const fs::path part = part_path_of(item.path);
  if (route_.workers >= 2 && item.size >= kSegmentedThreshold) {
    const SegmentOutcome out = download_segmented(part, ctx_.id, progress_, client_, item, route_, cancel_,
                                                  {done_, total_, index, items_.size()}, t_);
    if (out.kind == SegmentOutcome::Kind::Finished) {
      done_ += item.size;
      return {};
    }
    if (out.kind == SegmentOutcome::Kind::Failed) return fail(out.error);
  }

  take_up_segment_state(part);
  std::uint64_t part_len = file_length(part).value_or(0);
  const auto meta = read_part_meta(part);
  std::uint64_t expected = item.size;
  std::uint32_t mismatch = 0;
  if (meta && part_len > 0) {
    expected = meta->size;
    mismatch = meta->mismatch;
  }
  if (expected != 0) {
    if (part_len > expected) {
      part_len = 0;
    } else if (part_len == expected && (item.size == 0 || expected == item.size)) {
      // Complete from an earlier call that ended between its last byte and the rename: it still
      // has to pass the checks its name and digest ask for.
      if (auto checked = finalise_download(part, item.path, item.sha256); !checked) return checked;
      if (auto moved = rename_replacing(part, item.path); !moved) return fail(DownloadError::fatal(moved.error()));
      remove_quietly(meta_path_of(part));
      done_ += part_len;
      return {};
    }
  }
  return stream(item, index, part, part_len, expected, mismatch);
}

DownloadResult SingleCall::stream(const DownloadItem& item, std::size_t index, const fs::path& part,
                                  std::uint64_t part_len, std::uint64_t expected, std::uint32_t mismatch) {
  std::uint64_t item_size = item.size;
  bool restarted = false;
  for (;;) {
    // What the head decided, filled in by on_head and read once the call has returned.
    std::optional<DownloadError> verdict;
    bool retry = false;
    bool complete_part = false;
    bool collecting = false;
    bool got_head = false;
    std::string refusal_body;
    int fd = -1;
    std::uint64_t stream_bytes = 0;
    Clock::time_point stream_start;

    const HttpRequest request =
        route_request(route_, item.url, part_len > 0 ? byte_range(part_len) : std::string(), cancel_, t_);

    // Starts again from nothing: the part and its metadata go, the next request asks for the whole file.
    auto restart = [&] {
      remove_quietly(part);
      remove_quietly(meta_path_of(part));
      part_len = 0;
      restarted = true;
      retry = true;
      return false;
    };

    HttpBodySink sink;
    sink.on_head = [&](const HttpResponse& head) -> bool {
      got_head = true;
      const long status = head.status;
      if (status == 401 || status == 403) {
        collecting = true;
        return true;
      }
      if (status == 429 || status >= 500) {
        verdict = DownloadError::route(fmt::format("服务器繁忙（HTTP {}）", status));
        return false;
      }
      if (status == 416 && part_len > 0) {
        // "bytes */N": the server says where the file ends. A part of exactly that length is complete;
        // anything else is started again once.
        const auto total = content_range_total(head.header("content-range"));
        if (total && *total == part_len && (item.size == 0 || item.size == part_len)) {
          done_ += part_len;
          complete_part = true;
          return false;
        }
        if (!restarted) return restart();
      }
      if (status < 200 || status > 299) {
        verdict = DownloadError::fatal(fmt::format("下载失败：HTTP {}", status));
        return false;
      }
      const auto content_type = head.header("content-type");
      if (is_html_reply(content_type)) {
        verdict = DownloadError::route(kFirewallPage);
        return false;
      }
      const auto content_range = head.header("content-range");
      if (status == 206 && (is_multipart_reply(content_type) || content_range_start(content_range) != part_len)) {
        verdict = DownloadError::route(kBadRange);
        return false;
      }
      const auto body_length = parse_length(head.header("content-length"));
      const std::optional<std::uint64_t> reported = status == 206 ? content_range_total(content_range) : body_length;
      if (status == 206 && !restarted && expected != 0 && reported && *reported != 0 && *reported != expected) {
        if (*reported == item.size || mismatch >= 3) return restart();
        ++mismatch;
        write_part_meta(part, {expected, mismatch});
        verdict = DownloadError::route(
            fmt::format("这条线路上的文件和已下载的部分版本不一致（{}/{}），换线路接着下", *reported, expected));
        return false;
      }
      if (reported && *reported != 0 && item.size != 0) {
        total_ = total_ + *reported - item.size;
        item_size = *reported;
      }
      if (status == 206) {
        if (mismatch != 0) {
          mismatch = 0;
          write_part_meta(part, {expected, 0});
        }
      } else {
        part_len = 0;
        if (item_size != 0) write_part_meta(part, {item_size, 0});
      }
      if (item.size == 0 && body_length) total_ += *body_length + part_len;
      done_ += part_len;
      // Appended only after bytes kept on disk: a 206 from the start (a server that answers a plain
      // request with a range) rewrites a part that was set aside as too long.
      const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (status == 206 && part_len > 0 ? O_APPEND : O_TRUNC);
      fd = ::open(part.c_str(), flags, 0644);
      if (fd < 0) {
        verdict = DownloadError::fatal("写入文件失败：" + os_error_text(errno));
        return false;
      }
      stream_start = Clock::now();
      return true;
    };
    sink.on_body = [&](std::string_view piece) -> bool {
      if (collecting) {
        refusal_body.append(piece.substr(0, kMaxRefusalBody - std::min(kMaxRefusalBody, refusal_body.size())));
        return true;
      }
      if (cancelled()) return false;
      if (const int error = write_all(fd, piece); error != 0) {
        verdict = DownloadError::fatal(fmt::format("写入失败：{}（硬盘空间够吗？）", os_error_text(error)));
        return false;
      }
      done_ += piece.size();
      stream_bytes += piece.size();
      sample_bytes_ += piece.size();
      const auto now = Clock::now();
      if (now - last_sample_ >= t_.sample_interval) {
        speed_ = static_cast<double>(sample_bytes_) / seconds(now - last_sample_);
        sample_bytes_ = 0;
        last_sample_ = now;
      }
      // The average covers this stream only, so a long earlier file cannot make a fast route look slow.
      const auto elapsed = now - stream_start;
      if (route_.min_speed && elapsed > t_.slow_grace &&
          *route_.min_speed > static_cast<double>(stream_bytes) / seconds(elapsed)) {
        verdict = DownloadError::route("下载速度过慢");
        return false;
      }
      if (now - last_progress_ >= t_.progress_interval) {
        send("downloading", done_, total_, speed_, index, "");
        last_progress_ = now;
      }
      return true;
    };

    const HttpResult<HttpResponse> result = client_.stream(request, sink);
    if (fd >= 0) ::close(fd);

    if (verdict) return fail(std::move(*verdict));
    if (retry) continue;
    if (complete_part) return complete(item, part, item.size);
    if (!result) {
      const HttpError& e = result.error();
      if (e.kind == HttpErrorKind::Cancelled || cancelled()) {
        send("cancelled", done_, total_, 0, index, kPausedMessage);
        return fail(DownloadError::cancelled());
      }
      if (!got_head) {
        if (e.kind == HttpErrorKind::HeadTimeout || e.kind == HttpErrorKind::ConnectTimeout) {
          return fail(DownloadError::route("连接超时"));
        }
        return fail(DownloadError::route("连接失败：" + e.text));
      }
      if (e.kind == HttpErrorKind::Stalled) return fail(DownloadError::route("下载卡住超过 30 秒"));
      return fail(DownloadError::route("网络中断：" + e.text));
    }
    if (collecting) return fail(DownloadError::refused(classify_http_error(item.url, refusal_body)));
    return complete(item, part, item_size);
  }
}

}  // namespace

HttpClient route_client(const DownloadTimings& timings) {
  HttpClientOptions options;
  options.connect_timeout = timings.connect_timeout;
  options.version = HttpVersion::Http11;
  options.receive_buffer = 256 * 1024;  // fewer, larger writes to the part file
  options.poll_interval = std::min<std::chrono::milliseconds>(options.poll_interval, timings.progress_interval);
  return HttpClient(options);
}

HttpRequest route_request(const DownloadRoute& route, const std::string& url, const std::string& range,
                          const CancelFlag& cancel, const DownloadTimings& timings) {
  HttpRequest request;
  request.url = url;
  request.headers = route.headers;
  if (!range.empty()) request.headers.emplace_back("Range", range);
  const auto units = static_cast<std::int64_t>(std::min<std::uint64_t>(route.response_timeout, 86'400));
  request.head_timeout = std::max(timings.min_response_timeout, timings.response_timeout_unit * units);
  request.low_speed = {1, timings.body_stall};
  if (route.pin) request.pinned_address = route.pin->address;
  request.cancel = cancel;
  return request;
}

DownloadResult download_file(const ProgressSink& progress, const std::string& id,
                             const std::vector<DownloadItem>& items, const DownloadRoute& route,
                             const CancelFlag& cancel, const DownloadTimings& timings) {
  try {
    return SingleCall(progress, id, items, route, cancel, timings).run();
  } catch (const std::exception& e) {
    return fail(DownloadError::fatal(e.what()));
  }
}

}  // namespace quillark
