// The fake hub answers the paths of each source it plays, with ranges, and its scripted faults.
#include <gtest/gtest.h>

#include "support/fake_hub.h"
#include "util/http.h"

namespace quillark::testing {
namespace {

// Each call builds its own client, and the ten-second limit makes a reply that stalls end as an
// error instead of hanging the test.
HttpResult<HttpResponse> get(const std::string& url, std::vector<std::pair<std::string, std::string>> headers = {}) {
  HttpClientOptions options;
  options.total_timeout = std::chrono::seconds(10);
  HttpRequest request;
  request.url = url;
  request.headers = std::move(headers);
  return HttpClient(options).fetch(request);
}

TEST(FakeHub, ServesEachSourcesPaths) {
  FakeHub hub;
  hub.set_search({{"a/b-GGUF", 5, std::nullopt, "2024-01-01T00:00:00.000Z"}}, "b");
  // The third value sets the lfs size, which is what puts the "lfs" key looked for below into the
  // record.
  hub.set_repo("a/b-GGUF", {{"b.Q4_K_M.gguf", 10, 10}});
  hub.set_file("a/b-GGUF", "sub dir/模型.gguf", "0123456789");

  auto search = get(hub.base() + "/api/models?search=b&filter=gguf");
  ASSERT_TRUE(search);
  EXPECT_NE(search->body.find("\"a/b-GGUF\""), std::string::npos);
  // The hits were set for the text "b" alone and no catch-all was set, so another text gets an
  // empty array.
  EXPECT_EQ(get(hub.base() + "/api/hf/models?search=other")->body, "[]");
  EXPECT_NE(get(hub.base() + "/api/hf/models/a/b-GGUF?blobs=true")->body.find("\"lfs\""), std::string::npos);
  EXPECT_EQ(get(hub.base() + "/api/models/a/none")->status, 404);

  const std::string file = "sub%20dir/%E6%A8%A1%E5%9E%8B.gguf";
  for (const char* path :
       {"/a/b-GGUF/resolve/main/", "/hf/a/b-GGUF/resolve/main/", "/models/a/b-GGUF/resolve/master/"}) {
    auto whole = get(hub.base() + path + file);
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->status, 200);
    EXPECT_EQ(whole->body, "0123456789");
    // Both ends of a range count: bytes=2-4 of the ten bytes is three bytes, "234".
    auto part = get(hub.base() + path + file, {{"Range", "bytes=2-4"}});
    EXPECT_EQ(part->status, 206);
    EXPECT_EQ(part->body, "234");
    EXPECT_EQ(part->header("content-range"), "bytes 2-4/10");
  }
  // The whole fetch and the range fetch make two; the other two prefixes are different decoded
  // paths and are not counted here.
  EXPECT_EQ(hub.requests_to("/a/b-GGUF/resolve/main/sub dir/模型.gguf").size(), 2u);
}

TEST(FakeHub, ScriptedRepliesApplyToTheFirstRequestsOnly) {
  FakeHub hub;
  FakeReply html = FakeReply::html(200);
  html.times = 1;
  hub.script("/ping", html);
  auto first = get(hub.base() + "/ping");
  EXPECT_EQ(first->header("content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(get(hub.base() + "/ping")->body, "pong");

  FakeReply drop;
  drop.kind = FakeReply::Kind::drop;
  // Scripts match the path without its query, so this also catches the request with ?search=x.
  hub.script("/api/models", drop);
  auto dropped = get(hub.base() + "/api/models?search=x");
  ASSERT_FALSE(dropped);
  // The status line and headers do arrive, but the chunked body never ends, so the client reports
  // a transfer error and no response.
  EXPECT_EQ(dropped.error().kind, HttpErrorKind::Transfer);
}

}  // namespace
}  // namespace quillark::testing
