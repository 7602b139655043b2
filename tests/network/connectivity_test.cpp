// The connectivity check against local servers: which statuses count, that the body is never read, and
// that a switched-off mirror costs no request.
#include <gtest/gtest.h>

#include <atomic>

#include "network/connectivity.h"
#include "support/local_server.h"

namespace quillark {
namespace {

using namespace std::chrono_literals;
using testing::LocalServer;

// Pins the exact-match mirror switch and the JSON form of NetStatus without a server, then drives
// probe_url and check_connectivity against a LocalServer. ProbeTest registers its routes before
// starting the server and gives its tests the same short time-outs, so an outcome depends on the
// path a probe asks for. The server keeps a list of the requests it got, which lets a test tell a
// skipped probe from a successful one.
TEST(HubMirrorEnabled, OnlyExactOffSwitchesTheMirrorOff) {
  const std::pair<const char*, bool> cases[] = {
      {"off", false}, {"", true}, {"all", true}, {"OFF", true}, {" off", true}, {"off ", true},
  };
  for (const auto& [value, enabled] : cases) {
    Settings settings = default_settings();
    settings.hf_mirror = value;
    EXPECT_EQ(hub_mirror_enabled(settings), enabled) << '"' << value << '"';
  }
}

TEST(NetStatusJson, CompactKeysInOrder) {
  EXPECT_EQ(write_json_compact(write_net_status({})),
            R"({"hf_ok":true,"gh_ok":true,"mirror_ok":true,"checked":false})");
  // hf_ok and gh_ok differ here, so swapped fields would show; the default status above has all
  // three flags true and cannot reveal that.
  EXPECT_EQ(write_json_compact(write_net_status({false, true, false, true})),
            R"({"hf_ok":false,"gh_ok":true,"mirror_ok":false,"checked":true})");
}

class ProbeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.http().Get(R"(/status/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      res.status = std::stoi(req.matches[1]);
      res.set_content("x", "text/plain");
    });
    // A body that never ends: a probe that read it would run into its total time-out.
    server_.http().Get("/endless", [this](const httplib::Request&, httplib::Response& res) {
      testing::slow_body(server_, res, std::string(1024, 'b'), 50ms);
    });
    server_.http().Get("/silent", [this](const httplib::Request&, httplib::Response& res) {
      // The 5 s pause outlasts the 400 ms total time-out, so a probe of this path gives up before
      // any status arrives.
      server_.pause(5s);
      res.set_content("late", "text/plain");
    });
    server_.http().Get("/moved",
                       [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/status/204"); });
    server_.start();
    options_.connect_timeout = 1000ms;
    options_.total_timeout = 400ms;
  }

  LocalServer server_;
  ReachProbeOptions options_;
};

TEST_F(ProbeTest, StatusesFrom200To399CountAsReachable) {
  // 399 and 400 sit on either side of the limit. A 403 or 429 shows that the host answers, yet
  // still counts as unreachable.
  const std::pair<int, bool> cases[] = {{200, true},  {204, true},  {399, true},  {400, false},
                                        {403, false}, {404, false}, {429, false}, {500, false}};
  for (const auto& [status, ok] : cases) {
    EXPECT_EQ(probe_url(server_.url("/status/" + std::to_string(status)), options_), ok) << status;
  }
  for (const auto& seen : server_.requests()) EXPECT_EQ(seen.method, "GET");
}

TEST_F(ProbeTest, FollowsRedirectsAndNeverReadsTheBody) {
  EXPECT_TRUE(probe_url(server_.url("/moved"), options_));
  EXPECT_TRUE(probe_url(server_.url("/endless"), options_));
}

TEST_F(ProbeTest, TimeOutAndRefusedConnectionAreUnreachable) {
  EXPECT_FALSE(probe_url(server_.url("/silent"), options_));
  EXPECT_FALSE(probe_url("http://127.0.0.1:" + std::to_string(testing::closed_port()) + "/", options_));
  EXPECT_FALSE(probe_url("not a url", options_));
}

TEST_F(ProbeTest, CheckSetsEachFlagFromItsOwnProbe) {
  // The URLs go in as hub, GitHub, mirror, matching the first three fields of NetStatus; the
  // fourth, checked, turns true although two probes failed.
  const NetStatus status = check_connectivity(
      {server_.url("/status/200"), server_.url("/status/403"), server_.url("/status/500")}, options_);
  EXPECT_EQ(status, (NetStatus{true, false, false, true}));
}

TEST_F(ProbeTest, NoMirrorProbeMeansMirrorOkWithoutARequest) {
  const NetStatus status =
      check_connectivity({server_.url("/status/404"), server_.url("/status/200"), std::nullopt}, options_);
  EXPECT_EQ(status, (NetStatus{false, true, true, true}));
  // Two requests for three flags: mirror_ok is true because its target is absent, not because
  // something answered.
  EXPECT_EQ(server_.requests().size(), 2u);
}

}  // namespace
}  // namespace quillark
