// The start-up network task against local servers: the check is stored and announced first, then a
// newer catalog from a download line (after a catalog base that answers 404) is saved and announced.
// A hub base saved in the settings later is checked again at once, without a restart.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "app/app_state.h"
#include "app/startup_network.h"
#include "catalog/catalog.h"
#include "commands/dispatch.h"
#include "network/connectivity.h"
#include "settings/settings_commands.h"
#include "support/local_server.h"
#include "support/temp_dir.h"
#include "util/file_read.h"

namespace quillark {
namespace {

// Runs the start-up network task, and the check that follows a settings change, against local HTTP
// servers, then compares the stored status, the emitted events and the saved catalog. The two
// tests that use the network give the code a host that keeps the events in the order they came,
// with the payload as compact JSON text. The first calls the task directly and reads the events
// after it returns; the second saves new settings and has to wait for the event that follows. The
// last test needs no server and only compares pairs of settings.
class RecordingHost final : public CommandHost {
 public:
  void emit(std::string_view name, Json payload) override {
    std::lock_guard lock(mutex_);
    events.emplace_back(std::string(name), write_json_compact(payload));
  }
  // The first test reads this list without the lock, which relies on no emit running once the task
  // has returned. Where a check may still be running, read it through await, which copies it under
  // the lock.
  std::vector<std::pair<std::string, std::string>> events;

  // The events so far, once there are at least `count` (within 10 s; fewer when they never come).
  std::vector<std::pair<std::string, std::string>> await(std::size_t count) {
    for (int i = 0; i < 1000; ++i) {
      {
        // The lock ends with this inner block, before the sleep. Held through the sleep, it would
        // keep emit from adding the very event that is awaited.
        std::lock_guard lock(mutex_);
        if (events.size() >= count) return events;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::lock_guard lock(mutex_);
    return events;
  }

 private:
  std::mutex mutex_;
};

// The same text is served and later expected in catalog.json, byte for byte, so a save that parsed
// and rewrote the JSON would fail the test.
constexpr const char* kNewerCatalog =
    R"({"version": 20991231, "models": [{"id": "fresh", "name": "Model", "org": "Org", "repo": "owner/Model-GGUF",
        "desc": "d", "tags": [], "params_b": 7, "layers": 32, "kv_heads": 8, "head_dim": 128, "ctx_max": 32768,
        "quants": ["Q4_K_M"]}]})";

TEST(StartupNetworkTask, StoresAndAnnouncesTheCheckThenANewerCatalog) {
  testing::LocalServer server;
  server.http().Get(R"(/.*)", [](const httplib::Request& req, httplib::Response& res) {
    if (req.path == "/line/catalog.json") {
      res.set_content(kNewerCatalog, "application/json");
    } else {
      // /hub and /gh answer 200, which makes their checks pass. /mirror fails its check, and /down
      // fails as a catalog base, so /line/catalog.json is the one path that gives a catalog.
      res.status = req.path.starts_with("/mirror") || req.path.starts_with("/down") ? 404 : 200;
    }
  });
  server.start();
  testing::TempDir dir;
  CatalogCache cache([&] { return dir.path(); });
  Settings settings = default_settings();
  settings.accel_lines = {server.url("/line")};
  AppState state(settings);
  RecordingHost host;

  StartupNetworkOptions options;
  // The order is hub, gh, mirror. The hub target is a function of the settings while the other two
  // are fixed addresses, because the settings can move the hub.
  options.targets = {[&](const Settings&) { return server.url("/hub"); }, server.url("/gh"), server.url("/mirror")};
  options.catalog_bases = {server.url("/down")};
  options.data_folder = dir.path();
  startup_network_task(state, host, cache, options);

  // The fields stand in the order of the JSON below: hf_ok, gh_ok, mirror_ok, checked.
  EXPECT_EQ(state.net_status.get(), (NetStatus{true, true, false, true}));
  ASSERT_EQ(host.events.size(), 2u);
  EXPECT_EQ(host.events[0], (std::pair<std::string, std::string>{
                                "net-status", R"({"hf_ok":true,"gh_ok":true,"mirror_ok":false,"checked":true})"}));
  EXPECT_EQ(host.events[1], (std::pair<std::string, std::string>{"catalog-updated", "20991231"}));
  EXPECT_EQ(cache.version(), 20991231u);
  EXPECT_EQ(read_whole_file(dir.path() / "catalog.json").value_or(""), kNewerCatalog);
}

TEST(StartupNetworkTask, ASavedHubBaseIsCheckedAgainAtOnce) {
  // The default hub cannot be reached; the user's own hub base can.
  testing::LocalServer mirror;
  mirror.http().Get(R"(/.*)", [](const httplib::Request&, httplib::Response& res) { res.status = 200; });
  mirror.start();
  const std::string unreachable = "http://127.0.0.1:" + std::to_string(testing::closed_port());
  testing::TempDir dir;
  AppState state(default_settings());
  RecordingHost host;
  StartupNetworkOptions options;
  // The lambda reads the settings it is given at each check, so the same options lead to the
  // closed port while custom_mirror is empty and to the running server once it is saved.
  options.targets = {[&](const Settings& s) { return s.custom_mirror.empty() ? unreachable : s.custom_mirror; },
                     unreachable, unreachable};
  // This first check gives the event at index 0 and the failed status to start from; the check
  // after the save must then be the event at index 1.
  check_and_announce_connectivity(state, host, options);
  ASSERT_FALSE(state.net_status.get().hf_ok);
  // This has to come before save_settings, since it is what ties a settings change to a new check.
  recheck_connectivity_on_settings_change(state, host, options);

  Settings changed = settings_snapshot(state);
  changed.custom_mirror = mirror.url("");
  ASSERT_TRUE(save_settings(state, changed, DataDirs{std::nullopt, dir.path()}));
  const auto events = host.await(2);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1], (std::pair<std::string, std::string>{
                           "net-status", R"({"hf_ok":true,"gh_ok":false,"mirror_ok":false,"checked":true})"}));
  EXPECT_TRUE(state.net_status.get().hf_ok);
}

TEST(StartupNetworkTask, OnlyChangesThatMoveTheCheckOrTheRoutesCallForIt) {
  struct Case {
    const char* name;
    std::function<void(Settings&)> change;
    bool rechecks;
  };
  const std::vector<Case> cases = {
      {"hub base", [](Settings& s) { s.custom_mirror = "https://own.test"; }, true},
      {"hub token", [](Settings& s) { s.hf_token = "hf_new"; }, true},
      {"public mirror switch", [](Settings& s) { s.hf_mirror = "off"; }, true},
      {"download lines", [](Settings& s) { s.accel_lines.push_back("https://l3.test"); }, true},
      {"own nodes",
       [](Settings& s) {
         s.accel_nodes.push_back({"n", "https://n.test"});
       },
       true},
      {"preferred line", [](Settings& s) { s.preferred_line = "https://l1.test"; }, false},
      {"preferred server", [](Settings& s) { s.preferred_ip = "10.0.0.7"; }, false},
      {"models folder", [](Settings& s) { s.models_dir = "/elsewhere"; }, false},
      {"cache type", [](Settings& s) { s.perf_kv = "f16"; }, false},
  };
  for (const Case& c : cases) {
    // Both sides start equal and each case changes one field, so the answer can be put down to
    // that field alone.
    const Settings before = default_settings();
    Settings after = before;
    c.change(after);
    EXPECT_EQ(connectivity_inputs_changed(before, after), c.rechecks) << c.name;
  }
}

}  // namespace
}  // namespace quillark
