// The start-up network task against local servers: the check is stored and announced first, then a
// newer catalog from a download line (after a catalog base that answers 404) is saved and announced.
#include <gtest/gtest.h>

#include <mutex>

#include "app/app_state.h"
#include "app/startup_network.h"
#include "catalog/catalog.h"
#include "commands/dispatch.h"
#include "support/local_server.h"
#include "support/temp_dir.h"
#include "util/file_read.h"

namespace quillark {
namespace {

class RecordingHost final : public CommandHost {
 public:
  void emit(std::string_view name, Json payload) override {
    std::lock_guard lock(mutex_);
    events.emplace_back(std::string(name), write_json_compact(payload));
  }
  std::vector<std::pair<std::string, std::string>> events;

 private:
  std::mutex mutex_;
};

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
  options.targets = {[&](const Settings&) { return server.url("/hub"); }, server.url("/gh"), server.url("/mirror")};
  options.catalog_bases = {server.url("/down")};
  options.data_folder = dir.path();
  startup_network_task(state, host, cache, options);

  EXPECT_EQ(state.net_status.get(), (NetStatus{true, true, false, true}));
  ASSERT_EQ(host.events.size(), 2u);
  EXPECT_EQ(host.events[0], (std::pair<std::string, std::string>{
                                "net-status", R"({"hf_ok":true,"gh_ok":true,"mirror_ok":false,"checked":true})"}));
  EXPECT_EQ(host.events[1], (std::pair<std::string, std::string>{"catalog-updated", "20991231"}));
  EXPECT_EQ(cache.version(), 20991231u);
  EXPECT_EQ(read_whole_file(dir.path() / "catalog.json").value_or(""), kNewerCatalog);
}

}  // namespace
}  // namespace quillark
