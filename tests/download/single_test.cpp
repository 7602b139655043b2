// The single stream of download_file against the fault server: every response case with its message
// and outcome, resumption, the part metadata rules, cancellation and the checks before the rename.
#include <gtest/gtest.h>

#include <thread>

#include "download/part_meta.h"
#include "download/seg_state.h"
#include "transfer_fixture.h"

namespace quillark::testing {
namespace {

using Kind = DownloadError::Kind;
namespace fs = std::filesystem;

const std::string kFile = pattern_bytes(5000);

class SingleStream : public TransferTest {};

TEST_F(SingleStream, DownloadsAndReportsDone) {
  server_.set_content("/a.bin", kFile);
  server_.set_content("/b.bin", pattern_bytes(300, 2));
  ASSERT_TRUE(run({item("a.bin", 5000), item("b.bin", 0)}));
  EXPECT_EQ(read_file(dir_ / "a.bin"), kFile);
  EXPECT_EQ(read_file(dir_ / "b.bin"), pattern_bytes(300, 2));
  EXPECT_FALSE(fs::exists(dir_ / "a.bin.part"));
  EXPECT_FALSE(fs::exists(dir_ / "a.bin.part.meta"));
  const auto done = recorder_.with_status("done");
  ASSERT_EQ(recorder_.records().back().status, "done");
  ASSERT_EQ(done.size(), 1u);
  // The unknown size of b.bin joins the total once its length is declared.
  EXPECT_EQ(done[0].done, 5300u);
  EXPECT_EQ(done[0].total, 5300u);
  EXPECT_EQ(done[0].file_index, 2u);
  EXPECT_EQ(done[0].file_count, 2u);
  EXPECT_EQ(done[0].message, "下载完成");
  EXPECT_EQ(done[0].route, "测试线路");
}

TEST_F(SingleStream, EmptyListSendsOneDoneRecord) {
  ASSERT_TRUE(run({}));
  const auto records = recorder_.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0], (DownloadProgress{"test:id", "done", 0, 0, 0.0, 0, 0, "下载完成", "测试线路"}));
}

TEST_F(SingleStream, ResumesWithARangeAndAppends) {
  server_.set_content("/a.bin", kFile);
  write_file(dir_ / "a.bin.part", kFile.substr(0, 1000));
  ASSERT_TRUE(run({item("a.bin", 5000)}));
  EXPECT_EQ(ranges(), std::vector<std::string>{"bytes=1000-"});
  EXPECT_EQ(read_file(dir_ / "a.bin"), kFile);
}

TEST_F(SingleStream, A200ToARangeRewritesThePartAndRecordsItsSize) {
  server_.set_content("/a.bin", kFile);
  server_.set_handler([&](const FaultRequest& req, std::size_t) {
    FaultRequest plain = req;
    plain.headers.clear();  // ignore the range: the whole file with 200 …
    FaultReply reply = server_.serve(plain);
    reply.drop_after = 2000;  // … and the connection drops part-way
    return reply;
  });
  write_file(dir_ / "a.bin.part", std::string(1000, 'x'));
  const auto r = run({item("a.bin", 5000)});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Kind::Route);
  EXPECT_TRUE(r.error().message.starts_with("网络中断：")) << r.error().message;
  EXPECT_EQ(read_file(dir_ / "a.bin.part"), kFile.substr(0, 2000));
  // The record keeps the size and the version the reply named.
  EXPECT_EQ(read_file(dir_ / "a.bin.part.meta"),
            R"({"size":5000,"mismatch":0,"validator":"\"v1-5000\"","url":")" + server_.url("/a.bin") + R"("})");
  // The next call resumes from 2000, for that version only, and finishes.
  server_.set_handler(nullptr);
  ASSERT_TRUE(run({item("a.bin", 5000)}));
  EXPECT_EQ(ranges().back(), "bytes=2000-");
  EXPECT_EQ(server_.requests().back().header("If-Range"), "\"v1-5000\"");
  EXPECT_EQ(read_file(dir_ / "a.bin"), kFile);
  EXPECT_FALSE(fs::exists(dir_ / "a.bin.part.meta"));
}

// A part of one version is never continued with bytes of another: the resumed range asks "If-Range"
// with the part's version, and a server that sends the new version whole (or, ignoring If-Range, a
// range of it named by its ETag) starts the part over.
TEST_F(SingleStream, AChangedFileStartsOverInsteadOfSplicing) {
  const std::string changed = pattern_bytes(5000, 9);
  for (const bool honours_if_range : {true, false}) {
    SCOPED_TRACE(honours_if_range ? "If-Range honoured" : "If-Range ignored");
    fs::remove(dir_ / "a.bin");
    server_.set_content("/a.bin", kFile);
    server_.set_handler([&](const FaultRequest& req, std::size_t) {
      FaultReply reply = server_.serve(req);
      reply.drop_after = 2000;
      return reply;
    });
    ASSERT_FALSE(run({item("a.bin", 5000)}));
    ASSERT_EQ(read_file(dir_ / "a.bin.part"), kFile.substr(0, 2000));

    server_.set_content("/a.bin", changed);  // the same size, other bytes
    server_.set_handler([&](const FaultRequest& req, std::size_t) {
      FaultRequest asked = req;
      if (!honours_if_range) std::erase_if(asked.headers, [](const auto& h) { return h.first == "If-Range"; });
      return server_.serve(asked);
    });
    const std::size_t before = server_.request_count();
    ASSERT_TRUE(run({item("a.bin", 5000)}));
    EXPECT_TRUE(read_file(dir_ / "a.bin") == changed);
    EXPECT_EQ(server_.requests()[before].header("If-Range"),
              "\"v" + std::to_string(honours_if_range ? 1 : 3) + "-5000\"");
  }
}

TEST_F(SingleStream, ResponseStatusesGiveTheirErrors) {
  struct Case {
    int status;
    std::string content_type, body;
    Kind kind;
    std::string message;
  };
  const Case cases[] = {
      {401, "text/plain", " no entry ", Kind::Refused, "服务器拒绝下载：no entry"},
      {403, "application/json", R"({"error":"gated"})", Kind::Refused, "gated"},
      {403, "text/html", "<html>x</html>", Kind::Refused, "服务器拒绝下载（HTTP 403）"},
      {429, "text/plain", "", Kind::Route, "服务器繁忙（HTTP 429）"},
      {500, "text/plain", "", Kind::Route, "服务器繁忙（HTTP 500）"},
      {503, "text/html", "<html/>", Kind::Route, "服务器繁忙（HTTP 503）"},
      {404, "text/plain", "", Kind::Fatal, "下载失败：HTTP 404"},
      {416, "text/plain", "", Kind::Fatal, "下载失败：HTTP 416"},  // no range asked: nothing to mend
      {301, "text/plain", "", Kind::Fatal, "下载失败：HTTP 301"},  // a redirect without a target
      {200, "Text/HTML; charset=utf-8", "<html>check</html>", Kind::Route,
       "线路被服务器防火墙拦截（返回了安全检查网页）"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    server_.set_handler([&](const FaultRequest&, std::size_t) {
      FaultReply reply;
      reply.status = c.status;
      reply.body = c.body;
      reply.header("Content-Type", c.content_type);
      return reply;
    });
    const auto r = run({item("a.bin", 5000)});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), (DownloadError{c.kind, c.message}));
    EXPECT_FALSE(fs::exists(dir_ / "a.bin.part"));
    EXPECT_TRUE(recorder_.with_status("done").empty());
  }
}

TEST_F(SingleStream, NoHeadInTimeIsATimeOutAndARefusedConnectionAFailure) {
  server_.set_content("/a.bin", kFile);
  server_.set_handler([&](const FaultRequest& req, std::size_t) {
    FaultReply reply = server_.serve(req);
    reply.head_delay = std::chrono::milliseconds(1500);
    return reply;
  });
  route_.response_timeout = 2;  // below 3: counts as 3 units (300 ms here)
  const auto started = std::chrono::steady_clock::now();
  auto r = run({item("a.bin", 5000)});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), DownloadError::route("连接超时"));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1200));

  DownloadItem closed = item("a.bin", 5000);
  closed.url = "http://127.0.0.1:1/a.bin";
  r = run({closed});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Kind::Route);
  EXPECT_TRUE(r.error().message.starts_with("连接失败：")) << r.error().message;
}

TEST_F(SingleStream, ResponseTimeOutBelowThreeCountsAsThree) {
  timings_.response_timeout_unit = std::chrono::seconds(1);
  timings_.min_response_timeout = std::chrono::seconds(3);
  for (std::uint64_t t : {0, 1, 2, 3}) {
    route_.response_timeout = t;
    EXPECT_EQ(route_request(route_, "http://x/", "", cancel_, timings_).head_timeout, std::chrono::seconds(3));
  }
  route_.response_timeout = 45;
  EXPECT_EQ(route_request(route_, "http://x/", "", cancel_, timings_).head_timeout, std::chrono::seconds(45));
}

TEST_F(SingleStream, AStalledOrDroppedBodyKeepsThePart) {
  server_.set_content("/a.bin", kFile);
  server_.set_handler([&](const FaultRequest& req, std::size_t n) {
    FaultReply reply = server_.serve(req);
    if (n == 0) {
      reply.stall_after = 1500;
      reply.stall_for = std::chrono::milliseconds(3000);
    }
    if (n == 1) reply.drop_after = 1000;
    return reply;
  });
  auto r = run({item("a.bin", 5000)});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), DownloadError::route("下载卡住超过 30 秒"));
  EXPECT_EQ(read_file(dir_ / "a.bin.part"), kFile.substr(0, 1500));
  r = run({item("a.bin", 5000)});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("网络中断：")) << r.error().message;
  EXPECT_EQ(read_file(dir_ / "a.bin.part"), kFile.substr(0, 2500));
  ASSERT_TRUE(run({item("a.bin", 5000)}));
  EXPECT_EQ(ranges(), (std::vector<std::string>{"", "bytes=1500-", "bytes=2500-"}));
  EXPECT_EQ(read_file(dir_ / "a.bin"), kFile);
}

TEST_F(SingleStream, ABodyOfTheWrongLengthIsNotFinished) {
  // Close-delimited bodies (no Content-Length), so only the length on disk tells.
  const struct {
    std::string body;
    std::string message;
    bool part_kept;
  } cases[] = {
      {kFile.substr(0, 4000), "文件不完整（4000/5000），将继续下载", true},
      {kFile + "extra", "文件大小不对（5005/5000），将重新下载", false},
  };
  for (const auto& c : cases) {
    server_.set_handler([&](const FaultRequest&, std::size_t) {
      FaultReply reply;
      reply.body = c.body;
      reply.declare_length = false;
      return reply;
    });
    const auto r = run({item("a.bin", 5000)});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), DownloadError::route(c.message));
    EXPECT_EQ(fs::exists(dir_ / "a.bin.part"), c.part_kept);
    EXPECT_FALSE(fs::exists(dir_ / "a.bin"));
    fs::remove(dir_ / "a.bin.part");
  }
}

TEST_F(SingleStream, MismatchedTotalsAreCountedThenRestarted) {
  const std::string other = pattern_bytes(6000, 3);
  server_.set_content("/a.bin", other);  // the route now serves a 6000-byte file
  write_file(dir_ / "a.bin.part", kFile.substr(0, 1000));
  write_part_meta(dir_ / "a.bin.part", {5000, 0});
  for (std::uint32_t count = 1; count <= 3; ++count) {
    const auto r = run({item("a.bin", 7000)});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), DownloadError::route("这条线路上的文件和已下载的部分版本不一致（6000/5000），换线路接着下"));
    EXPECT_EQ(read_part_meta(dir_ / "a.bin.part"), (PartMeta{5000, count}));
    EXPECT_EQ(fs::file_size(dir_ / "a.bin.part"), 1000u);
  }
  // The fourth time: part and metadata go, the file is fetched whole on the same route.
  ASSERT_TRUE(run({item("a.bin", 7000)}));
  EXPECT_EQ(ranges(), (std::vector<std::string>{"bytes=1000-", "bytes=1000-", "bytes=1000-", "bytes=1000-", ""}));
  EXPECT_EQ(read_file(dir_ / "a.bin"), other);
}

TEST_F(SingleStream, ATotalEqualToTheItemSizeRestartsAtOnce) {
  server_.set_content("/a.bin", kFile);
  write_file(dir_ / "a.bin.part", std::string(1000, 'x'));
  write_part_meta(dir_ / "a.bin.part", {4000, 0});  // recorded for an older version of the file
  ASSERT_TRUE(run({item("a.bin", 5000)}));
  EXPECT_EQ(ranges(), (std::vector<std::string>{"bytes=1000-", ""}));
  EXPECT_EQ(read_file(dir_ / "a.bin"), kFile);
}

TEST_F(SingleStream, PartsOnDiskAreTakenUpByTheirSize) {
  server_.set_content("/a.bin", kFile);
  // Complete with its metadata: moved into place without a request.
  write_file(dir_ / "a.bin.part", kFile);
  write_part_meta(dir_ / "a.bin.part", {5000, 0});
  ASSERT_TRUE(run({item("a.bin", 5000)}));
  EXPECT_EQ(server_.request_count(), 0u);
  EXPECT_EQ(read_file(dir_ / "a.bin"), kFile);
  EXPECT_FALSE(fs::exists(dir_ / "a.bin.part.meta"));
  // Longer than the file: rewritten from the start, without a range.
  write_file(dir_ / "b.bin.part", std::string(6000, 'x'));
  ASSERT_TRUE(run({item("b.bin", 5000, "/a.bin")}));
  EXPECT_EQ(ranges(), std::vector<std::string>{""});
  EXPECT_EQ(read_file(dir_ / "b.bin"), kFile);
  // The same when the server answers the plain request with a 206 of the whole file: the part is
  // rewritten, never appended to.
  write_file(dir_ / "c.bin.part", std::string(6000, 'x'));
  server_.set_handler([&](const FaultRequest& req, std::size_t) {
    FaultReply reply = server_.serve(req);
    reply.status = 206;
    reply.header("Content-Range", "bytes 0-4999/5000");
    return reply;
  });
  ASSERT_TRUE(run({item("c.bin", 5000, "/a.bin")}));
  EXPECT_EQ(read_file(dir_ / "c.bin"), kFile);
}

TEST_F(SingleStream, PresentDestinationsAreSkippedUnlessTheyFailTheirCheck) {
  server_.set_content("/m.GGUF", std::string("GGUF") + pattern_bytes(2 * 1024 * 1024));
  write_file(dir_ / "any.bin", "already here");
  const std::string page = "<!DOCTYPE html><html>blocked</html>" + std::string(100, ' ');
  write_file(dir_ / "m.GGUF", page);
  write_file(dir_ / "page.txt", page);
  ASSERT_TRUE(run({item("any.bin", 0), item("page.txt", page.size()), item("m.GGUF", 0)}));
  // Only the model file that held a web page was fetched again.
  ASSERT_EQ(server_.request_count(), 1u);
  EXPECT_EQ(server_.requests()[0].target, "/m.GGUF");
  EXPECT_EQ(read_file(dir_ / "any.bin"), "already here");
  EXPECT_EQ(read_file(dir_ / "page.txt"), page);
  EXPECT_EQ(fs::file_size(dir_ / "m.GGUF"), 4u + 2 * 1024 * 1024);
  EXPECT_EQ(recorder_.with_status("done").at(0).done, 12 + page.size() + 4 + 2 * 1024 * 1024);
}

TEST_F(SingleStream, AModelFileThatIsAWebPageIsDeletedNotFinished) {
  server_.set_handler([](const FaultRequest&, std::size_t) {
    FaultReply reply;
    reply.body = "<html><body>please log in</body></html>";
    reply.header("Content-Type", "application/octet-stream");  // a page the type does not give away
    return reply;
  });
  const auto r = run({item("model.gguf", 0)});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Kind::Route);
  EXPECT_NE(r.error().message.find("下载到的是一个网页"), std::string::npos) << r.error().message;
  EXPECT_FALSE(fs::exists(dir_ / "model.gguf"));
  EXPECT_FALSE(fs::exists(dir_ / "model.gguf.part"));
}

TEST_F(SingleStream, AnExpectedDigestIsCheckedBeforeTheRename) {
  server_.set_content("/a.bin", kFile);
  DownloadItem good = item("a.bin", 5000);
  good.sha256 = file_sha256_of(kFile);
  ASSERT_TRUE(run({good}));
  EXPECT_EQ(read_file(dir_ / "a.bin"), kFile);

  DownloadItem bad = item("b.bin", 5000, "/a.bin");
  bad.sha256 = std::string(64, '0');
  const auto r = run({bad});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), DownloadError::route("文件校验失败（SHA-256 不一致），已删除，将重新下载"));
  EXPECT_FALSE(fs::exists(dir_ / "b.bin"));
  EXPECT_FALSE(fs::exists(dir_ / "b.bin.part"));

  // A present destination with the right size but another digest is fetched again.
  write_file(dir_ / "c.bin", std::string(5000, 'z'));
  DownloadItem present = item("c.bin", 5000, "/a.bin");
  present.sha256 = file_sha256_of(kFile);
  ASSERT_TRUE(run({present}));
  EXPECT_EQ(read_file(dir_ / "c.bin"), kFile);
}

TEST_F(SingleStream, A416ReadsWhereTheFileEnds) {
  server_.set_content("/a.bin", kFile);
  // The part already holds the whole file of unknown size: the 416 says so, and it is finished.
  write_file(dir_ / "a.bin.part", kFile);
  ASSERT_TRUE(run({item("a.bin", 0)}));
  EXPECT_EQ(ranges(), std::vector<std::string>{"bytes=5000-"});
  EXPECT_EQ(read_file(dir_ / "a.bin"), kFile);
  // A part longer than the server's file (unknown size): started again once, whole.
  write_file(dir_ / "b.bin.part", kFile + "tail");
  ASSERT_TRUE(run({item("b.bin", 0, "/a.bin")}));
  EXPECT_EQ(ranges(), (std::vector<std::string>{"bytes=5000-", "bytes=5004-", ""}));
  EXPECT_EQ(read_file(dir_ / "b.bin"), kFile);
}

TEST_F(SingleStream, A206ThatIsNotTheAskedRangeIsNeverWritten) {
  server_.set_content("/a.bin", kFile);
  const std::function<void(FaultReply&)> faults[] = {
      [](FaultReply& r) {  // the bytes from the start, labelled as such
        r.header("Content-Range", "bytes 0-3999/5000");
        r.offset = 0;
      },
      [](FaultReply& r) { r.without_header("Content-Range"); },
      [](FaultReply& r) { r.header("Content-Type", "multipart/byteranges; boundary=x"); },
  };
  for (const auto& fault : faults) {
    server_.set_handler([&](const FaultRequest& req, std::size_t) {
      FaultReply reply = server_.serve(req);
      fault(reply);
      return reply;
    });
    write_file(dir_ / "a.bin.part", kFile.substr(0, 1000));
    const auto r = run({item("a.bin", 5000)});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), DownloadError::route("服务器返回的数据范围不对，换线路接着下"));
    EXPECT_EQ(read_file(dir_ / "a.bin.part"), kFile.substr(0, 1000));
  }
}

TEST_F(SingleStream, SegmentStateLeftBehindCutsThePartToWhatItProves) {
  server_.set_content("/a.bin", kFile);
  // A state that proves the first 3000 bytes (one chunk of a layout over the whole file).
  SegState state = layout_seg_state(5000, 0);
  state.done = {3000};
  write_file(dir_ / "a.bin.part", kFile.substr(0, 3000) + std::string(2000, '\0'));
  write_file(dir_ / "a.bin.part.json", write_seg_state(state));
  ASSERT_TRUE(run({item("a.bin", 5000)}));
  EXPECT_EQ(ranges(), std::vector<std::string>{"bytes=3000-"});
  EXPECT_EQ(read_file(dir_ / "a.bin"), kFile);
  EXPECT_FALSE(fs::exists(dir_ / "a.bin.part.json"));

  // A state that cannot be trusted proves nothing: the part is emptied, never taken as data.
  for (const std::string& bad : {std::string("{not json"), std::string("\xff\xfe"),
                                 std::string(R"({"size":5000,"base":0,"chunk":16777216,"done":[9000]})")}) {
    write_file(dir_ / "b.bin.part", std::string(4000, '\0'));
    write_file(dir_ / "b.bin.part.json", bad);
    ASSERT_TRUE(run({item("b.bin", 5000, "/a.bin")}));
    EXPECT_EQ(ranges().back(), "");
    EXPECT_EQ(read_file(dir_ / "b.bin"), kFile);
    EXPECT_FALSE(fs::exists(dir_ / "b.bin.part.json"));
    fs::remove(dir_ / "b.bin");
  }
}

TEST_F(SingleStream, CancelStopsWithinASecondEvenInAStall) {
  server_.set_content("/a.bin", kFile);
  server_.set_handler([&](const FaultRequest& req, std::size_t) {
    FaultReply reply = server_.serve(req);
    reply.stall_after = 2000;
    reply.stall_for = std::chrono::milliseconds(5000);
    return reply;
  });
  timings_.body_stall = std::chrono::seconds(10);
  std::chrono::steady_clock::time_point cancelled_at;
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the body is stalled by now
    cancelled_at = std::chrono::steady_clock::now();
    cancel_->cancel();
  });
  const auto r = run({item("a.bin", 5000)});
  canceller.join();
  const auto latency = std::chrono::steady_clock::now() - cancelled_at;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), DownloadError::cancelled());
  EXPECT_LT(latency, std::chrono::seconds(1));
  const auto cancelled = recorder_.with_status("cancelled");
  ASSERT_EQ(cancelled.size(), 1u);
  EXPECT_EQ(cancelled[0].message, "已暂停，下次点下载会接着下");
  EXPECT_EQ(cancelled[0].speed, 0.0);
  EXPECT_EQ(recorder_.records().back().status, "cancelled");
  const auto kept = fs::file_size(dir_ / "a.bin.part");
  EXPECT_GT(kept, 0u);
  // Resumable: a later call continues from the part's length.
  server_.set_handler(nullptr);
  cancel_ = make_cancel_flag();  // a new download, as a new command call registers
  ASSERT_TRUE(run({item("a.bin", 5000)}));
  EXPECT_EQ(ranges().back(), "bytes=" + std::to_string(kept) + "-");
  EXPECT_EQ(read_file(dir_ / "a.bin"), kFile);
}

TEST_F(SingleStream, SlowRoutesAreJudgedPerStream) {
  route_.min_speed = 1e12;  // nothing local is this fast
  server_.set_content("/a.bin", pattern_bytes(400'000));
  server_.set_rate_limit(500'000);
  auto r = run({item("a.bin", 400'000)});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), DownloadError::route("下载速度过慢"));
  EXPECT_GT(fs::file_size(dir_ / "a.bin.part"), 0u);

  // A first file that takes long (its head waits 1 s) does not make the second, fast stream look
  // slow: the average is taken over each stream alone.
  fs::remove(dir_ / "a.bin.part");
  route_.min_speed = 400'000;
  server_.set_content("/slow.bin", "tiny");
  server_.set_handler([&](const FaultRequest& req, std::size_t) {
    FaultReply reply = server_.serve(req);
    if (req.target == "/slow.bin") reply.head_delay = std::chrono::milliseconds(1000);
    return reply;
  });
  route_.response_timeout = 30;  // 3 s in test units
  server_.set_rate_limit(1'000'000);
  ASSERT_TRUE(run({item("slow.bin", 4), item("a.bin", 400'000)}));
}

TEST_F(SingleStream, RouteHeadersAreSentInOrder) {
  server_.set_content("/a.bin", kFile);
  route_.headers = {{"Authorization", "Bearer t0k"}, {"X-Two", "2"}};
  ASSERT_TRUE(run({item("a.bin", 5000)}));
  const auto req = server_.requests().at(0);
  EXPECT_EQ(req.header("Authorization"), "Bearer t0k");
  EXPECT_EQ(req.header("User-Agent"), "Quillark/0.1");
  std::size_t auth = 0, two = 0;
  for (std::size_t i = 0; i < req.headers.size(); ++i) {
    if (req.headers[i].first == "Authorization") auth = i;
    if (req.headers[i].first == "X-Two") two = i;
  }
  EXPECT_LT(auth, two);
}

}  // namespace
}  // namespace quillark::testing
