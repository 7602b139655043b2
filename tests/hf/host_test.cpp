// `search_hf` and `repo_quants` through the test host, as the page calls them, against a fake hub and
// on files written into the models folder of a temporary home.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "settings/settings.h"
#include "support/fake_hub.h"
#include "support/temp_dir.h"
#include "support/testhost_client.h"

namespace quillark {
namespace {

namespace fs = std::filesystem;
using testing::FakeHub;
using testing::FakeReply;
using testing::request;

// Seeds a fake hub and a temporary home, sends a batch of requests through the test host and
// compares the JSON replies, the hub's request log and the paths reported for files on disk. The
// constructor writes usable settings before each test body, so a test that needs other settings
// writes them again before `call`. Hub replies and model files must also be in place by then,
// because a batch is answered within that one call. Replies are read by index, in the order of the
// requests.
class HostHub : public ::testing::Test {
 protected:
  HostHub() { write_settings(default_settings()); }

  // Settings with the fake hub as the hub base and no download lines; `change` adds to them.
  void write_settings(Settings s) {
    // These three fields are set last and override whatever the caller passed in, so a test cannot
    // point the host at another models folder, hub or line.
    s.models_dir = models().string();
    s.custom_mirror = hub_.base();
    // With no lines the fake hub is the one configured source, so its request count shows exactly
    // what a command asked for.
    s.accel_lines.clear();
    temp_.write("data/Quillark/settings.json", write_settings_text(s));
  }

  fs::path models() const { return temp_ / "models"; }

  std::vector<Json> call(const std::vector<Json>& requests) {
    // The hub's own origin becomes a host under `.invalid`, a reserved name that never resolves.
    // Pasted addresses on that host are still recognised as naming a repository.
    return testing::call_testhost(requests,
                                  {.root = temp_.path(), .env = {{"QUILLARK_TEST_HUB", "https://hub.invalid"}}})
        .replies;
  }

  FakeHub hub_;
  testing::TempDir temp_;
};

TEST_F(HostHub, SearchWordsReachTheHubEncoded) {
  // The second hit carries no counts and no date; the reply must turn these into 0, 0 and an empty
  // string instead of null.
  hub_.set_search(
      {{"o/a-GGUF", 12, 3, "2025-05-01T10:00:00.000Z"}, {"o/b-GGUF", std::nullopt, std::nullopt, std::nullopt}},
      "通义 千问 8b");
  // The blanks around the words include U+3000, the ideographic space, which an ASCII-only trim
  // would leave in the search.
  const auto replies = call({request("search_hf", {{"query", "  通义 千问 8b \u3000"}})});
  ASSERT_TRUE(replies[0].contains("ok")) << replies[0].dump();
  EXPECT_EQ(replies[0]["ok"].dump(),
            R"([{"id":"o/a-GGUF","downloads":12,"likes":3,"lastModified":"2025-05-01T10:00:00.000Z"},)"
            R"({"id":"o/b-GGUF","downloads":0,"likes":0,"lastModified":""}])");
  ASSERT_EQ(hub_.requests().size(), 1u);
  // Each UTF-8 byte is escaped separately, so 通 becomes %E9%80%9A, and the inner blank becomes
  // %20, not "+".
  EXPECT_EQ(
      hub_.requests()[0].target,
      "/api/models?search=%E9%80%9A%E4%B9%89%20%E5%8D%83%E9%97%AE%208b&filter=gguf&sort=downloads&direction=-1&limit=40");
}

TEST_F(HostHub, NamedRepositoriesComeFirst) {
  // Found by the search under the hub's own spelling: moved to the front, the rest in the hub's order.
  hub_.set_search({{"x/one", 9, 9, "d"}, {"Unsloth/Qwen3-8B-GGUF", 5, 1, "e"}, {"x/two", 1, 1, "f"}}, "qwen3-8b");
  // Not found by the search but listed with GGUF files: inserted as typed.
  hub_.set_search({{"x/other", 2, 2, "g"}}, "Fresh");
  hub_.set_repo("o/Fresh-GGUF", {{"Fresh-Q4_K_M.gguf", 10, std::nullopt}});
  // No GGUF files and no hits.
  hub_.set_repo("o/Plain-gguf", {{"model.safetensors", 10, std::nullopt}});

  // The words sent to the hub are the repository name without owner and GGUF suffix: "qwen3-8b",
  // "Fresh" and "Plain". The canned hits are registered under these shortened words.
  const auto replies = call({
      request("search_hf", {{"query", "https://hub.invalid/unsloth/qwen3-8b-GGUF/tree/main"}}),
      request("search_hf", {{"query", "o/Fresh-GGUF"}}),
      request("search_hf", {{"query", "o/Plain-gguf/"}}),
  });
  ASSERT_TRUE(replies[0].contains("ok")) << replies[0].dump();
  std::vector<std::string> ids;
  for (const Json& hit : replies[0]["ok"]) ids.push_back(hit["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"Unsloth/Qwen3-8B-GGUF", "x/one", "x/two"}));
  // The typed id matched a hit despite its different case, so no listing was needed to prove that
  // the repository exists.
  EXPECT_TRUE(hub_.requests_to("/api/models/unsloth/qwen3-8b-GGUF").empty());

  // The inserted entry has no search data behind it, hence the zero counts and the empty date.
  ASSERT_TRUE(replies[1].contains("ok")) << replies[1].dump();
  EXPECT_EQ(replies[1]["ok"].dump(), R"([{"id":"o/Fresh-GGUF","downloads":0,"likes":0,"lastModified":""},)"
                                     R"({"id":"x/other","downloads":2,"likes":2,"lastModified":"g"}])");

  ASSERT_TRUE(replies[2].contains("err")) << replies[2].dump();
  const std::string no_gguf = replies[2]["err"];
  // The text before "|" is a marker within the error string. The trailing slash of the query is
  // gone from the id, and the lower-case "-gguf" is cut as well, leaving "Plain" as the suggested
  // search.
  EXPECT_TRUE(no_gguf.starts_with("NO_GGUF|o/Plain-gguf 还没有 GGUF 版本。")) << no_gguf;
  EXPECT_NE(no_gguf.find("到时再搜「Plain」就能找到"), std::string::npos) << no_gguf;
}

// The query names a repository, which would normally allow a listing as a second chance. A failed
// search must end the command first, so the log holds a single request.
TEST_F(HostHub, AFailingSearchIsAnsweredWithoutListing) {
  hub_.script("/api/models", FakeReply::status_only(418));
  const auto replies = call({request("search_hf", {{"query", "o/n-GGUF"}})});
  EXPECT_EQ(replies[0]["err"], "搜索失败：HTTP 418");
  EXPECT_EQ(hub_.requests().size(), 1u);
}

TEST_F(HostHub, QuantisationsWithTheirInstalledCopies) {
  Settings s = default_settings();
  s.tps_records["/elsewhere/m.gguf"] = TpsRecord{100.0, 50.0};  // measured twice the estimate
  write_settings(s);
  // Part 2 is listed before part 1 to prove that the parts get sorted. Where two sizes are given,
  // as for the F16 file, the second one counts.
  hub_.set_repo("o/n-GGUF", {{"n-Q2_K.gguf", 1000, std::nullopt},
                             {"n-Q4_K_M-00002-of-00002.gguf", 3000, std::nullopt},
                             {"n-Q4_K_M-00001-of-00002.gguf", 3000, std::nullopt},
                             {"mmproj-n-f16.gguf", 50, std::nullopt},
                             {"n-Q8_0.gguf", std::nullopt, std::nullopt},
                             {"sub/n-F16.gguf", 4, 9000}});
  // The folder name is the repository id with "/" written as two underscores.
  const fs::path folder = models() / "o__n-GGUF";
  temp_.write("models/o__n-GGUF/n-Q2_K.gguf", std::string(1000, 'x'));
  temp_.write("models/o__n-GGUF/n-Q4_K_M-00001-of-00002.gguf", std::string(3000, 'x'));  // part 2 missing
  temp_.write("models/o__n-GGUF/n-Q8_0.gguf", "any length");                             // listed without size
  fs::create_directories(folder / "n-F16.gguf");                                         // a folder, no file
  // The same shape under a name that hints at experts, and without.
  hub_.set_repo("o/Big-A3B-GGUF", {{"Big-Q4_K_M.gguf", 40'000'000'000, std::nullopt}});
  // Both repositories hold a file of the same name and size, so a difference in estimated speed
  // can come from the repository name alone.
  hub_.set_repo("o/Big-GGUF", {{"Big-Q4_K_M.gguf", 40'000'000'000, std::nullopt}});

  // Two of the five requests are bound to fail; each gets its own "err" and the others are still
  // answered.
  const auto replies =
      call({request("repo_quants", {{"repo", "o/n-GGUF"}}), request("repo_quants", {{"repo", "o/Big-A3B-GGUF"}}),
            request("repo_quants", {{"repo", "o/Big-GGUF"}}), request("repo_quants", {{"repo", "o/../../etc"}}),
            request("repo_quants", {{"repo", "o/missing"}})});
  ASSERT_TRUE(replies[0].contains("ok")) << replies[0].dump();
  const Json& quants = replies[0]["ok"];
  // Six files give four groups: the two Q4_K_M parts merge into one and the mmproj file is left
  // out.
  ASSERT_EQ(quants.size(), 4u) << quants.dump();
  std::vector<std::string> keys;
  for (const auto& [key, value] : quants[0].items()) keys.push_back(key);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"quant", "bytes", "files", "tier", "tier_label", "est_tps", "installed_path"}));

  // The expected order follows the total size: 0 for the unsized Q8_0, then 1000, 2 x 3000 = 6000
  // and 9000.
  EXPECT_EQ(quants[0]["quant"], "Q8_0");
  EXPECT_EQ(quants[0]["bytes"], 0);
  EXPECT_EQ(quants[0]["installed_path"], (folder / "n-Q8_0.gguf").string());
  EXPECT_EQ(quants[1]["quant"], "Q2_K");
  EXPECT_EQ(quants[1]["installed_path"], (folder / "n-Q2_K.gguf").string());
  EXPECT_EQ(quants[2]["quant"], "Q4_K_M");
  EXPECT_EQ(quants[2]["bytes"], 6000);
  EXPECT_EQ(
      quants[2]["files"].dump(),
      R"([{"name":"n-Q4_K_M-00001-of-00002.gguf","size":3000},{"name":"n-Q4_K_M-00002-of-00002.gguf","size":3000}])");
  // Part 1 is on disk at its exact size, but a split quantisation without part 2 has no installed
  // path.
  EXPECT_TRUE(quants[2]["installed_path"].is_null());
  EXPECT_EQ(quants[3]["quant"], "F16");
  EXPECT_TRUE(quants[3]["installed_path"].is_null());
  // A tiny model plans at the planner's ceiling of 250; the measured factor of 2 lifts it beyond.
  EXPECT_GT(quants[1]["est_tps"].get<double>(), 250.0) << quants[1].dump();

  const double moe = replies[1]["ok"][0]["est_tps"].get<double>();
  const double dense = replies[2]["ok"][0]["est_tps"].get<double>();
  EXPECT_GT(moe, dense) << replies[1].dump() << replies[2].dump();

  // This id is refused by its form, while the next one is well formed and fails because the hub
  // does not have it.
  EXPECT_EQ(replies[3]["err"], "仓库名不对：o/../../etc");
  EXPECT_EQ(replies[4]["err"], "找不到仓库 o/missing");
}

}  // namespace
}  // namespace quillark
