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
#include "download/part_meta.h"
#include "download/reply_checks.h"
#include "download/seg_state.h"
#include "download/transfer.h"
#include "util/atomic_file.h"
#include "util/text.h"

namespace quillark {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// What a worker or the monitor reports: the server does not serve ranges, or a DownloadError.
struct SegmentFailure {
  bool no_ranges = false;
  DownloadError error;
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
    if (fd_ >= 0) ::close(fd_);
    if (!gave_way_) run_.active.fetch_sub(1);
    run_.waker->notify();  // the monitor ends its tick when the last worker is gone
  }

 private:
  enum class Step { NextChunk, Retry, RetryAfterWait, End };

  void work() {
    fd_ = ::open(run_.part.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd_ < 0) {
      report(DownloadError::fatal("写入文件失败：" + os_error_text(errno)));
      return;
    }
    while (claim()) {
      attempts_ = 0;
      if (run_.stop) {
        release();
        return;
      }
      Step step = Step::Retry;
      while (step == Step::Retry || step == Step::RetryAfterWait) {
        if (step == Step::RetryAfterWait && !wait_unless_halted(run_, wait_)) {
          release();
          return;
        }
        if (run_.halted()) {
          release();
          return;
        }
        step = request();
      }
      if (step == Step::End) return;
    }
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
    const HttpRequest req = route_request(run_.route, run_.item.url, byte_range(position_, bounds_.end - 1),
                                          run_.abort, run_.t);
    enum class Head { None, Body, Refusal, Busy, GaveWay, Other, Firewall, NoRanges } head = Head::None;
    long status = 0;
    std::string refusal;
    std::uint64_t flushed = position_;
    std::optional<DownloadError> write_error;
    bool finished = false;

    HttpBodySink sink;
    sink.on_head = [&](const HttpResponse& reply) -> bool {
      status = reply.status;
      const auto content_type = reply.header("content-type");
      if (status == 429) {
        head = give_way() ? Head::GaveWay : Head::Busy;
        return false;
      }
      if (is_html_reply(content_type)) {
        head = Head::Firewall;
        return false;
      }
      if (status == 200) {
        head = Head::NoRanges;
        return false;
      }
      if (status == 401 || status == 403) {
        head = Head::Refusal;
        return true;
      }
      if (status == 206) {
        // Bytes are written only where they belong: the reply must name the range it carries and it
        // must start where this chunk's missing bytes start; a multi-range body is never file bytes.
        const auto range = reply.header("content-range");
        const auto total = content_range_total(range);
        if (is_multipart_reply(content_type) || content_range_start(range) != position_ ||
            (total && *total != run_.expected)) {
          head = Head::NoRanges;
          return false;
        }
        head = Head::Body;
        return true;
      }
      head = Head::Other;
      return false;
    };
    sink.on_body = [&](std::string_view piece) -> bool {
      if (head == Head::Refusal) {
        refusal.append(piece.substr(0, kMaxRefusalBody - std::min(kMaxRefusalBody, refusal.size())));
        return true;
      }
      // Bytes past the range asked for are not this chunk's: the reply is cut there.
      if (run_.halted() || position_ == bounds_.end) return false;
      const std::uint64_t n = std::min<std::uint64_t>(piece.size(), bounds_.end - position_);
      std::size_t written = 0;
      while (written < n) {
        const ssize_t w = ::pwrite(fd_, piece.data() + written, n - written, static_cast<off_t>(position_ + written));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
          write_error = DownloadError::fatal(
              fmt::format("写入失败：{}（硬盘空间够吗？）", os_error_text(w < 0 ? errno : ENOSPC)));
          return false;
        }
        written += static_cast<std::size_t>(w);
      }
      position_ += n;
      run_.bytes_written.fetch_add(n);
      // pwrite hands the bytes to the system at once, so they count as on disk; the shared state is
      // updated every few MiB and at the chunk's end to keep the lock cheap.
      if (position_ == bounds_.end || position_ - flushed >= run_.t.flush_bytes) {
        flushed = position_;
        record_done();
      }
      // The range ends the reply here; reading it to its end keeps the connection for the next chunk.
      if (position_ == bounds_.end) finished = true;
      return true;
    };

    const HttpResult<HttpResponse> result = session_.stream(req, sink);
    if (write_error) {
      report(std::move(*write_error));
      return Step::End;
    }
    switch (head) {
      case Head::None: {
        if (result || run_.halted()) break;
        const HttpError& e = result.error();
        const bool timeout = e.kind == HttpErrorKind::HeadTimeout || e.kind == HttpErrorKind::ConnectTimeout;
        return failed_attempt(3, DownloadError::route(timeout ? "连接超时" : "连接失败：" + e.text), run_.t.retry_wait);
      }
      case Head::GaveWay:
        gave_way_ = true;
        release();
        return Step::End;
      case Head::Busy:
        return failed_attempt(20, DownloadError::route("服务器繁忙（HTTP 429）"), run_.t.busy_wait);
      case Head::Firewall:
        report(DownloadError::route(kFirewallPage));
        return Step::End;
      case Head::NoRanges:
        report_no_ranges();
        return Step::End;
      case Head::Refusal:
        if (!result && result.error().kind == HttpErrorKind::Cancelled) break;
        report(DownloadError::refused(classify_http_error(run_.item.url, refusal)));
        return Step::End;
      case Head::Other:
        return failed_attempt(3,
                              status >= 500 ? DownloadError::route(fmt::format("服务器繁忙（HTTP {}）", status))
                                            : DownloadError::fatal(fmt::format("下载失败：HTTP {}", status)),
                              run_.t.retry_wait);
      case Head::Body:
        if (position_ > flushed) record_done();
        if (finished || position_ == bounds_.end) {
          release();
          return Step::NextChunk;
        }
        if (run_.halted()) break;
        if (++attempts_ > 3) {
          report(DownloadError::route("网络中断"));
          return Step::End;
        }
        return Step::Retry;
    }
    release();  // stopped or cancelled
    return Step::End;
  }

  SegmentRun& run_;
  // The worker's one connection, kept across its chunks (HTTP keep-alive).
  HttpSession session_{run_.client};
  int fd_ = -1;
  bool gave_way_ = false;
  std::size_t index_ = 0;
  ChunkBounds bounds_;
  std::uint64_t position_ = 0;
  std::uint32_t attempts_ = 0;
  std::chrono::milliseconds wait_{0};
};

SegmentOutcome failed(DownloadError e) { return {SegmentOutcome::Kind::Failed, std::move(e)}; }

// Decides the run's expected size and state from what lies on disk; the part is emptied whenever its
// bytes cannot be vouched for. Returns the expected size.
std::uint64_t prepare_state(const fs::path& part, const DownloadItem& item, SegState& state, bool& reset_part) {
  const auto part_len = file_length(part);
  std::uint64_t expected = item.size;
  const auto meta = read_part_meta(part);
  if (meta && meta->size != 0 && part_len) {
    expected = meta->size;
  } else {
    write_part_meta(part, {item.size, 0});
  }
  const fs::path state_path = state_path_of(part);
  const bool state_file = file_length(state_path).has_value();
  std::optional<SegState> stored;
  if (state_file) {
    const auto text = read_whole_file(state_path);
    if (text && is_valid_utf8(*text)) stored = read_seg_state(*text);
  }
  reset_part = false;
  if (part_len && stored && stored->size == expected && seg_state_consistent(*stored) && stored->base <= *part_len) {
    // Chunks can only claim bytes the part file holds (a `base` beyond its end cannot be cut back: the
    // chunks are laid out after it, so such a state is not trusted at all).
    state = clamp_seg_state(std::move(*stored), *part_len);
  } else if (part_len && !state_file && *part_len <= expected) {
    // A single stream's part: its bytes are contiguous from the start.
    state = layout_seg_state(expected, *part_len);
  } else {
    // No part, a state that cannot be trusted (holes would pass for data), or a part longer than the
    // file: start from nothing.
    reset_part = part_len.has_value();
    state = layout_seg_state(expected, 0);
  }
  return expected;
}

}  // namespace

SegmentOutcome download_segmented(const fs::path& part, const std::string& id, const ProgressSink& progress,
                                  const HttpClient& client, const DownloadItem& item, const DownloadRoute& route,
                                  const CancelFlag& cancel, const SegmentCounters& counters,
                                  const DownloadTimings& t) {
  SegState initial;
  bool reset_part = false;
  const std::uint64_t expected = prepare_state(part, item, initial, reset_part);

  const int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (reset_part ? O_TRUNC : 0), 0644);
  if (fd < 0) return failed(DownloadError::fatal("写入文件失败：" + os_error_text(errno)));
  ::close(fd);
  // Workers start only once the state that describes the part is safely on disk.
  if (auto saved = write_file_atomic(state_path_of(part), write_seg_state(initial), 0644); !saved) {
    return failed(DownloadError::fatal("写入文件失败：" + saved.error()));
  }

  SegmentRun run(part, expected, route, client, item, cancel, t, std::move(initial));
  const std::uint64_t workers = std::clamp<std::uint64_t>(route.workers, 1, kMaxWorkers);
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

  const DownloadContext ctx{id, fmt::format("{} · {} 线程", route.label, workers), counters.file_count};
  const auto start = Clock::now();
  auto last_sample = start;
  auto last_save = start;
  std::uint64_t last_bytes = 0;
  double speed = 0;
  for (;;) {
    const auto tick_end = Clock::now() + t.progress_interval;
    run.waker->wait_until(tick_end, [&] { return run.active.load() == 0 || run.stop.load(); });
    const auto now = Clock::now();
    const std::uint64_t cur = run.bytes_written.load();
    if (now - last_sample >= t.sample_interval) {
      speed = static_cast<double>(cur - last_bytes) / seconds(now - last_sample);
      last_bytes = cur;
      last_sample = now;
    }
    const std::uint64_t on_disk = bytes_on_disk(run.state_copy());
    if (progress) {
      progress(make_download_progress(ctx, "downloading", counters.done + on_disk, counters.total, speed,
                                      counters.file_index, ""));
    }
    if (now - last_save >= t.save_interval) {
      last_save = now;
      run.save_state();
    }
    // Only this run's bytes over this run's time: bytes present before it do not count.
    const auto elapsed = now - start;
    if (route.min_speed && elapsed > t.slow_grace && *route.min_speed > static_cast<double>(cur) / seconds(elapsed)) {
      report_worker_error(run, {false, DownloadError::route("下载速度过慢")});
    }
    if (run.cancelled()) run.abort->cancel();
    if (run.stop || run.cancelled() || on_disk >= expected || run.active.load() == 0) break;
  }
  for (auto& thread : threads) thread.join();

  run.save_state();
  const SegState final_state = run.state_copy();
  const std::uint64_t on_disk = bytes_on_disk(final_state);
  if (run.cancelled()) {
    if (progress) {
      const DownloadContext plain{id, route.label, counters.file_count};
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
    return failed(std::move(failure->error));
  }
  if (on_disk < expected) return failed(DownloadError::route("文件还没下完，将继续下载"));
  const std::uint64_t length = file_length(part).value_or(0);
  if (length != expected) {
    return failed(DownloadError::route(fmt::format("文件不完整（{}/{}），将继续下载", length, expected)));
  }
  remove_quietly(state_path_of(part));
  if (auto checked = finalise_download(part, item.path, item.sha256); !checked) return failed(checked.error());
  if (auto moved = move_into_place(part, item.path); !moved) return failed(moved.error());
  return {SegmentOutcome::Kind::Finished, {}};
}

}  // namespace quillark
