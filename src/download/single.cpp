// download_file: a list of files over one route, each as one resumable stream (or segmented when the
// route allows several workers and the file is large).
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "download/files.h"
#include "download/pace.h"
#include "download/part_meta.h"
#include "download/reply_checks.h"
#include "download/seg_state.h"
#include "download/transfer.h"
#include "gguf/gguf.h"
#include "util/fd.h"
#include "util/text.h"

namespace quillark {
namespace fs = std::filesystem;
using Clock = PaceClock;

namespace {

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

// Where the stream of one item stands, across the requests it makes.
struct StreamState {
  std::uint64_t part_len = 0;   // bytes of the part kept; a range request asks from here
  std::uint64_t expected = 0;   // the size the part belongs to (0 = unknown)
  std::uint32_t mismatch = 0;   // routes that disagreed with `expected`, as the part's metadata counts
  std::uint64_t item_size = 0;  // the size the finished file must have (0 = unknown)
  bool restarted = false;       // started again from nothing once already
  std::string validator;        // the part's version, as the reply from `validator_url` named it
  std::string validator_url;

  // The "If-Range" for a range request to `url`: the part's version when that address named it.
  std::string if_range(const std::string& url) const { return validator_url == url ? validator : std::string(); }
  PartMeta meta(std::uint64_t size) const { return {size, mismatch, validator, validator_url}; }
};

// What the part on disk and its metadata say before the first request: where to resume, and whether
// the part is already the whole file (an earlier call ended between its last byte and the rename).
struct ResumePoint {
  StreamState state;
  bool part_complete = false;
};

ResumePoint resume_point(std::uint64_t item_size, std::uint64_t part_len, const std::optional<PartMeta>& meta) {
  ResumePoint r;
  r.state.part_len = part_len;
  r.state.expected = item_size;
  r.state.item_size = item_size;
  if (meta && part_len > 0) {
    r.state.expected = meta->size;
    r.state.mismatch = meta->mismatch;
    r.state.validator = meta->validator;
    r.state.validator_url = meta->url;
  }
  if (r.state.expected != 0) {
    if (part_len > r.state.expected) {
      r.state.part_len = 0;
    } else if (part_len == r.state.expected && (item_size == 0 || r.state.expected == item_size)) {
      r.part_complete = true;
    }
  }
  return r;
}

// The total a 206 reports against the size the part belongs to. A route that disagrees is counted in
// the part's metadata and the route fails; the part starts again when the route reports the item's
// own size or after three disagreements. Never judged again once the stream started from nothing.
enum class TotalVerdict { Accept, Restart, Disagree };

TotalVerdict judge_reported_total(const StreamState& s, bool range, std::optional<std::uint64_t> reported,
                                  std::uint64_t item_size) {
  if (!range || s.restarted || s.expected == 0 || !reported || *reported == 0 || *reported == s.expected) {
    return TotalVerdict::Accept;
  }
  if (*reported == item_size || s.mismatch >= 3) return TotalVerdict::Restart;
  return TotalVerdict::Disagree;
}

DownloadError disagreeing_total(std::uint64_t reported, std::uint64_t expected) {
  return DownloadError::route(
      fmt::format("这条线路上的文件和已下载的部分版本不一致（{}/{}），换线路接着下", reported, expected));
}

// A request that ended in an error after its head arrived.
DownloadError broken_body_failure(const HttpError& e) {
  if (e.kind == HttpErrorKind::Stalled) return DownloadError::route(kBodyStalled);
  return DownloadError::route(kBodyBrokenBecause + e.text);
}

// Bytes a segmented run left: the part is cut back to what the state proves contiguous, and a state
// that cannot be trusted proves nothing, so the part is then emptied.
void take_up_segment_state(const fs::path& part) {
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

Result<void> make_parent_folder(const fs::path& path) {
  if (!path.has_parent_path()) return {};
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return Err(os_error_text(ec.value()));
  return {};
}

// One request of a stream: what its head decided and what its body brought. Filled in by the sink's
// callbacks and read once the call has returned.
struct Attempt {
  std::optional<DownloadError> verdict;
  bool retry = false;          // the part was started again: make the next request
  bool complete_part = false;  // a 416 said the part already is the whole file
  bool collecting = false;     // a refusal whose body is read for its text
  bool got_head = false;
  std::string refusal_body;
  UniqueFd fd;
  std::uint64_t stream_bytes = 0;
  Clock::time_point stream_start;
};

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
        client_(route_client(timings)),
        last_progress_(Clock::now()),
        meter_(last_progress_) {
    for (const auto& item : items) total_ += item.size;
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

  DownloadResult item(const DownloadItem& item, std::size_t index);
  bool destination_complete(const DownloadItem& item);
  DownloadResult finish_found_part(const DownloadItem& item, const fs::path& part, std::uint64_t part_len);
  DownloadResult complete(const DownloadItem& item, const fs::path& part, std::uint64_t item_size);

  DownloadResult stream(const DownloadItem& item, std::size_t index, const fs::path& part, StreamState s);
  std::optional<DownloadResult> attempt(const DownloadItem& item, std::size_t index, const fs::path& part,
                                        StreamState& s);
  bool take_head(const HttpResponse& head, const DownloadItem& item, const fs::path& part, StreamState& s, Attempt& a);
  bool take_range_end(const ReplyHead& reply, const DownloadItem& item, const fs::path& part, StreamState& s,
                      Attempt& a);
  bool take_file_bytes(const ReplyHead& reply, const HttpResponse& head, const DownloadItem& item, const fs::path& part,
                       StreamState& s, Attempt& a);
  bool take_piece(std::string_view piece, std::size_t index, Attempt& a);
  std::optional<DownloadResult> attempt_result(const HttpResult<HttpResponse>& result, const DownloadItem& item,
                                               std::size_t index, const fs::path& part, const StreamState& s,
                                               Attempt& a);
  void restart(const fs::path& part, StreamState& s, Attempt& a);

  const ProgressSink& progress_;
  DownloadContext ctx_;
  const std::vector<DownloadItem>& items_;
  const DownloadRoute& route_;
  const CancelFlag& cancel_;
  const DownloadTimings& t_;
  HttpClient client_;
  std::uint64_t done_ = 0;
  std::uint64_t total_ = 0;
  std::uint64_t call_bytes_ = 0;  // body bytes written by this call, for the speed
  Clock::time_point last_progress_;
  SpeedMeter meter_;
};

DownloadResult SingleCall::item(const DownloadItem& item, std::size_t index) {
  if (auto made = make_parent_folder(item.path); !made) {
    return fail(DownloadError::fatal("创建目录失败：" + made.error()));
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
  const ResumePoint resume = resume_point(item.size, file_length(part).value_or(0), read_part_meta(part));
  if (resume.part_complete) return finish_found_part(item, part, resume.state.part_len);
  return stream(item, index, part, resume.state);
}

// A destination already present: kept when it has the size and passes the checks its name and item
// ask for; otherwise removed (model files and digests) or left for the final rename to replace.
bool SingleCall::destination_complete(const DownloadItem& item) {
  auto len = file_length(item.path);
  if (!len) return false;
  if (is_model_file_name(item.path) && explain_non_gguf(item.path)) {
    remove_quietly(item.path);
    return false;
  }
  if (item.size != 0 && item.size != *len) return false;
  if (item.sha256 && item.digest_of_present) {
    if (!sha256_matches(item.path, *item.sha256)) {
      remove_quietly(item.path);
      return false;
    }
  }
  done_ += item.size != 0 ? item.size : *len;
  return true;
}

// A part that is already the whole file still has to pass the checks its name and digest ask for.
DownloadResult SingleCall::finish_found_part(const DownloadItem& item, const fs::path& part, std::uint64_t part_len) {
  if (auto checked = finalise_download(part, item.path, item.sha256); !checked) return checked;
  if (auto moved = rename_replacing(part, item.path); !moved) return fail(DownloadError::fatal(moved.error()));
  remove_quietly(meta_path_of(part));
  done_ += part_len;
  return {};
}

DownloadResult SingleCall::complete(const DownloadItem& item, const fs::path& part, std::uint64_t item_size) {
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

DownloadResult SingleCall::stream(const DownloadItem& item, std::size_t index, const fs::path& part, StreamState s) {
  for (;;) {
    if (auto ended = attempt(item, index, part, s)) return std::move(*ended);
  }
}

// One request of the stream; nothing when the part was started again and the next request is due.
std::optional<DownloadResult> SingleCall::attempt(const DownloadItem& item, std::size_t index, const fs::path& part,
                                                  StreamState& s) {
  const HttpRequest request = route_request(route_, item.url, s.part_len > 0 ? byte_range(s.part_len) : std::string(),
                                            cancel_, t_, s.if_range(item.url));
  Attempt a;
  HttpBodySink sink;
  sink.on_head = [&](const HttpResponse& head) { return take_head(head, item, part, s, a); };
  sink.on_body = [&](std::string_view piece) { return take_piece(piece, index, a); };
  const HttpResult<HttpResponse> result = client_.stream(request, sink);
  a.fd.reset();
  return attempt_result(result, item, index, part, s, a);
}

// Starts again from nothing: the part and its metadata go, the next request asks for the whole file.
void SingleCall::restart(const fs::path& part, StreamState& s, Attempt& a) {
  remove_quietly(part);
  remove_quietly(meta_path_of(part));
  s.part_len = 0;
  s.restarted = true;
  s.validator.clear();
  s.validator_url.clear();
  a.retry = true;
}

bool SingleCall::take_head(const HttpResponse& head, const DownloadItem& item, const fs::path& part, StreamState& s,
                           Attempt& a) {
  a.got_head = true;
  const ReplyHead reply = reply_head(head);
  const ReplyClass c = classify_reply(ReplyReader::SingleStream, reply, {s.part_len});
  switch (c) {
    case ReplyClass::Refused:
      a.collecting = true;
      return true;
    case ReplyClass::RangeEnd:
      return take_range_end(reply, item, part, s, a);
    case ReplyClass::Range:
    case ReplyClass::WholeFile:
      return take_file_bytes(reply, head, item, part, s, a);
    default:
      a.verdict = reply_failure(c, reply.status);
      return false;
  }
}

// A 416 to a range request: "bytes */N" says where the file ends. A part of exactly that length is
// complete; anything else is started again once, and a second 416 is the failure it reads as.
bool SingleCall::take_range_end(const ReplyHead& reply, const DownloadItem& item, const fs::path& part, StreamState& s,
                                Attempt& a) {
  const auto total = content_range_total(reply.content_range);
  if (total && *total == s.part_len && (item.size == 0 || item.size == s.part_len)) {
    done_ += s.part_len;
    a.complete_part = true;
    return false;
  }
  if (!s.restarted) {
    restart(part, s, a);
    return false;
  }
  a.verdict = reply_failure(ReplyClass::RangeEnd, reply.status);
  return false;
}

// A reply that carries file bytes: the sizes it reports are weighed against the part's, the counters
// and the part's metadata follow them, and the part is opened to append (a 206) or to be rewritten.
bool SingleCall::take_file_bytes(const ReplyHead& reply, const HttpResponse& head, const DownloadItem& item,
                                 const fs::path& part, StreamState& s, Attempt& a) {
  const bool range = reply.status == 206;
  const auto body_length = parse_length(head.header("content-length"));
  const std::optional<std::uint64_t> reported = range ? content_range_total(reply.content_range) : body_length;
  const std::string version = reply_validator(head.header("etag"), head.header("last-modified"));
  // A server that ignored the If-Range: the range is of another version than the part's bytes.
  if (range && !version.empty() && !s.if_range(item.url).empty() && version != s.validator) {
    restart(part, s, a);
    return false;
  }
  switch (judge_reported_total(s, range, reported, item.size)) {
    case TotalVerdict::Restart:
      restart(part, s, a);
      return false;
    case TotalVerdict::Disagree:
      ++s.mismatch;
      write_part_meta(part, s.meta(s.expected));
      a.verdict = disagreeing_total(*reported, s.expected);
      return false;
    case TotalVerdict::Accept:
      break;
  }
  if (reported && *reported != 0 && item.size != 0) {
    total_ = total_ + *reported - item.size;
    s.item_size = *reported;
  }
  if (range) {
    const bool new_version = !version.empty() && (version != s.validator || s.validator_url != item.url);
    if (new_version) {
      s.validator = version;
      s.validator_url = item.url;
    }
    if (s.mismatch != 0 || new_version) {
      s.mismatch = 0;
      write_part_meta(part, s.meta(s.expected));
    }
  } else {
    // The part is written anew: its record is this reply's.
    s.part_len = 0;
    s.mismatch = 0;
    s.validator = version;
    s.validator_url = version.empty() ? std::string() : item.url;
    if (s.item_size != 0 || !version.empty()) {
      write_part_meta(part, s.meta(s.item_size));
    } else {
      remove_quietly(meta_path_of(part));
    }
  }
  if (item.size == 0 && body_length) total_ += *body_length + s.part_len;
  done_ += s.part_len;
  // Appended only after bytes kept on disk: a 206 from the start (a server that answers a plain
  // request with a range) rewrites a part that was set aside as too long.
  const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (range && s.part_len > 0 ? O_APPEND : O_TRUNC);
  a.fd.reset(::open(part.c_str(), flags, 0644));
  if (!a.fd.valid()) {
    a.verdict = DownloadError::fatal(kOpenPartFailed + os_error_text(errno));
    return false;
  }
  a.stream_start = Clock::now();
  return true;
}

bool SingleCall::take_piece(std::string_view piece, std::size_t index, Attempt& a) {
  if (a.collecting) {
    a.refusal_body.append(piece.substr(0, kMaxRefusalBody - std::min(kMaxRefusalBody, a.refusal_body.size())));
    return true;
  }
  if (cancelled()) return false;
  if (const int error = write_all(a.fd.get(), piece); error != 0) {
    a.verdict = disk_write_failure(error);
    return false;
  }
  done_ += piece.size();
  a.stream_bytes += piece.size();
  call_bytes_ += piece.size();
  const auto now = Clock::now();
  meter_.sample(now, call_bytes_, t_.sample_interval);
  // The average covers this stream only, so a long earlier file cannot make a fast route look slow.
  if (below_min_speed(route_.min_speed, a.stream_bytes, now - a.stream_start, t_.slow_grace)) {
    a.verdict = DownloadError::route(kTooSlow);
    return false;
  }
  if (now - last_progress_ >= t_.progress_interval) {
    send("downloading", done_, total_, meter_.speed(), index, "");
    last_progress_ = now;
  }
  return true;
}

std::optional<DownloadResult> SingleCall::attempt_result(const HttpResult<HttpResponse>& result,
                                                         const DownloadItem& item, std::size_t index,
                                                         const fs::path& part, const StreamState& s, Attempt& a) {
  if (a.verdict) return fail(std::move(*a.verdict));
  if (a.retry) return std::nullopt;
  if (a.complete_part) return complete(item, part, item.size);
  if (!result) {
    const HttpError& e = result.error();
    if (e.kind == HttpErrorKind::Cancelled || cancelled()) {
      send("cancelled", done_, total_, 0, index, kPausedMessage);
      return fail(DownloadError::cancelled());
    }
    return fail(a.got_head ? broken_body_failure(e) : no_reply_failure(e));
  }
  if (a.collecting) return fail(DownloadError::refused(classify_http_error(item.url, a.refusal_body)));
  return complete(item, part, s.item_size);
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
                          const CancelFlag& cancel, const DownloadTimings& timings, const std::string& if_range) {
  HttpRequest request;
  request.url = url;
  request.headers = route.headers;
  if (!range.empty()) request.headers.emplace_back("Range", range);
  if (!range.empty() && !if_range.empty()) request.headers.emplace_back("If-Range", if_range);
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
