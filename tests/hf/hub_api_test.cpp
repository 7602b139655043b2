// The hub API access, the repository listing and the search against fake hubs and lines on 127.0.0.1.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "hf/hub_api.h"
#include "hf/repo_files.h"
#include "hf/route_probe.h"
#include "hf/search.h"
#include "support/fake_hub.h"

namespace quillark {
namespace {

using testing::FakeHub;
using testing::FakeReply;

// Runs the hub access code against three loopback servers, one as the hub and two as lines, and
// checks who was asked, in which order, and what the caller got back. A test scripts the servers
// and adjusts settings, options or network status before it calls `get`, the listing or the
// search. Request logs grow through a whole test, so the expected counts are running totals. The
// token is tested separately against a TLS server, because it is withheld from plain http. The
// last test probes a download route and its checks on the reply.
constexpr std::string_view kLicence = "这个仓库需要授权：请先在 HuggingFace 网页上同意模型协议，并在设置里填写 HF 令牌";

class HubApi : public ::testing::Test {
 protected:
  // The origins use `.invalid` hosts, which never resolve, so a request that strays from the three
  // fake servers fails instead of reaching a real service. The hub is reached through
  // `custom_mirror`, which takes the place of the hub's own address.
  HubApi() {
    settings_ = default_settings();
    settings_.accel_lines = {line1_.base(), line2_.base()};
    settings_.custom_mirror = hub_.base();
    options_.origins =
        HubOrigins{"https://hub.invalid", "hb.invalid", "https://mirror.invalid", "https://scope.invalid"};
    options_.total_timeout = std::chrono::seconds(10);
  }

  // The default status tries the hub first; tests pass a status whose first flag is false to have
  // the lines tried before it.
  Result<HubReply> get(std::string_view path, NetStatus status = {}) {
    return hub_api_get(settings_, status, path, options_);
  }

  FakeHub hub_;
  FakeHub line1_;
  FakeHub line2_;
  Settings settings_;
  HubApiOptions options_;
};

// The first flag of the status decides whether the hub leads or comes last. The flag in each
// candidate marks the hub, and the token rule depends on it. Lines serve the same API below
// /api/hf/ instead of /api/.
TEST_F(HubApi, CandidatesFollowTheHubsReachability) {
  const std::string hub = hub_.base() + "/api/";
  const std::string l1 = line1_.base() + "/api/hf/";
  const std::string l2 = line2_.base() + "/api/hf/";
  EXPECT_EQ(api_candidates(settings_, NetStatus{true, true, true, true}, options_.origins),
            (std::vector<ApiCandidate>{{hub, true}, {l1, false}, {l2, false}}));
  // The preferred line moves ahead of the other line, and the hub stays last because it is marked
  // unreachable.
  settings_.preferred_line = line2_.base();
  EXPECT_EQ(api_candidates(settings_, NetStatus{false, true, true, true}, options_.origins),
            (std::vector<ApiCandidate>{{l2, false}, {l1, false}, {hub, true}}));
}

TEST_F(HubApi, UnreachableHubFirstTriesTheLinesInOrder) {
  line1_.script("/api/hf/models/o/n", FakeReply::status_only(502));
  line2_.set_repo("o/n", {{"n.Q4_K_M.gguf", 5, std::nullopt}});
  // A 502 from the first line passes the request on to the second, whose answer ends the walk
  // before the hub is reached. The query string must arrive there unchanged.
  auto reply = get("models/o/n?blobs=true", NetStatus{false, true, true, true});
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(line1_.requests().size(), 1u);
  ASSERT_EQ(line2_.requests().size(), 1u);
  EXPECT_EQ(line2_.requests()[0].target, "/api/hf/models/o/n?blobs=true");
  EXPECT_TRUE(hub_.requests().empty());
}

TEST_F(HubApi, BusyAndFailingSourcesFallThroughToTheLastFailure) {
  // Three different statuses are used so that the error text tells which source it came from. All
  // of them pass the request on, and the last one, 502, is reported.
  hub_.script("/api/models", FakeReply::status_only(429));
  line1_.script("/api/hf/models", FakeReply::status_only(500));
  line2_.script("/api/hf/models", FakeReply::status_only(502));
  auto reply = get("/models?search=x");  // a leading "/" changes nothing
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "网络连接失败（HTTP 502），请检查网络后重试");
  // The path was given with a leading "/", yet the address has a single slash after /api.
  EXPECT_EQ(hub_.requests()[0].target, "/api/models?search=x");
  EXPECT_EQ(line1_.requests().size(), 1u);
  EXPECT_EQ(line2_.requests().size(), 1u);
}

TEST_F(HubApi, AnyOtherStatusIsTheAnswerAtOnce) {
  // Fresh servers for each status keep the logs apart, so an empty line log speaks for this status
  // alone.
  for (int status : {404, 401, 403, 410}) {
    FakeHub hub;
    FakeHub line;
    settings_.custom_mirror = hub.base();
    settings_.accel_lines = {line.base()};
    hub.script("/api/models/o/n", FakeReply::status_only(status));
    auto reply = get("models/o/n?blobs=true");
    // The call succeeds even for a 404: `hub_api_get` hands the status over, and turning it into a
    // sentence is left to the listing and the search.
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(reply->status, status);
    EXPECT_TRUE(line.requests().empty()) << status;
  }
}

TEST_F(HubApi, NoReplyAtAllNamesTheClientsFailure) {
  settings_.accel_lines.clear();
  // With no lines and a port nobody listens on, no source yields a status that could be put into
  // the message.
  settings_.custom_mirror = "http://127.0.0.1:" + std::to_string(testing::closed_port());
  auto reply = get("models?search=x");
  ASSERT_FALSE(reply);
  EXPECT_TRUE(reply.error().starts_with("网络连接失败（")) << reply.error();
  // The message must be longer than its own template with empty brackets, which proves that some
  // reason was filled in without tying the test to the wording.
  EXPECT_GT(reply.error().size(), std::string("网络连接失败（），请检查网络后重试").size());
}

TEST_F(HubApi, AStallEndsAtTheTotalLimitAndTheNextSourceAnswers) {
  // The limit applies to each source separately: the hub uses up its 300 ms and the line still has
  // time to answer.
  options_.total_timeout = std::chrono::milliseconds(300);
  FakeReply stall;
  stall.kind = FakeReply::Kind::stall;
  hub_.script("/api/models", stall);
  auto reply = get("models?search=x");
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(*reply->body, "[]");
  EXPECT_EQ(line1_.requests().size(), 1u);

  // A body that stops half-way counts against the same limit: the reply stands, its body does not.
  FakeReply stall_body;
  stall_body.kind = FakeReply::Kind::stall_body;
  hub_.script("/api/models/o/n", stall_body);
  // The status arrived before the body stopped, so the hub counts as having answered. The cut body
  // then fails to parse, and the line is not asked for this repository.
  auto listed = list_repo_files(settings_, NetStatus{}, "o/n", options_);
  ASSERT_FALSE(listed);
  EXPECT_TRUE(listed.error().starts_with("解析文件列表失败：")) << listed.error();
  EXPECT_TRUE(line1_.requests_to("/api/hf/models/o/n").empty());
}

TEST_F(HubApi, TheTokenGoesOnlyToTheHubOverHttps) {
  const HubOrigins& o = options_.origins;
  settings_.hf_token = "  hf_secret \t";
  // The token is trimmed and handed out when three things hold: the candidate is the hub, its
  // address is https, and it is not the public mirror. Each of the empty results below breaks one
  // of them, and the blank token leaves nothing to send.
  EXPECT_EQ(token_for({"https://my.hub/api/", true}, settings_, o), "hf_secret");
  EXPECT_EQ(token_for({"https://hub.invalid/api/", true}, settings_, o), "hf_secret");
  EXPECT_EQ(token_for({"http://my.hub/api/", true}, settings_, o), "");
  EXPECT_EQ(token_for({"https://mirror.invalid/api/", true}, settings_, o), "");
  EXPECT_EQ(token_for({"https://line.example/api/hf/", false}, settings_, o), "");
  settings_.hf_token = "   ";
  EXPECT_EQ(token_for({"https://my.hub/api/", true}, settings_, o), "");

  // On the wire: neither the plain-http hub nor a line sees it.
  settings_.hf_token = "hf_secret";
  // The 503 makes one call visit both the hub and the first line, so both logs can be checked for
  // the header.
  hub_.script("/api/models", FakeReply::status_only(503));
  ASSERT_TRUE(get("models?search=x"));
  EXPECT_FALSE(hub_.requests()[0].header("Authorization"));
  EXPECT_FALSE(line1_.requests()[0].header("Authorization"));
}

TEST_F(HubApi, TheMirrorAsHubBaseRefusingAccessFallsThrough) {
  // Naming the hub base as the mirror changes how refusals are read: 401 and 403, final answers
  // from an ordinary hub, now pass the request on to the lines.
  options_.origins.mirror = hub_.base();
  settings_.hf_token = "hf_secret";
  for (int status : {401, 403, 451}) {
    FakeReply refuse = FakeReply::status_only(status);
    // The refusal is used up by one request, so the next round's script starts afresh.
    refuse.times = 1;
    hub_.script("/api/models/o/n", refuse);
    line1_.set_repo("o/n", {});
    auto reply = get("models/o/n?blobs=true");
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(reply->status, 200) << status;
  }
  // One request for each of the three refusals. The 404 below must leave this count at 3, because
  // a missing repository is a final answer from the mirror too.
  EXPECT_EQ(line1_.requests().size(), 3u);
  hub_.script("/api/models/o/n", FakeReply::status_only(404));
  EXPECT_EQ(get("models/o/n?blobs=true")->status, 404);
  EXPECT_EQ(line1_.requests().size(), 3u);
  for (const auto& seen : hub_.requests()) EXPECT_FALSE(seen.header("Authorization"));
}

TEST_F(HubApi, ListingTurnsStatusesIntoSentences) {
  settings_.accel_lines = {line1_.base()};
  struct Case {
    int status;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {401, std::string(kLicence)},
           {403, std::string(kLicence)},
           {404, "找不到仓库 o/n"},
           {410, "获取文件列表失败：HTTP 410"},
       }) {
    // Scripting the same path again replaces the earlier status, so the loop can reuse one hub.
    hub_.script("/api/models/o/n", FakeReply::status_only(c.status));
    auto listed = list_repo_files(settings_, NetStatus{}, "o/n", options_);
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error(), c.error);
  }
  // A line's 404 is the same sentence.
  auto from_line = list_repo_files(settings_, NetStatus{false, true, true, true}, "o/n", options_);
  EXPECT_EQ(from_line.error(), "找不到仓库 o/n");
  // Without this check the sentence could have come from the hub, which still answers this path
  // with a failure.
  EXPECT_FALSE(line1_.requests().empty());
  // Ids that would leave the API path are refused before any request.
  const std::size_t asked = hub_.requests().size();
  // An id needs exactly one owner and one name, and neither may be "..". Otherwise the address
  // built from it could point elsewhere in the API.
  for (const char* bad : {"../..", "o/..", "o/n/x", "o"}) {
    EXPECT_EQ(list_repo_files(settings_, NetStatus{}, bad, options_).error(), std::string("仓库名不对：") + bad);
  }
  EXPECT_EQ(hub_.requests().size(), asked);
}

TEST_F(HubApi, ListingKeepsSafeGgufFilesWithTheirSizes) {
  // The second number, where given, wins over the first: 4000, not 100. The extension is matched
  // in either case, and a file without a size is kept with 0. The last four names are dropped
  // because they hold a parent step, a leading slash, a backslash or a "." step, which must not
  // become part of a local path.
  hub_.set_repo("o/n", {{"README.md", 10, std::nullopt},
                        {"n-Q4_K_M.gguf", 100, 4000},
                        {"sub/n-Q8_0.GGUF", 200, std::nullopt},
                        {"n-F16.gguf", std::nullopt, std::nullopt},
                        {"../evil.gguf", 1, std::nullopt},
                        {"/abs.gguf", 1, std::nullopt},
                        {"a\\b.gguf", 1, std::nullopt},
                        {"x/./y.gguf", 1, std::nullopt}});
  auto listed = list_repo_files(settings_, NetStatus{}, "o/n", options_);
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(*listed, (std::vector<RepoFile>{{"n-Q4_K_M.gguf", 4000}, {"sub/n-Q8_0.GGUF", 200}, {"n-F16.gguf", 0}}));

  // The SHA-256 listed for a large file comes along, in lower case; anything else is no digest.
  const std::string hex(64, 'a');
  // A digest needs 64 hex digits: the second entry has 63 and the third ends in "g". Such a file
  // stays in the list without a digest, so a bad digest does not cost the user the file.
  hub_.set_repo("o/d", {{"a.gguf", 1, 4000, std::string(64, 'A')},
                        {"b.gguf", 1, 4000, hex.substr(1)},
                        {"c.gguf", 1, 4000, hex.substr(1) + "g"},
                        {"d.gguf", 1, std::nullopt, std::nullopt}});
  listed = list_repo_files(settings_, NetStatus{}, "o/d", options_);
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(*listed,
            (std::vector<RepoFile>{
                {"a.gguf", 4000, hex}, {"b.gguf", 4000, std::nullopt}, {"c.gguf", 4000, std::nullopt}, {"d.gguf", 1}}));
}

TEST_F(HubApi, UnreadableRecordsAndRepliesAreParseFailures) {
  struct Case {
    const char* what;
    std::string body;
  };
  // One bad record fails the whole listing, so a damaged reply is not mistaken for a shorter list.
  // The repeated key is refused although many JSON parsers would accept it and keep one of the two
  // values.
  for (const Case& c : std::vector<Case>{
           {"duplicate key", R"({"siblings":[],"siblings":[]})"},
           {"sibling without rfilename", R"({"siblings":[{"size":1}]})"},
           {"negative size", R"({"siblings":[{"rfilename":"a.gguf","size":-1}]})"},
           {"a web page", "<html>busy</html>"},
       }) {
    hub_.set_repo_body("o/n", c.body);
    auto listed = list_repo_files(settings_, NetStatus{}, "o/n", options_);
    ASSERT_FALSE(listed) << c.what;
    EXPECT_TRUE(listed.error().starts_with("解析文件列表失败：")) << c.what << ": " << listed.error();
  }
  FakeReply drop;
  drop.kind = FakeReply::Kind::drop;
  // The dropped reply counts as the hub's answer and fails in parsing. Had it counted as no reply,
  // the first line would have been asked next.
  hub_.script("/api/models/o/d", drop);
  EXPECT_TRUE(list_repo_files(settings_, NetStatus{}, "o/d", options_).error().starts_with("解析文件列表失败："));

  // A reply beyond the body limit is not kept.
  hub_.set_repo("o/big", {{std::string(4000, 'a') + ".gguf", 1, std::nullopt}});
  options_.max_body = 1000;
  auto big = list_repo_files(settings_, NetStatus{}, "o/big", options_);
  ASSERT_FALSE(big);
  EXPECT_TRUE(big.error().starts_with("解析文件列表失败：")) << big.error();

  // The limit goes back up to 1 MiB, so that the search fails because of its numeric id and not
  // because of its size.
  options_.max_body = 1 << 20;
  hub_.set_search_body(R"([{"id":12}])");
  auto hits = search_hub_models(settings_, NetStatus{}, "x", options_);
  ASSERT_FALSE(hits);
  EXPECT_TRUE(hits.error().starts_with("解析搜索结果失败：")) << hits.error();
  // The status is judged before the body: a 418 gives the status sentence, not the parse failure.
  hub_.script("/api/models", FakeReply::status_only(418));
  EXPECT_EQ(search_hub_models(settings_, NetStatus{}, "x", options_).error(), "搜索失败：HTTP 418");
}

// A hub over TLS on 127.0.0.1 (the test certificate in fixtures/), recording each request's
// Authorization header: the token only travels over https, so only such a hub can show it arriving.
class TlsHub {
 public:
  // Binding happens before the thread starts, so the port is known to `base` as soon as the
  // constructor returns. The wait for the running state keeps a test from connecting, or the
  // destructor from stopping the server, before it listens.
  TlsHub() : server_(cert().c_str(), (fixtures() + "localhost.key").c_str()) {
    server_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex_);
      // A missing header reads as an empty string, so a request without a token still leaves an
      // entry. The handler runs on the server's threads, hence the lock.
      auth_.push_back(req.get_header_value("Authorization"));
      res.set_content("[]", "application/json");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::yield();
  }
  // Stopping makes the listen call return, which lets the join finish. Destroying a thread that is
  // still joinable would end the program.
  ~TlsHub() {
    server_.stop();
    thread_.join();
  }
  static std::string fixtures() { return QUILLARK_SOURCE_DIR "/tests/hf/fixtures/"; }
  static std::string cert() { return fixtures() + "localhost.crt"; }
  std::string base() const { return "https://127.0.0.1:" + std::to_string(port_); }
  // Returns a copy made under the lock, so the caller can compare it while the server goes on.
  std::vector<std::string> auth() {
    std::lock_guard lock(mutex_);
    return auth_;
  }
  bool valid() { return server_.is_valid(); }

 private:
  httplib::SSLServer server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> auth_;
};

TEST(HubApiTls, TheTrimmedTokenReachesAnHttpsHubOnly) {
  TlsHub tls;
  ASSERT_TRUE(tls.valid());
  Settings settings = default_settings();
  settings.accel_lines.clear();
  settings.custom_mirror = tls.base();
  settings.hf_token = " \thf_secret  ";
  HubApiOptions options;
  options.origins = HubOrigins{"https://hub.invalid", "hb.invalid", "https://mirror.invalid", "https://scope.invalid"};
  // The client is given the test certificate as its authority, since the system's store does not
  // know it.
  options.ca_file = TlsHub::cert();
  auto reply = hub_api_get(settings, NetStatus{}, "models?search=x", options);
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->status, 200);

  settings.hf_token = "   ";
  ASSERT_TRUE(hub_api_get(settings, NetStatus{}, "models?search=x", options));
  // The same server named as the public mirror, typed in as the hub, never gets it.
  settings.hf_token = "hf_secret";
  // The address is still https and still the hub base, so being the mirror is the one reason left
  // to withhold the token.
  options.origins.mirror = tls.base();
  ASSERT_TRUE(hub_api_get(settings, NetStatus{}, "models?search=x", options));
  // One entry for each of the three calls, in order: the trimmed token, the blank one, and the
  // mirror.
  EXPECT_EQ(tls.auth(), (std::vector<std::string>{"Bearer hf_secret", "", ""}));
}

TEST(RouteProbeLive, AsksForTheFirstByteAtTheEncodedAddress) {
  FakeHub scope;
  HubOrigins origins{"https://hub.invalid", "hb.invalid", "https://mirror.invalid", scope.base()};
  HttpClientOptions client_options;
  client_options.total_timeout = std::chrono::seconds(10);
  auto client = std::make_shared<const HttpClient>(client_options);
  scope.set_file("o/n", "sub dir/模型 Q4.gguf", std::string(1234, 'g'));
  const RouteProbe probe = make_route_probe(client, origins, {"o/n", "sub dir/模型 Q4.gguf", 1234});
  // The path is encoded piece by piece: the slash between folder and file stays, the blank becomes
  // %20, and 模 becomes %E6%A8%A1.
  EXPECT_EQ(probe.url, scope.base() + "/models/o/n/resolve/master/sub%20dir/%E6%A8%A1%E5%9E%8B%20Q4.gguf");
  EXPECT_TRUE(probe_route(probe));
  ASSERT_EQ(scope.requests().size(), 1u);
  // Asking for one byte lets the probe test the route without downloading the model. The count is
  // checked before the further probes add to the log.
  EXPECT_EQ(scope.requests()[0].header("Range"), "bytes=0-0");
  // The file has 1234 bytes, so an expected 1235 fails the probe. An expected 0 means the size is
  // unknown and is not compared.
  EXPECT_FALSE(probe_route(make_route_probe(client, origins, {"o/n", "sub dir/模型 Q4.gguf", 1235})));
  EXPECT_TRUE(probe_route(make_route_probe(client, origins, {"o/n", "sub dir/模型 Q4.gguf", 0})));
  EXPECT_FALSE(probe_route(make_route_probe(client, origins, {"o/n", "missing.gguf", 0})));

  FakeReply page = FakeReply::html(200);
  scope.script("/models/o/n/resolve/master/page.gguf", page);
  // A web page sent with status 200 is no model file, even when no size is expected.
  EXPECT_FALSE(probe_route(make_route_probe(client, origins, {"o/n", "page.gguf", 0})));
  FakeReply chunked;
  // The body looks like a model, but a chunked reply states no total length, and the probe refuses
  // it even with an expected size of 0.
  chunked.chunked = true;
  chunked.content_type = "application/octet-stream";
  chunked.body = "GGUF";
  scope.script("/models/o/n/resolve/master/chunked.gguf", chunked);
  EXPECT_FALSE(probe_route(make_route_probe(client, origins, {"o/n", "chunked.gguf", 0})));

  // A refused connection is reported as false, like any other unusable route.
  const RouteProbe nobody{"http://127.0.0.1:" + std::to_string(testing::closed_port()) + "/x", client, 0};
  EXPECT_FALSE(probe_route(nobody));
}

}  // namespace
}  // namespace quillark
