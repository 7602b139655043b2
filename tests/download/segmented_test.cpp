// The segmented download and its workers against the fault server: layouts on the wire, resumption
// from the state file, every reply case of a worker, cancellation and the mends around the state.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "download/part_meta.h"
#include "download/seg_state.h"
#include "transfer_fixture.h"

namespace quillark::testing {
namespace {

using Kind = DownloadError::Kind;
namespace fs = std::filesystem;
constexpr std::uint64_t MiB = 1024 * 1024;
constexpr std::uint64_t kSize = 64 * MiB;

const std::string& big() {
  static const std::string bytes = pattern_bytes(kSize, 7);
  return bytes;
}

class Segmented : public TransferTest {
 protected:
  void SetUp() override {
    TransferTest::SetUp();
    server_.set_content("/big.bin", big());
    route_.workers = 8;
  }
  SegmentOutcome segmented(std::uint64_t size = kSize) {
    const DownloadItem it = item("big.bin", size);
    return download_segmented(part(), "test:id", recorder_.sink(), route_client(timings_), it, route_, cancel_,
                              {100, kSize + 100, 1, 2}, timings_);
  }
  fs::path part() const { return dir_ / "big.bin.part"; }
  std::vector<std::string> sorted_ranges() const {
    auto r = ranges();
    std::sort(r.begin(), r.end());
    return r;
  }
  // Replies to ranged requests through `fault` (given the honest reply and the request's index).
  void fault(std::function<void(FaultReply&, std::size_t)> f) {
    server_.set_handler([this, f](const FaultRequest& req, std::size_t n) {
      FaultReply reply = server_.serve(req);
      f(reply, n);
      return reply;
    });
  }
};

TEST_F(Segmented, FetchesTheChunksOverSeparateConnections) {
  ASSERT_TRUE(run({item("big.bin", kSize)}));
  EXPECT_TRUE(read_file(dir_ / "big.bin") == big());
  for (const auto* suffix : {".part", ".part.json", ".part.meta"}) {
    EXPECT_FALSE(fs::exists(dir_ / (std::string("big.bin") + suffix))) << suffix;
  }
  // 4 chunks of 16 MiB: 4 of the 8 workers found nothing to claim.
  EXPECT_EQ(sorted_ranges(), (std::vector<std::string>{"bytes=0-16777215", "bytes=16777216-33554431",
                                                       "bytes=33554432-50331647", "bytes=50331648-67108863"}));
  const auto downloading = recorder_.with_status("downloading");
  ASSERT_FALSE(downloading.empty());
  EXPECT_EQ(downloading[0].route, "测试线路 · 8 线程");
  EXPECT_EQ(recorder_.with_status("done").size(), 1u);
}

TEST_F(Segmented, AWorkerKeepsItsConnectionAcrossItsChunks) {
  // Four chunks for two workers: each fetches two of them over its one connection.
  route_.workers = 2;
  ASSERT_TRUE(run({item("big.bin", kSize)}));
  EXPECT_TRUE(read_file(dir_ / "big.bin") == big());
  EXPECT_EQ(sorted_ranges().size(), 4u);
  EXPECT_EQ(server_.connection_count(), 2u);
}

TEST_F(Segmented, OnlyLargeFilesOnRoutesWithWorkersAreSegmented) {
  // One byte under the threshold with 8 workers, or the threshold with 1: a single stream.
  const std::string just_under = big().substr(0, kSize - 1);
  server_.set_content("/under.bin", just_under);
  ASSERT_TRUE(run({item("under.bin", kSize - 1)}));
  EXPECT_EQ(ranges(), std::vector<std::string>{""});
  route_.workers = 1;
  ASSERT_TRUE(run({item("big.bin", kSize)}));
  EXPECT_EQ(ranges(), (std::vector<std::string>{"", ""}));
  EXPECT_TRUE(read_file(dir_ / "big.bin") == big());
}

// A run cut short, then the file changes on the server (same size): the chunks asked with "If-Range"
// come whole, so the run falls back to one stream that starts over; a range of the new version that a
// server sends despite the If-Range ends the run and empties the part. Never bytes of both versions.
TEST_F(Segmented, AChangedFileStartsOverInsteadOfSplicing) {
  const std::string changed = pattern_bytes(kSize, 8);
  for (const bool honours_if_range : {true, false}) {
    SCOPED_TRACE(honours_if_range ? "If-Range honoured" : "If-Range ignored");
    server_.set_content("/big.bin", big());
    fault([](FaultReply& reply, std::size_t n) {
      if (n >= 3) reply.drop_after = 0;
    });
    ASSERT_NE(segmented().kind, SegmentOutcome::Kind::Finished);
    ASSERT_NE(read_part_meta(part())->validator, "");

    server_.set_content("/big.bin", changed);
    server_.set_handler([&](const FaultRequest& req, std::size_t) {
      FaultRequest asked = req;
      if (!honours_if_range) std::erase_if(asked.headers, [](const auto& h) { return h.first == "If-Range"; });
      return server_.serve(asked);
    });
    const SegmentOutcome out = segmented();
    if (honours_if_range) {
      EXPECT_EQ(out.kind, SegmentOutcome::Kind::NoRanges);
      const auto single = run({item("big.bin", kSize)});
      ASSERT_TRUE(single) << single.error().message;
    } else {
      ASSERT_EQ(out.kind, SegmentOutcome::Kind::Failed);
      EXPECT_EQ(out.error, DownloadError::route("服务器上的文件换了新版本，已删除下载了一半的旧版本，将重新下载"));
      EXPECT_FALSE(fs::exists(part()));
      ASSERT_EQ(segmented().kind, SegmentOutcome::Kind::Finished);
    }
    EXPECT_TRUE(read_file(dir_ / "big.bin") == changed);
    fs::remove(dir_ / "big.bin");
  }
}

TEST_F(Segmented, ResumesEveryChunkFromItsState) {
  SegState state = layout_seg_state(kSize, 0);
  state.done = {16 * MiB, 4 * MiB, 0, 16 * MiB};
  std::string on_disk(kSize, '\0');
  on_disk.replace(0, 20 * MiB, big().substr(0, 20 * MiB));
  on_disk.replace(48 * MiB, 16 * MiB, big().substr(48 * MiB));
  write_file(part(), on_disk);
  write_file(state_path_of(part()), write_seg_state(state));
  write_part_meta(part(), {kSize, 0});
  const auto out = segmented();
  ASSERT_EQ(out.kind, SegmentOutcome::Kind::Finished) << out.error.message;
  EXPECT_EQ(sorted_ranges(), (std::vector<std::string>{"bytes=20971520-33554431", "bytes=33554432-50331647"}));
  EXPECT_TRUE(read_file(dir_ / "big.bin") == big());
}

TEST_F(Segmented, StateClaimsBeyondThePartAreCutBack) {
  // The state says chunk 1 is complete, but the part file ends 1 MiB into it.
  SegState state = layout_seg_state(kSize, 0);
  state.done = {16 * MiB, 16 * MiB, 0, 0};
  write_file(part(), big().substr(0, 17 * MiB));
  write_file(state_path_of(part()), write_seg_state(state));
  write_part_meta(part(), {kSize, 0});
  ASSERT_EQ(segmented().kind, SegmentOutcome::Kind::Finished);
  EXPECT_EQ(sorted_ranges(), (std::vector<std::string>{"bytes=17825792-33554431", "bytes=33554432-50331647",
                                                       "bytes=50331648-67108863"}));
  EXPECT_TRUE(read_file(dir_ / "big.bin") == big());
}

TEST_F(Segmented, AStateWhoseBaseIsBeyondThePartIsNotTrusted) {
  // The state counts 32 MiB as present before its chunks, but the part holds 1 MiB: fetching only the
  // chunks would leave zeros where the missing base bytes belong.
  SegState state = layout_seg_state(kSize, 32 * MiB);
  ASSERT_EQ(state.done.size(), 2u);
  write_file(part(), big().substr(0, 1 * MiB));
  write_file(state_path_of(part()), write_seg_state(state));
  write_part_meta(part(), {kSize, 0});
  ASSERT_EQ(segmented().kind, SegmentOutcome::Kind::Finished);
  EXPECT_EQ(sorted_ranges().front(), "bytes=0-16777215");
  EXPECT_TRUE(read_file(dir_ / "big.bin") == big());
}

TEST_F(Segmented, UntrustedStatesAndOverlongPartsStartFromNothing) {
  const std::string cases[] = {
      "garbage",
      R"({"size":1000,"base":0,"chunk":16777216,"done":[1000]})",          // another size
      R"({"size":67108864,"base":0,"chunk":16777216,"done":[16777216]})",  // wrong chunk count
      "",  // no state at all, but a part longer than the file
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(text);
    write_file(part(), std::string(text.empty() ? kSize + 10 : 8 * MiB, '\0'));  // zeros: holes, not data
    if (!text.empty()) write_file(state_path_of(part()), text);
    const auto before = server_.request_count();
    ASSERT_EQ(segmented().kind, SegmentOutcome::Kind::Finished);
    auto all = ranges();
    std::vector<std::string> these(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
    std::sort(these.begin(), these.end());
    EXPECT_EQ(these.front(), "bytes=0-16777215");
    EXPECT_EQ(these.size(), 4u);
    EXPECT_TRUE(read_file(dir_ / "big.bin") == big());
    fs::remove(dir_ / "big.bin");
  }
}

TEST_F(Segmented, NoWorkerStartsWhenTheStateCannotBeWritten) {
  fs::create_directories(state_path_of(part()));  // a folder where the state file must go
  const auto out = segmented();
  ASSERT_EQ(out.kind, SegmentOutcome::Kind::Failed);
  EXPECT_EQ(out.error.kind, Kind::Fatal);
  EXPECT_TRUE(out.error.message.starts_with("写入文件失败：")) << out.error.message;
  EXPECT_EQ(server_.request_count(), 0u);
}

TEST_F(Segmented, RangesNotHonouredFallBackToOneStream) {
  // Each fault makes the run end with NoRanges; download_file then fetches the file as one stream.
  const std::function<void(FaultReply&)> faults[] = {
      [](FaultReply& r) { r.status = 200, r.offset = 0, r.length = kSize, r.without_header("Content-Range"); },
      [](FaultReply& r) { r.without_header("Content-Range"); },
      [](FaultReply& r) { r.header("Content-Range", "bytes */" + std::to_string(kSize + 1)); },
      [](FaultReply& r) {  // the bytes of another offset, labelled as what they are
        r.offset += MiB;
        r.header("Content-Range", "bytes " + std::to_string(r.offset) + "-" + std::to_string(r.offset + r.length - 1) +
                                      "/" + std::to_string(kSize));
      },
      [](FaultReply& r) { r.header("Content-Type", "multipart/byteranges; boundary=z"); },
  };
  for (const auto& f : faults) {
    server_.set_handler([&](const FaultRequest& req, std::size_t) {
      FaultReply reply = server_.serve(req);
      if (req.header("Range") && req.header("Range")->find('-') + 1 != req.header("Range")->size()) f(reply);
      return reply;
    });
    ASSERT_EQ(segmented().kind, SegmentOutcome::Kind::NoRanges);
    // Nothing landed at a wrong offset: every byte on disk is either a hole or the right byte.
    const std::string on_disk = read_file(part());
    const std::string zeros(4096, '\0');
    std::size_t wrong = 0;
    for (std::size_t at = 0; at < on_disk.size(); at += zeros.size()) {
      const std::string_view block = std::string_view(on_disk).substr(at, zeros.size());
      wrong += block != std::string_view(big()).substr(at, block.size()) && block != zeros.substr(0, block.size());
    }
    EXPECT_EQ(wrong, 0u);
    ASSERT_TRUE(run({item("big.bin", kSize)}));
    EXPECT_TRUE(read_file(dir_ / "big.bin") == big());
    fs::remove(dir_ / "big.bin");
  }
}

TEST_F(Segmented, WorkerReplyCasesEndTheRunWithTheirFailure) {
  struct Case {
    const char* what;
    std::function<void(FaultReply&)> fault;
    DownloadError want;
    std::size_t requests;  // with one worker
  };
  auto status = [](int code, std::string type, std::string body) {
    return [=](FaultReply& r) {
      r.status = code;
      r.content.clear();
      r.body = body;
      r.header("Content-Type", type);
    };
  };
  const Case cases[] = {
      {"html 206", [](FaultReply& r) { r.header("Content-Type", "text/html"); },
       DownloadError::route("线路被服务器防火墙拦截（返回了安全检查网页）"), 1},
      {"html 403", status(403, "text/html", "<html/>"),
       DownloadError::route("线路被服务器防火墙拦截（返回了安全检查网页）"), 1},
      {"403", status(403, "text/plain", "nope"), DownloadError::refused("服务器拒绝下载：nope"), 1},
      {"404", status(404, "text/plain", ""), DownloadError::fatal("下载失败：HTTP 404"), 4},
      {"503", status(503, "text/plain", ""), DownloadError::route("服务器繁忙（HTTP 503）"), 4},
      {"429 alone", status(429, "text/plain", ""), DownloadError::route("服务器繁忙（HTTP 429）"), 21},
      {"drops", [](FaultReply& r) { r.drop_after = 1000; }, DownloadError::route("网络中断"), 4},
      {"stalls", [](FaultReply& r) { r.stall_after = 10, r.stall_for = std::chrono::milliseconds(3000); },
       DownloadError::route("网络中断"), 4},
      {"no head", [](FaultReply& r) { r.head_delay = std::chrono::milliseconds(3000); },
       DownloadError::route("连接超时"), 4},
  };
  route_.workers = 1;
  // Short enough to keep the stall cases quick, long enough that a loaded machine answers a healthy
  // request in time; the faults stall well beyond it.
  timings_.body_stall = std::chrono::milliseconds(500);
  timings_.min_response_timeout = std::chrono::milliseconds(500);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(part());
    fs::remove(state_path_of(part()));
    const auto before = server_.request_count();
    fault([&](FaultReply& r, std::size_t) { c.fault(r); });
    const auto out = segmented();
    ASSERT_EQ(out.kind, SegmentOutcome::Kind::Failed);
    EXPECT_EQ(out.error, c.want);
    EXPECT_EQ(server_.request_count() - before, c.requests);
    EXPECT_TRUE(fs::exists(state_path_of(part())));  // kept for the next attempt
  }
}

TEST_F(Segmented, ABusyServerThinsTheWorkersButNeverToNone) {
  // Every first request of a connection gets 429: workers give way until one is left, which waits
  // and retries and fetches everything.
  std::atomic<int> busy{0};
  fault([&](FaultReply& r, std::size_t n) {
    if (n < 6) {
      ++busy;
      r.status = 429;
      r.content.clear();
      r.without_header("Content-Range");
    }
  });
  ASSERT_EQ(segmented().kind, SegmentOutcome::Kind::Finished);
  EXPECT_TRUE(read_file(dir_ / "big.bin") == big());
  EXPECT_EQ(busy.load(), 6);
}

TEST_F(Segmented, TheFirstFailureWins) {
  route_.workers = 4;
  fault([&](FaultReply& r, std::size_t n) {
    r.status = n == 0 ? 404 : 403;
    r.content.clear();
    r.header("Content-Type", "text/plain");
    if (n == 0) r.head_delay = std::chrono::milliseconds(0);
    if (n != 0) r.head_delay = std::chrono::milliseconds(200);
  });
  const auto out = segmented();
  ASSERT_EQ(out.kind, SegmentOutcome::Kind::Failed);
  EXPECT_EQ(out.error.kind, Kind::Refused);  // the 404 still had attempts left when the 403s came
}

TEST_F(Segmented, CancelSavesTheStateAndSendsOneRecord) {
  server_.set_rate_limit(8 * MiB);  // per connection: the run takes ~2 s
  // Cancelled as soon as the state holds bytes, however long a loaded machine takes to get there (a
  // fixed delay may fall before the first body byte). Records come from the calling thread.
  std::chrono::steady_clock::time_point cancelled_at;
  recorder_.on_record = [&](const DownloadProgress& p) {
    if (p.status == "downloading" && p.done > 100 && !cancel_->cancelled()) {
      cancelled_at = std::chrono::steady_clock::now();
      cancel_->cancel();
    }
  };
  const auto out = segmented();
  const auto latency = std::chrono::steady_clock::now() - cancelled_at;
  recorder_.on_record = nullptr;
  ASSERT_EQ(out.kind, SegmentOutcome::Kind::Failed);
  EXPECT_EQ(out.error, DownloadError::cancelled());
  EXPECT_LT(latency, std::chrono::seconds(1));
  const auto cancelled = recorder_.with_status("cancelled");
  ASSERT_EQ(cancelled.size(), 1u);
  EXPECT_EQ(cancelled[0].route, "测试线路");
  EXPECT_EQ(cancelled[0].message, "已暂停，下次点下载会接着下");
  const auto state = read_seg_state(read_file(state_path_of(part())));
  ASSERT_TRUE(state);
  EXPECT_EQ(cancelled[0].done, 100 + bytes_on_disk(*state));
  EXPECT_GT(bytes_on_disk(*state), 0u);
  EXPECT_LT(bytes_on_disk(*state), kSize);
  // Resumable from the saved state.
  server_.set_rate_limit(0);
  cancel_ = make_cancel_flag();  // a new download, as a new command call registers
  const auto before = server_.request_count();
  ASSERT_EQ(segmented().kind, SegmentOutcome::Kind::Finished);
  // No chunk the saved state holds bytes of is asked for from its start again (which chunks those are
  // depends on how far each worker got before the cancel).
  for (std::size_t k = 0; k < state->done.size(); ++k) {
    if (state->done[k] == 0) continue;
    const ChunkBounds b = chunk_bounds(*state, k);
    for (std::size_t i = before; i < server_.request_count(); ++i) {
      EXPECT_NE(server_.requests()[i].header("Range"), byte_range(b.start, b.end - 1));
    }
  }
  EXPECT_TRUE(read_file(dir_ / "big.bin") == big());
}

TEST_F(Segmented, ProgressRecordsAndTheSlowRoute) {
  route_.min_speed = 1e12;
  server_.set_rate_limit(4 * MiB);  // per connection: the whole file would take ~4 s
  // Long enough that bytes flow before the route is judged, even on a loaded machine.
  timings_.slow_grace = std::chrono::milliseconds(1500);
  const auto out = segmented();
  ASSERT_EQ(out.kind, SegmentOutcome::Kind::Failed);
  EXPECT_EQ(out.error, DownloadError::route("下载速度过慢"));
  const auto records = recorder_.with_status("downloading");
  ASSERT_GE(records.size(), 3u);
  EXPECT_EQ(records[0].speed, 0.0);  // no sample before the first interval
  for (const auto& r : records) {
    EXPECT_EQ(r.total, kSize + 100);
    EXPECT_GE(r.done, 100u);
    EXPECT_EQ(r.file_index, 1u);
    EXPECT_EQ(r.file_count, 2u);
  }
  // Some sample measured the flow (a single tick may see no new bytes when the server is held up).
  EXPECT_TRUE(std::any_of(records.begin(), records.end(), [](const auto& r) { return r.speed > 0.0; }));
  EXPECT_TRUE(recorder_.with_status("done").empty());
}

TEST_F(Segmented, AModelFileFailingItsCheckIsDeleted) {
  // 64 MiB of "model" that does not start with GGUF.
  const DownloadItem it{server_.url("/big.bin"), dir_ / "big.gguf", kSize, std::nullopt};
  const auto out = download_segmented(dir_ / "big.gguf.part", "test:id", recorder_.sink(), route_client(timings_), it,
                                      route_, cancel_, {0, kSize, 0, 1}, timings_);
  ASSERT_EQ(out.kind, SegmentOutcome::Kind::Failed);
  EXPECT_EQ(out.error.kind, Kind::Route);
  EXPECT_NE(out.error.message.find("不是 GGUF 格式的文件"), std::string::npos) << out.error.message;
  EXPECT_FALSE(fs::exists(dir_ / "big.gguf.part"));
  EXPECT_FALSE(fs::exists(dir_ / "big.gguf"));
}

}  // namespace
}  // namespace quillark::testing
