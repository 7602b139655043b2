// `record_tps` and `restore_vision` through the test host, as the chat and run pages call them: the
// measured speeds and compatibility levels land in the real settings file of a temporary home, and a
// second host starts from what the first one stored.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "catalog/fixtures.h"
#include "settings/settings.h"
#include "support/temp_dir.h"
#include "support/testhost_client.h"
#include "util/file_read.h"
#include "util/json.h"

namespace quillark {
namespace {

namespace fs = std::filesystem;
using testing::request;

// Each test writes a settings file, sends a batch of requests to a test host rooted in the same
// temporary folder, and reads the file back to see what was stored. Each call() runs a host for
// its own batch, so measurements and levels pass from one call to the next only through that file.
// Expectations are therefore checked with stored(), while the replies show only whether a command
// was accepted.
class HostSpeeds : public ::testing::Test {
 protected:
  HostSpeeds() {
    model_ = temp_.write("models/tester__chat/chat-Q4_K_M.gguf", testing::chat_model());
    other_ = temp_.write("models/tester__other/other-Q4_K_M.gguf", testing::chat_model({.name = "other"}));
  }

  void store(const Settings& s) { temp_.write("data/Quillark/settings.json", write_settings_text(s)); }
  // A missing or unparsable file fails the test here but still returns default settings, so the
  // caller's remaining checks can run without dereferencing an empty result.
  Settings stored() const {
    auto text = read_whole_file(temp_ / "data/Quillark/settings.json");
    EXPECT_TRUE(text);
    auto settings = text ? read_settings_text(*text) : Result<Settings>(Err("unreadable"));
    EXPECT_TRUE(settings);
    return settings ? *settings : Settings{};
  }
  Settings base() const {
    Settings s = default_settings();
    s.models_dir = (temp_ / "models").string();
    return s;
  }
  std::vector<Json> call(const std::vector<Json>& requests) {
    return testing::call_testhost(requests, {.root = temp_.path()}).replies;
  }

  testing::TempDir temp_;
  fs::path model_, other_;
};

TEST_F(HostSpeeds, RecordBlendsAcrossRunsAndIgnoresTinySpeeds) {
  store(base());
  // One batch covers a speed that is stored, one too small to count, and a model file that does
  // not exist. All three are answered with a null ok, so an ignored measurement shows only in the
  // settings file.
  std::vector<Json> replies = call({request("record_tps", {{"path", model_.string()}, {"tps", 10}}),
                                    request("record_tps", {{"path", other_.string()}, {"tps", 0.3}}),
                                    request("record_tps", {{"path", "/no/such/model.gguf"}, {"tps", 12}})});
  for (const Json& r : replies) EXPECT_TRUE(r.contains("ok") && r["ok"].is_null()) << r.dump();
  Settings s = stored();
  ASSERT_TRUE(s.tps_records.contains(model_.string()));
  EXPECT_EQ(s.tps_records[model_.string()].measured, 10);
  EXPECT_GT(s.tps_records[model_.string()].estimated, 0) << "the planner's estimate beside the measured speed";
  EXPECT_FALSE(s.tps_records.contains(other_.string())) << "0.3 tokens/s is ignored";
  EXPECT_FALSE(s.tps_records.contains("/no/such/model.gguf")) << "no estimate, nothing stored";

  // A later run blends its measurement into the stored one: 10 × 0.6 + 20 × 0.4.
  replies = call({request("record_tps", {{"path", model_.string()}, {"tps", 20}, {"ctx", 4096}})});
  EXPECT_TRUE(replies[0].contains("ok") && replies[0]["ok"].is_null()) << replies[0].dump();
  EXPECT_DOUBLE_EQ(stored().tps_records[model_.string()].measured, 14);
}

TEST_F(HostSpeeds, TheFiftyFirstModelKeepsItsEntry) {
  // Fifty stored models whose paths sort after the new one; a first-in-order eviction would drop it.
  Settings s = base();
  for (int i = 10; i < 60; ++i) s.tps_records["/z/m" + std::to_string(i) + ".gguf"] = TpsRecord{5, 6};
  // The map orders paths as text, so the test proves something only if the temporary folder sorts
  // before /z. This stops it when the folder lies elsewhere.
  ASSERT_LT(model_.string(), "/z");
  store(s);
  const std::vector<Json> replies = call({request("record_tps", {{"path", model_.string()}, {"tps", 9}})});
  EXPECT_TRUE(replies[0].contains("ok") && replies[0]["ok"].is_null()) << replies[0].dump();
  const Settings after = stored();
  EXPECT_EQ(after.tps_records.size(), 50u);
  ASSERT_TRUE(after.tps_records.contains(model_.string()));
  EXPECT_EQ(after.tps_records.at(model_.string()).measured, 9);
  // The new host has updated none of the fifty stored entries, so they are the candidates for
  // removal before the model just measured. Among them /z/m10 is the first in path order.
  EXPECT_FALSE(after.tps_records.contains("/z/m10.gguf")) << "an entry this run never updated goes first";
}

TEST_F(HostSpeeds, RestoreVisionLowersOnlyLevelsAboveThree) {
  Settings s = base();
  s.safe_levels[model_.string()] = 6;
  s.safe_levels[other_.string()] = 2;
  store(s);
  // The first two requests show a stored 6 lowered to 3 and a stored 2 left alone, since the
  // command must not raise a level. A path without a stored level succeeds but gains no entry, and
  // a request without a path is an error.
  const std::vector<Json> replies = call(
      {request("restore_vision", {{"path", model_.string()}}), request("restore_vision", {{"path", other_.string()}}),
       request("restore_vision", {{"path", "/not/stored.gguf"}}), request("restore_vision", Json::object())});
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(replies[i].contains("ok") && replies[i]["ok"].is_null()) << replies[i].dump();
  EXPECT_TRUE(replies[3].contains("err")) << "the path is required: " << replies[3].dump();
  const Settings after = stored();
  EXPECT_EQ(after.safe_levels.at(model_.string()), 3);
  EXPECT_EQ(after.safe_levels.at(other_.string()), 2);
  EXPECT_FALSE(after.safe_levels.contains("/not/stored.gguf"));
}

}  // namespace
}  // namespace quillark
