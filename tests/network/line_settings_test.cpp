// The line settings: the node reader, the two setters' rules and `LineStatus`, and the commands on a
// real AppState with a temporary data folder.
#include <gtest/gtest.h>

#include <filesystem>

#include "app/app_state.h"
#include "network/line_status.h"
#include "network/network_commands.h"
#include "settings/settings_dirs.h"
#include "settings/settings_store.h"
#include "support/local_server.h"
#include "support/temp_dir.h"
#include "util/json_reader.h"

namespace quillark {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Follows line settings from JSON text to stored state: read_accel_nodes parses nodes,
// apply_accel_nodes and apply_preferred_line change a Settings value, and build_line_status turns
// one into the reply. The fixture then runs the commands on an AppState with a temporary folder,
// where the settings file shows whether anything was saved. The setters normalise before they
// compare or store, so a value differing only in outer spaces or trailing slashes is no change.
// The helper here dereferences its parse result and needs valid JSON.
Json json(const char* text) { return *parse_json(text); }

TEST(ReadAccelNodes, ObjectsAndPairsInAnArrayOnly) {
  // A pair is read by position, name then URL; an object is read by key, in any order, and its
  // unknown key "x" is ignored.
  auto read = read_accel_nodes(json(R"([["甲", "https://a"], {"url": "https://b", "name": "乙", "x": 1}])"));
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, (std::vector<AccelNode>{{"甲", "https://a"}, {"乙", "https://b"}}));

  // One malformed node fails the whole read, and the text names the first problem. An object is
  // accepted as a node but not as the outer list, hence the second case.
  const std::pair<const char*, const char*> errors[] = {
      {R"([{"name": "n"}])", "missing field `url`"},
      {R"({"name": "n", "url": "u"})", "invalid type: map, expected a sequence"},
      {R"([["n"]])", "invalid length 1, expected struct AccelNode with 2 elements"},
      {R"([["n", "u", "x"]])", "invalid length 3, expected fewer elements in array"},
      {R"([["n", 5]])", "invalid type: integer `5`, expected a string"},
      {R"(["n"])", "invalid type: string \"n\", expected struct AccelNode"},
  };
  for (const auto& [text, error] : errors) {
    auto failed = read_accel_nodes(json(text));
    ASSERT_FALSE(failed) << text;
    EXPECT_EQ(failed.error(), error) << text;
  }
}

Settings five_lines() {
  Settings s = default_settings();
  s.accel_lines = {"https://l1", "https://l2", "https://l3", "https://l4", "https://l5"};
  return s;
}

TEST(LineStatus, PreferredLineFirstAndTheFourKeysInOrder) {
  Settings s = five_lines();
  s.preferred_line = "https://l3";
  s.preferred_ip = "10.0.0.1";
  EXPECT_EQ(write_json_compact(line_status_json(build_line_status(s))),
            R"({"lines":["https://l3","https://l1","https://l2","https://l4","https://l5"],)"
            R"("nodes":[{"name":"线路3","url":"https://l3"},{"name":"线路1","url":"https://l1"},)"
            R"({"name":"线路2","url":"https://l2"},{"name":"线路4","url":"https://l4"},)"
            R"({"name":"线路5","url":"https://l5"}],"preferred":"https://l3","preferred_ip":"10.0.0.1"})");
  // A preferred line that matches nothing leaves the order alone and is reported as stored, not
  // cleared.
  s.preferred_line = "https://elsewhere";
  const LineStatus unmatched = build_line_status(s);
  EXPECT_EQ(unmatched.lines.front().url, "https://l1");
  EXPECT_EQ(unmatched.preferred, "https://elsewhere");
}

TEST(ApplyAccelNodes, KeepsOnlyHttpNodesNormalised) {
  Settings s = default_settings();
  ASSERT_TRUE(apply_accel_nodes(s, {{" 东 ", " https://east.example/ "},
                                    {"ftp", "ftp://x"},
                                    {"caps", "HTTPS://x"},
                                    {"blank", "  "},
                                    {"plain", "http://p//"},
                                    {"plain", "http://p"}}));
  EXPECT_EQ(s.accel_nodes,
            (std::vector<AccelNode>{{"东", "https://east.example"}, {"plain", "http://p"}, {"plain", "http://p"}}));
}

TEST(ApplyAccelNodes, PreferredValuesAfterAChange) {
  struct Case {
    const char* preferred;
    const char* node_url;
    const char* want_line;
    const char* want_ip;
  };
  const Case cases[] = {
      {"", "https://n", "", ""},                           // no preferred line: the pinned address goes
      {"https://gone", "https://n", "", ""},               // no longer a line: both go
      {"https://n", "https://n", "https://n", "1.2.3.4"},  // still a line: both stay
  };
  for (const Case& c : cases) {
    Settings s = default_settings();
    s.preferred_line = c.preferred;
    s.preferred_ip = "1.2.3.4";
    ASSERT_TRUE(apply_accel_nodes(s, {{"n", c.node_url}}));
    EXPECT_EQ(s.preferred_line, c.want_line) << c.preferred;
    EXPECT_EQ(s.preferred_ip, c.want_ip) << c.preferred;
  }
  // An unchanged list changes nothing, the stale pinned address included.
  Settings same = default_settings();
  same.accel_nodes = {{"n", "https://n"}};
  same.preferred_ip = "1.2.3.4";
  // The slash is removed before comparing, so this equals the stored node and the call returns
  // false before the clean-up of preferred values. In the first case above, the same empty
  // preferred line loses its address because the list did change.
  EXPECT_FALSE(apply_accel_nodes(same, {{"n", "https://n/"}}));
  EXPECT_EQ(same.preferred_ip, "1.2.3.4");
}

TEST(ApplyPreferredLine, Values) {
  struct Case {
    const char* url;
    std::optional<std::string> ip;
    const char* want_line;
    const char* want_ip;
  };
  // A missing address clears the old one, and a blank URL clears the address even when one is
  // passed. Neither value is checked: an unlisted URL and the text "not an ip" are stored as
  // given.
  const Case cases[] = {
      {" https://l1// ", " 10.0.0.1 ", "https://l1", "10.0.0.1"},
      {"https://l1", std::nullopt, "https://l1", ""},
      {"  ", "10.0.0.1", "", ""},
      {"https://unlisted", "not an ip", "https://unlisted", "not an ip"},
  };
  for (const Case& c : cases) {
    Settings s = default_settings();
    apply_preferred_line(s, c.url, c.ip);
    EXPECT_EQ(s.preferred_line, c.want_line) << c.url;
    EXPECT_EQ(s.preferred_ip, c.want_ip) << c.url;
  }
}

class NetworkCommandsTest : public ::testing::Test {
 protected:
  fs::path settings_file() const { return home_.path() / "Quillark" / "settings.json"; }

  TempDir home_;
  // Built from home_, which must stay declared above it, since members are initialised in
  // declaration order.
  DataDirs dirs_{std::nullopt, home_.path()};
  AppState state_{default_settings()};
};

TEST_F(NetworkCommandsTest, SettersSaveOnlyAChange) {
  // The default settings hold no nodes, so an empty list is no change: the call succeeds but
  // writes no file.
  auto unchanged = set_accel_nodes(state_, {}, dirs_);
  ASSERT_TRUE(unchanged) << unchanged.error();
  EXPECT_FALSE(fs::exists(settings_file()));

  auto changed = set_accel_nodes(state_, {{"东", "https://east/"}}, dirs_);
  ASSERT_TRUE(changed) << changed.error();
  EXPECT_EQ(write_json_compact((*changed)["nodes"]), R"([{"name":"东","url":"https://east"}])");
  ASSERT_TRUE(fs::exists(settings_file()));

  // The address comes back trimmed.
  auto preferred = set_preferred_line(state_, "https://east", std::string(" ::1 "), dirs_);
  ASSERT_TRUE(preferred);
  EXPECT_EQ((*preferred)["preferred_ip"], "::1");
  // Both setters work on the same state, so the nodes from the first call must survive the second.
  const Settings stored = settings_snapshot(state_);
  EXPECT_EQ(stored.preferred_line, "https://east");
  EXPECT_EQ(stored.accel_nodes, (std::vector<AccelNode>{{"东", "https://east"}}));
}

TEST_F(NetworkCommandsTest, StatusProbesOnceThenAnswersFromTheCache) {
  testing::LocalServer server;
  server.http().Get(R"(/.*)", [](const httplib::Request& req, httplib::Response& res) {
    // The GitHub probe asks for /zen under its base URL; failing that path alone makes gh_ok the
    // one false flag.
    res.status = req.path == "/gh/zen" ? 403 : 200;
  });
  server.start();
  NetworkCommandOptions options;
  // The hub target is a function of the settings, the other two are fixed URLs. The lambda holds
  // the server by reference, so these options must not be used after the server is gone.
  options.targets = {[&](const Settings&) { return server.url("/hub"); }, server.url("/gh"), server.url("/mirror")};
  options.probe.total_timeout = std::chrono::milliseconds(2000);

  EXPECT_EQ(write_json_compact(network_status(state_, false, options)),
            R"({"hf_ok":true,"gh_ok":false,"mirror_ok":true,"checked":true})");
  EXPECT_EQ(server.requests().size(), 3u);
  // The first call probed despite the false argument because nothing had been checked yet; now the
  // stored status answers and the count stays at 3.
  network_status(state_, false, options);
  EXPECT_EQ(server.requests().size(), 3u);

  ASSERT_TRUE(update_settings(state_.settings, dirs_, [](Settings& s) {
    s.hf_mirror = "off";
    return true;
  }));
  // Passing true probes again although a status is stored. With the mirror off, mirror_ok is true
  // without a request.
  EXPECT_EQ(write_json_compact(network_status(state_, true, options)),
            R"({"hf_ok":true,"gh_ok":false,"mirror_ok":true,"checked":true})");
  std::vector<std::string> targets;
  for (const auto& r : server.requests()) targets.push_back(r.target);
  // The one mirror request dates from the first round; the hub was asked in both.
  EXPECT_EQ(std::count(targets.begin(), targets.end(), "/mirror/api/models?limit=1"), 1);
  EXPECT_EQ(std::count(targets.begin(), targets.end(), "/hub/api/models?limit=1"), 2);
}

}  // namespace
}  // namespace quillark
