// download_segmented: one large file over several HTTP/1.1 connections, every byte written at its own
// offset of the part file, with the segment state saved beside it so any interruption can be resumed.
//
// The run's workers are threads of their own (each blocks in its own libcurl transfer on its own
// connection and writes with pwrite through its own descriptor); the calling thread is the monitor.
// Locks: the state lock, the claim lock and the failure lock; the state lock is taken before the claim
// lock when both are needed, and none is held across a request, a write or a wait.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "download/files.h"
#include "download/pace.h"
#include "download/part_meta.h"
#include "download/reply_checks.h"
#include "download/seg_state.h"
#include "download/transfer.h"
#include "util/atomic_file.h"
#include "util/fd.h"
#include "util/text.h"

namespace quillark {
namespace fs = std::filesystem;
using Clock = PaceClock;

namespace {

// What a worker or the monitor reports: the server does not serve ranges, the file changed on the
// server, or a DownloadError.
struct SegmentFailure {
  bool no_ranges = false;
  DownloadError error;
  bool changed = false;
};

struct SegmentRun {
  SegmentRun(const fs::path& part_in, std::uint64_t expected_in, const DownloadRoute& route_in,
             const HttpClient& client_in, const DownloadItem& item_in, const CancelFlag& cancel_in,
             const DownloadTimings& t_in, SegState state_in)
      : part(part_in),
        expected(expected_in),
        route(route_in),
        client(client_in),
        item(item_in),
        cancel(cancel_in),
        t(t_in),
        state(std::move(state_in)),
        claimed(state.done.size(), false) {}

  // Read-only inputs.
  const fs::path& part;
  const std::uint64_t expected;
  const DownloadRoute& route;
  const HttpClient& client;
  const DownloadItem& item;
  const CancelFlag& cancel;
  const DownloadTimings& t;

  std::mutex state_mu;
  SegState state;
  std::mutex claim_mu;
  std::vector<bool> claimed;
  std::atomic<std::uint64_t> bytes_written{0};
  std::mutex failure_mu;
  std::optional<SegmentFailure> first_failure;
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> active{0};
  // The cancel flag of every request of the run: raised with `stop`, and by the monitor when it sees
  // the download's cancel flag, so a worker waiting for a head or a stalled body ends at once.
  CancelFlag abort = make_cancel_flag();
  // What the run's pauses wait on: the download's own cancellation, which wakes them when the user
  // cancels; `stop` and a worker's end wake them through `notify`.
  CancelFlag waker = cancel ? cancel : make_cancel_flag();

  bool cancelled() const { return cancel && cancel->cancelled(); }
  bool halted() const { return stop.load() || cancelled(); }

  // The part's version, as the reply from `validator_url` named it (see part_meta.h).
  std::mutex version_mu;
  std::string validator;
  std::string validator_url;

  // The "If-Range" of a range request: the part's version when the item's address named it.
  std::string if_range() {
    std::lock_guard lock(version_mu);
    return validator_url == item.url ? validator : std::string();
  }
  // Takes the version a range reply names: false when it is another than the part's; the first one
  // named from this address is recorded.
  bool take_version(const std::string& version) {
    if (version.empty()) return true;
    std::lock_guard lock(version_mu);
    if (validator_url == item.url && !validator.empty()) return version == validator;
    validator = version;
    validator_url = item.url;
    write_part_meta(part, {expected, 0, validator, validator_url});
    return true;
  }

  SegState state_copy() {
    std::lock_guard lock(state_mu);
    return state;
  }
  void save_state() {
    // Written whole through a temporary file: a crash leaves the old state or the new one.
    (void)write_file_atomic(state_path_of(part), write_seg_state(state_copy()), 0644);
  }
};

// Stores the first failure of the run and stops every worker.
void report_worker_error(SegmentRun& run, SegmentFailure failure) {
  std::lock_guard lock(run.failure_mu);
  if (!run.first_failure) run.first_failure = std::move(failure);
  run.stop = true;
  run.abort->cancel();
  run.waker->notify();
}

// Sleeps `d`, waking early when the run stops or the download is cancelled. True when it slept fully.
bool wait_unless_halted(const SegmentRun& run, std::chrono::milliseconds d) {
  return !run.waker->wait_until(Clock::now() + d, [&] { return run.stop.load(); });
}

class SegmentWorker {
 public:
  explicit SegmentWorker(SegmentRun& run) : run_(run) {}

  void operator()() {
    try {
      work();
    } catch (const std::exception& e) {
      report_worker_error(run_, {false, DownloadError::fatal(e.what())});
    }
    fd_.reset();
    if (!gave_way_) run_.active.fetch_sub(1);
    run_.waker->notify();  // the monitor ends its tick when the last worker is gone
  }

 private:
  enum class Step { NextChunk, Retry, RetryAfterWait, End };

  // One request for the chunk's missing bytes: what its head said and what its body brought.
  struct ChunkRequest {
    std::optional<ReplyClass> reply;  // nothing until a head arrived
    bool gave_way = false;            // a 429 on which this worker left the run to the others
    long status = 0;
    std::string refusal;
    std::uint64_t flushed = 0;  // where the shared state last recorded this chunk
    std::optional<DownloadError> write_error;
    bool finished = false;  // the chunk's last byte is written
    bool changed = false;   // the range is of another version of the file than the part's
  };

  void work() {
    fd_.reset(::open(run_.part.c_str(), O_WRONLY | O_CLOEXEC));
    if (!fd_.valid()) {
      report(DownloadError::fatal(kOpenPartFailed + os_error_text(errno)));
      return;
    }
    while (claim()) {
      if (!fetch_chunk()) return;
    }
  }

  // Requests the claimed chunk until it is complete (true: claim the next one) or the worker ends.
  bool fetch_chunk() {
    attempts_ = 0;
    if (run_.stop) {
      release();
      return false;
    }
    Step step = Step::Retry;
    while (step == Step::Retry || step == Step::RetryAfterWait) {
      if (step == Step::RetryAfterWait && !wait_unless_halted(run_, wait_)) {
        release();
        return false;
      }
      if (run_.halted()) {
        release();
        return false;
      }
      step = request();
    }
    return step != Step::End;
  }

  void report(DownloadError e) { report_worker_error(run_, {false, std::move(e)}); }
  void report_no_ranges() { report_worker_error(run_, {true, {}}); }

  // The lowest chunk nobody owns that still misses bytes.
  bool claim() {
    std::lock_guard state_lock(run_.state_mu);
    std::lock_guard claim_lock(run_.claim_mu);
    for (std::size_t k = 0; k < run_.state.done.size(); ++k) {
      const ChunkBounds b = chunk_bounds(run_.state, k);
      if (!run_.claimed[k] && b.start + run_.state.done[k] < b.end) {
        run_.claimed[k] = true;
        index_ = k;
        bounds_ = b;
        position_ = b.start + run_.state.done[k];
        return true;
      }
    }
    return false;
  }

  void release() {
    std::lock_guard lock(run_.claim_mu);
    run_.claimed[index_] = false;
  }

  void record_done() {
    std::lock_guard lock(run_.state_mu);
    run_.state.done[index_] = position_ - bounds_.start;
  }

  // Gives way on a 429 only while another worker is left, so the last one never does.
  bool give_way() {
    std::uint64_t n = run_.active.load();
    while (n > 1) {
      if (run_.active.compare_exchange_weak(n, n - 1)) return true;
    }
    return false;
  }

  // A failed attempt of the chunk: the next one after `wait`, or the failure once attempts run out.
  Step failed_attempt(std::uint32_t limit, DownloadError e, std::chrono::milliseconds wait) {
    if (++attempts_ > limit) {
      report(std::move(e));
      return Step::End;
    }
    wait_ = wait;
    return Step::RetryAfterWait;
  }

  Step request() {
    const HttpRequest req = route_request(run_.route, run_.item.url, byte_range(position_, bounds_.end - 1), run_.abort,
                                          run_.t, run_.if_range());
    ChunkRequest r;
    r.flushed = position_;
    HttpBodySink sink;
    sink.on_head = [&](const HttpResponse& head) { return take_head(head, r); };
    sink.on_body = [&](std::string_view piece) { return take_piece(piece, r); };
    const HttpResult<HttpResponse> result = session_.stream(req, sink);
    return next_step(result, r);
  }

  // Reads the body only of a range that is exactly this chunk's missing bytes, or of a refusal.
  bool take_head(const HttpResponse& head, ChunkRequest& r) {
    r.status = head.status;
    r.reply = classify_reply(ReplyReader::SegmentWorker, reply_head(head), {position_, run_.expected});
    if (*r.reply == ReplyClass::Busy) r.gave_way = give_way();
    if (*r.reply == ReplyClass::Range &&
        !run_.take_version(reply_validator(head.header("etag"), head.header("last-modified")))) {
      r.changed = true;
      return false;
    }
    return *r.reply == ReplyClass::Refused || *r.reply == ReplyClass::Range;
  }

  bool take_piece(std::string_view piece, ChunkRequest& r) {
    if (r.reply == ReplyClass::Refused) {
      r.refusal.append(piece.substr(0, kMaxRefusalBody - std::min(kMaxRefusalBody, r.refusal.size())));
      return true;
    }
    // Bytes past the range asked for are not this chunk's: the reply is cut there.
    if (run_.halted() || position_ == bounds_.end) return false;
    const std::uint64_t n = std::min<std::uint64_t>(piece.size(), bounds_.end - position_);
    if (const int error = write_at(piece.substr(0, n), position_); error != 0) {
      r.write_error = disk_write_failure(error);
      return false;
    }
    position_ += n;
    run_.bytes_written.fetch_add(n);
    // pwrite hands the bytes to the system at once, so they count as on disk; the shared state is
    // updated every few MiB and at the chunk's end to keep the lock cheap.
    if (position_ == bounds_.end || position_ - r.flushed >= run_.t.flush_bytes) {
      r.flushed = position_;
      record_done();
    }
    // The range ends the reply here; reading it to its end keeps the connection for the next chunk.
    if (position_ == bounds_.end) r.finished = true;
    return true;
  }

  // Writes all of `bytes` at `offset` of the part file; 0 or the errno value (ENOSPC for no progress).
  int write_at(std::string_view bytes, std::uint64_t offset) {
    std::size_t written = 0;
    while (written < bytes.size()) {
      const ssize_t w =
          ::pwrite(fd_.get(), bytes.data() + written, bytes.size() - written, static_cast<off_t>(offset + written));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return w < 0 ? errno : ENOSPC;
      written += static_cast<std::size_t>(w);
    }
    return 0;
  }

  // What the worker does after a request: the next chunk, another attempt, or its end.
  Step next_step(const HttpResult<HttpResponse>& result, const ChunkRequest& r) {
    if (r.write_error) {
      report(*r.write_error);
      return Step::End;
    }
    if (r.changed) {
      report_worker_error(run_, {false, {}, true});
      return Step::End;
    }
    if (!r.reply) {
      if (result || run_.halted()) return stopped();
      return failed_attempt(3, no_reply_failure(result.error()), run_.t.retry_wait);
    }
    switch (*r.reply) {
      case ReplyClass::Busy:
        if (r.gave_way) {
          gave_way_ = true;
          release();
          return Step::End;
        }
        return failed_attempt(20, *reply_failure(ReplyClass::Busy, r.status), run_.t.busy_wait);
      case ReplyClass::WebPage:
        report(*reply_failure(ReplyClass::WebPage, r.status));
        return Step::End;
      case ReplyClass::WholeFile:
      case ReplyClass::WrongRange:
        report_no_ranges();
        return Step::End;
      case ReplyClass::Refused:
        if (!result && result.error().kind == HttpErrorKind::Cancelled) return stopped();
        report(DownloadError::refused(classify_http_error(run_.item.url, r.refusal)));
        return Step::End;
      case ReplyClass::ServerError:
      case ReplyClass::Failed:
      case ReplyClass::RangeEnd:
        return failed_attempt(3, *reply_failure(*r.reply, r.status), run_.t.retry_wait);
      case ReplyClass::Range:
        return after_range(r);
    }
    return stopped();
  }

  // A range reply ended: the chunk is complete, or its missing bytes are asked for again.
  Step after_range(const ChunkRequest& r) {
    if (position_ > r.flushed) record_done();
    if (r.finished || position_ == bounds_.end) {
      release();
      return Step::NextChunk;
    }
    if (run_.halted()) return stopped();
    if (++attempts_ > 3) {
      report(DownloadError::route(kBodyBroken));
      return Step::End;
    }
    return Step::Retry;
  }

  // Stopped or cancelled: the chunk goes back for a later run.
  Step stopped() {
    release();
    return Step::End;
  }

  SegmentRun& run_;
  // The worker's one connection, kept across its chunks (HTTP keep-alive).
  HttpSession session_{run_.client};
  UniqueFd fd_;
  bool gave_way_ = false;
  std::size_t index_ = 0;
  ChunkBounds bounds_;
  std::uint64_t position_ = 0;
  std::uint32_t attempts_ = 0;
  std::chrono::milliseconds wait_{0};
};

SegmentOutcome failed(DownloadError e) { return {SegmentOutcome::Kind::Failed, std::move(e)}; }

// The segment state stored beside the part, when there is a state file and it reads as one.
struct StoredState {
  bool file = false;  // a state file is there, readable or not
  std::optional<SegState> state;
};

StoredState read_stored_state(const fs::path& part) {
  const fs::path state_path = state_path_of(part);
  StoredState stored;
  stored.file = file_length(state_path).has_value();
  if (stored.file) {
    const auto text = read_whole_file(state_path);
    if (text && is_valid_utf8(*text)) stored.state = read_seg_state(*text);
  }
  return stored;
}

// The state the run starts from, and whether the part must be emptied first.
struct StartState {
  SegState state;
  bool reset_part = false;
};

// Decides from what lies on disk; the part is emptied whenever its bytes cannot be vouched for.
StartState choose_start_state(std::optional<std::uint64_t> part_len, StoredState stored, std::uint64_t expected) {
  if (part_len && stored.state && stored.state->size == expected && seg_state_consistent(*stored.state) &&
      stored.state->base <= *part_len) {
    // Chunks can only claim bytes the part file holds (a `base` beyond its end cannot be cut back: the
    // chunks are laid out after it, so such a state is not trusted at all).
    return {clamp_seg_state(std::move(*stored.state), *part_len), false};
  }
  if (part_len && !stored.file && *part_len <= expected) {
    // A single stream's part: its bytes are contiguous from the start.
    return {layout_seg_state(expected, *part_len), false};
  }
  // No part, a state that cannot be trusted (holes would pass for data), or a part longer than the
  // file: start from nothing.
  return {layout_seg_state(expected, 0), part_len.has_value()};
}

// The record of the part (the size it belongs to, its version): its metadata when the part is there,
// else a new record of the item's size, which is written.
PartMeta part_record(const fs::path& part, const DownloadItem& item, std::optional<std::uint64_t> part_len) {
  const auto meta = read_part_meta(part);
  if (meta && meta->size != 0 && part_len) return *meta;
  const PartMeta fresh{item.size, 0};
  write_part_meta(part, fresh);
  return fresh;
}

// Creates (or empties) the part and saves the state that describes it: workers start only once that
// state is safely on disk.
tl::expected<void, DownloadError> lay_out_part(const fs::path& part, const StartState& start) {
  UniqueFd fd(::open(part.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (start.reset_part ? O_TRUNC : 0), 0644));
  if (!fd.valid()) return tl::unexpected(DownloadError::fatal(kOpenPartFailed + os_error_text(errno)));
  fd.reset();
  if (auto saved = write_file_atomic(state_path_of(part), write_seg_state(start.state), 0644); !saved) {
    return tl::unexpected(DownloadError::fatal(kOpenPartFailed + saved.error()));
  }
  return {};
}

// Starts `workers` threads; one that cannot be started ends the run with its failure.
std::vector<std::thread> start_workers(SegmentRun& run, std::uint64_t workers) {
  run.active = workers;
  std::vector<std::thread> threads;
  threads.reserve(workers);
  for (std::uint64_t i = 0; i < workers; ++i) {
    try {
      threads.emplace_back([&run] {
        SegmentWorker worker(run);
        worker();
      });
    } catch (const std::system_error& e) {
      run.active.fetch_sub(workers - i);
      report_worker_error(run, {false, DownloadError::fatal(e.what())});
      break;
    }
  }
  return threads;
}

// The calling thread while the workers run: a progress record every tick, the state saved now and
// then, the slow-route rule, and the download's cancel flag passed on to the requests. Returns once
// the run stops, is cancelled, has every byte, or has no worker left.
void monitor(SegmentRun& run, const DownloadContext& ctx, const ProgressSink& progress,
             const SegmentCounters& counters) {
  const DownloadTimings& t = run.t;
  const auto start = Clock::now();
  auto last_save = start;
  SpeedMeter meter(start);
  for (;;) {
    const auto tick_end = Clock::now() + t.progress_interval;
    run.waker->wait_until(tick_end, [&] { return run.active.load() == 0 || run.stop.load(); });
    const auto now = Clock::now();
    const std::uint64_t cur = run.bytes_written.load();
    meter.sample(now, cur, t.sample_interval);
    const std::uint64_t on_disk = bytes_on_disk(run.state_copy());
    if (progress) {
      progress(make_download_progress(ctx, "downloading", counters.done + on_disk, counters.total, meter.speed(),
                                      counters.file_index, ""));
    }
    if (now - last_save >= t.save_interval) {
      last_save = now;
      run.save_state();
    }
    // Only this run's bytes over this run's time: bytes present before it do not count.
    if (below_min_speed(run.route.min_speed, cur, now - start, t.slow_grace)) {
      report_worker_error(run, {false, DownloadError::route(kTooSlow)});
    }
    if (run.cancelled()) run.abort->cancel();
    if (run.stop || run.cancelled() || on_disk >= run.expected || run.active.load() == 0) break;
  }
}

// How the run ended, once every worker has: cancelled, its first failure, or the finished file moved
// into place after its checks.
SegmentOutcome run_outcome(SegmentRun& run, const std::string& id, const ProgressSink& progress,
                           const SegmentCounters& counters) {
  run.save_state();
  const std::uint64_t on_disk = bytes_on_disk(run.state_copy());
  if (run.cancelled()) {
    if (progress) {
      const DownloadContext plain{id, run.route.label, counters.file_count};
      progress(make_download_progress(plain, "cancelled", counters.done + on_disk, counters.total, 0,
                                      counters.file_index, kPausedMessage));
    }
    return failed(DownloadError::cancelled());
  }
  std::optional<SegmentFailure> failure;
  {
    std::lock_guard lock(run.failure_mu);
    failure = std::move(run.first_failure);
  }
  if (failure) {
    if (failure->no_ranges) return {SegmentOutcome::Kind::NoRanges, {}};
    if (failure->changed) {
      // Bytes of two versions must never make one file: the part starts over.
      remove_quietly(run.part);
      remove_quietly(state_path_of(run.part));
      remove_quietly(meta_path_of(run.part));
      return failed(DownloadError::route(kFileChanged));
    }
    return failed(std::move(failure->error));
  }
  if (on_disk < run.expected) return failed(DownloadError::route("文件还没下完，将继续下载"));
  const std::uint64_t length = file_length(run.part).value_or(0);
  if (length != run.expected) {
    return failed(DownloadError::route(fmt::format("文件不完整（{}/{}），将继续下载", length, run.expected)));
  }
  remove_quietly(state_path_of(run.part));
  if (auto checked = finalise_download(run.part, run.item.path, run.item.sha256); !checked) {
    return failed(checked.error());
  }
  if (auto moved = move_into_place(run.part, run.item.path); !moved) return failed(moved.error());
  return {SegmentOutcome::Kind::Finished, {}};
}

}  // namespace

SegmentOutcome download_segmented(const fs::path& part, const std::string& id, const ProgressSink& progress,
                                  const HttpClient& client, const DownloadItem& item, const DownloadRoute& route,
                                  const CancelFlag& cancel, const SegmentCounters& counters, const DownloadTimings& t) {
  const auto part_len = file_length(part);
  PartMeta record = part_record(part, item, part_len);
  const std::uint64_t expected = record.size;
  StartState start = choose_start_state(part_len, read_stored_state(part), expected);
  if (start.reset_part && !record.validator.empty()) {
    record = {expected, 0};  // the bytes go, and with them the version they were
    write_part_meta(part, record);
  }
  if (auto laid_out = lay_out_part(part, start); !laid_out) return failed(std::move(laid_out.error()));

  SegmentRun run(part, expected, route, client, item, cancel, t, std::move(start.state));
  run.validator = record.validator;
  run.validator_url = record.url;
  const std::uint64_t workers = std::clamp<std::uint64_t>(route.workers, 1, kMaxWorkers);
  std::vector<std::thread> threads = start_workers(run, workers);
  monitor(run, {id, fmt::format("{} · {} 线程", route.label, workers), counters.file_count}, progress, counters);
  for (auto& thread : threads) thread.join();
  return run_outcome(run, id, progress, counters);
}

}  // namespace quillark
