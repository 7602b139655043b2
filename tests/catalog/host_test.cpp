// The commands of the models area, the plan command, the engine record and the extra server arguments,
// called through the test host as the page calls them, on real files in a temporary home.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixtures.h"
#include "settings/settings.h"
#include "support/temp_dir.h"
#include "support/testhost_client.h"
#include "util/file_read.h"
#include "util/json.h"

namespace quillark {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using testing::request;
using testing::TempDir;
using ::testing::UnorderedElementsAre;

// State passes from one call() to the next only through files under temp_, because each call
// starts a new host on the same root. Every test gets its own folder, so nothing carries over
// between tests.
class HostModels : public ::testing::Test {
 protected:
  // The settings file must be on disk before the first host starts, since it points models_dir at
  // the temporary folder. temp_ is the first member, so it already exists when models() is used
  // here.
  HostModels() {
    Settings s = default_settings();
    s.models_dir = models().string();
    temp_.write("data/Quillark/settings.json", write_settings_text(s));
    qwen_ = temp_.write("models/unsloth__Qwen3.5-9B-GGUF/Qwen3.5-9B-Q4_K_M.gguf", testing::chat_model());
    // The width 256 equals the default embedding of chat_model(), which is what lets the list pair
    // this projector with the model beside it. Changing either number alone would turn the
    // expected mmproj path into null.
    projector_ = temp_.write("models/unsloth__Qwen3.5-9B-GGUF/mmproj-F16.gguf", testing::projector_model(256));
    plain_ = temp_.write("models/Plain 7B.gguf", testing::chat_model({.context = 8192}));
    temp_.write("models/broken.gguf", "not a model");
  }

  fs::path home() const { return temp_ / "home"; }
  fs::path data() const { return temp_ / "data"; }
  fs::path models() const { return temp_ / "models"; }

  // Runs one test host in this home with `requests` and gives the replies in request order.
  std::vector<Json> call(const std::vector<Json>& requests) {
    return testing::call_testhost(requests, {.root = temp_.path()}).replies;
  }

  // Reads what the host left on disk, not what it answered, so a test can tell a saved change from
  // one that was only reported. A missing file counts as default settings.
  Settings stored_settings() const {
    auto text = read_whole_file(data() / "Quillark/settings.json");
    return text ? *read_settings_text(*text) : Settings{};
  }

  TempDir temp_;
  fs::path qwen_, projector_, plain_;
};

// Keeps the iteration order of the object. With ElementsAre the callers therefore check the order
// of the keys too, for example rec before installed_path, which is not alphabetical.
std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

TEST_F(HostModels, CatalogOverviewAndEngine) {
  // The last request leaves out refresh on purpose: a missing argument must be answered with an
  // error, not filled in with a default.
  auto replies = call({request("get_catalog"), request("get_overview", {{"refresh", false}}), request("engine_status"),
                       request("get_overview")});
  ASSERT_TRUE(replies[0]["ok"].is_array()) << replies[0].dump();
  ASSERT_EQ(replies[0]["ok"].size(), 16u);
  const Json& first = replies[0]["ok"][0];
  EXPECT_THAT(keys_of(first), ElementsAre("rec", "installed_path"));
  EXPECT_THAT(keys_of(first["rec"]), ElementsAre("model", "quant", "bytes", "plan"));
  for (const Json& item : replies[0]["ok"]) {
    // Only one catalog entry has its model in the temporary folder. The other fifteen must answer
    // an explicit null, so an entry matched to the wrong file fails here.
    const bool qwen = item["rec"]["model"]["id"] == "qwen3.5-9b";
    EXPECT_EQ(item["installed_path"], qwen ? Json(qwen_.string()) : Json(nullptr)) << item["rec"]["model"]["id"];
  }

  const Json& overview = replies[1]["ok"];
  EXPECT_THAT(keys_of(overview), ElementsAre("hardware", "conclusion", "recs", "engine", "models_dir"));
  EXPECT_THAT(keys_of(overview["conclusion"]), ElementsAre("headline", "detail"));
  // The recommendations are checked by bounds, at most three and none of tier "no", instead of by
  // exact models.
  EXPECT_LE(overview["recs"].size(), 3u);
  for (const Json& item : overview["recs"]) EXPECT_NE(item["rec"]["plan"]["tier"], "no");
  EXPECT_EQ(overview["engine"], Json(nullptr));
  EXPECT_EQ(overview["models_dir"], models().string());
  EXPECT_EQ(replies[2]["ok"], Json(nullptr));
  EXPECT_EQ(replies[3]["err"],
            "invalid args `refresh` for command `get_overview`: command get_overview missing required key refresh");

  // A newer catalog file replaces the built-in list; a recorded engine appears in the overview.
  const fs::path server = temp_.write("data/Quillark/engines/b1/llama-server", "x");
  temp_.write("data/Quillark/engines/engine.json",
              R"({"tag": "b1", "variant": "cpu", "server_path": ")" + server.string() + "\"}");
  temp_.write("data/Quillark/catalog.json", R"({"version": 20270101, "models": [
    {"id": "solo", "name": "Solo", "org": "o", "repo": "o/Solo-GGUF", "desc": "d", "tags": [], "params_b": 1,
     "layers": 16, "kv_heads": 4, "head_dim": 64, "ctx_max": 8192, "quants": ["Q4_K_M"]}]})");
  replies = call({request("get_catalog"), request("get_overview", {{"refresh", false}}), request("engine_status")});
  ASSERT_EQ(replies[0]["ok"].size(), 1u) << replies[0].dump();
  EXPECT_EQ(replies[0]["ok"][0]["rec"]["model"]["id"], "solo");
  // The size is computed, as no such file exists: 1 billion parameters at 4.85 bits each, divided
  // by 8, gives 606,250,000 bytes.
  EXPECT_EQ(replies[0]["ok"][0]["rec"]["bytes"], 606'250'000);
  const Json engine = Json::parse(R"({"tag": "b1", "variant": "cpu", "server_path": ")" + server.string() + "\"}");
  EXPECT_EQ(replies[1]["ok"]["engine"], engine);
  EXPECT_EQ(replies[2]["ok"], engine);
}

TEST_F(HostModels, LocalModelsPlanImportAndRemove) {
  const fs::path outside = temp_ / "elsewhere";
  // Only part 1 carries a GGUF header and the others hold plain text. Importing part 3 can
  // therefore succeed only if the host goes back to part 1 for the header.
  std::vector<fs::path> parts;
  for (int i = 1; i <= 5; ++i) {
    parts.push_back(temp_.write("elsewhere/Big-Q8_0-0000" + std::to_string(i) + "-of-00005.gguf",
                                i == 1 ? testing::chat_model() : std::string("data")));
  }

  // The arguments are set first because the plans after them must already show them. The spaces
  // around the text check that it is trimmed before it is stored.
  auto replies = call({
      request("set_custom_args", {{"path", plain_.string()}, {"args", " -c 8192 --port 9000 "}}),
      request("list_local"),
      request("plan_model", {{"path", plain_.string()}}),
      request("plan_model", {{"path", plain_.string()}, {"ctx", 4096}}),
      request("plan_model", {{"path", (models() / "broken.gguf").string()}}),
      request("plan_model", {{"path", plain_.string()}, {"ctx", -1}}),
      request("pick_gguf"),
      request("pick_mmproj_file", {{"path", plain_.string()}}),
  });
  // The reply lists --port but not -c. The command checked below agrees with it: it ends in port
  // 8686 and never contains 9000, while the stored text keeps both arguments.
  EXPECT_EQ(replies[0]["ok"], Json::parse(R"(["--port"])"));
  EXPECT_EQ(stored_settings().custom_args.at(plain_.string()), "-c 8192 --port 9000");

  std::vector<std::string> paths;
  for (const Json& m : replies[1]["ok"]) paths.push_back(m["path"]);
  // Two of the four files in the folder are missing here: the broken one is skipped without
  // failing the list, and the projector appears only as the mmproj of its model.
  EXPECT_THAT(paths, UnorderedElementsAre(qwen_.string(), plain_.string()));
  for (const Json& m : replies[1]["ok"]) {
    EXPECT_THAT(keys_of(m), ElementsAre("path", "name", "info", "plan", "best_ctx", "mmproj", "imported"));
    if (m["path"] == qwen_.string()) {
      EXPECT_EQ(m["name"], "Qwen3.5 9B");
      EXPECT_EQ(m["mmproj"], projector_.string());
    } else {
      // The header says "test model", so this name comes from the file name.
      EXPECT_EQ(m["name"], "Plain 7B");
      EXPECT_EQ(m["mmproj"], Json(nullptr));
      EXPECT_EQ(m["best_ctx"], 8192);
    }
    EXPECT_EQ(m["imported"], false);
  }

  const Json& plan = replies[2]["ok"];
  EXPECT_THAT(keys_of(plan), ElementsAre("model", "plan", "command", "custom_args"));
  EXPECT_EQ(plan["custom_args"], "-c 8192 --port 9000");
  const std::string command = plan["command"];
  EXPECT_THAT(command, ::testing::StartsWith("llama-server -m \"" + plain_.string() + "\" -ngl "));
  EXPECT_THAT(command, EndsWith(" -c 8192 --host 127.0.0.1 --port 8686"));
  EXPECT_THAT(command, ::testing::Not(HasSubstr("9000")));
  // A requested context changes only the outer plan. The model record inside the reply keeps the
  // plan for its own best context, 8192.
  EXPECT_EQ(replies[3]["ok"]["plan"]["ctx"], 4096);
  EXPECT_EQ(replies[3]["ok"]["model"]["plan"]["ctx"], 8192);
  EXPECT_THAT(replies[4]["err"].get<std::string>(), HasSubstr("不是 GGUF 格式的文件")) << replies[4].dump();
  // A negative context is refused while the arguments are decoded, so the error names the argument
  // and not the model.
  EXPECT_THAT(replies[5]["err"].get<std::string>(), HasSubstr("invalid args `ctx` for command `plan_model`"));
  // The test host has no window and so no file dialogs (the scripted dialog tests run in-process).
  EXPECT_EQ(replies[6]["err"], "这个窗口没有文件对话框");
  EXPECT_EQ(replies[7]["err"], "这个窗口没有文件对话框");

  // Import part 3 of 5: part 1 is stored.
  replies = call(
      {request("import_path", {{"path", parts[2].string()}}), request("import_path", {{"path", projector_.string()}})});
  // The answer and the stored entry both use part 1 although part 3 was picked, so choosing
  // another part later leads to the same entry.
  EXPECT_EQ(replies[0]["ok"]["path"], parts[0].string()) << replies[0].dump();
  EXPECT_EQ(replies[0]["ok"]["imported"], true);
  EXPECT_EQ(replies[1]["err"], "这是看图组件（mmproj），请选择模型主文件；mmproj 和模型放在同一个文件夹会自动识别");
  EXPECT_THAT(stored_settings().imported, ElementsAre(parts[0].string()));

  replies = call({request("list_local")});
  ASSERT_EQ(replies[0]["ok"].size(), 3u) << replies[0].dump();
  // Two models come from the folder walk and the imported one follows them, hence index 2.
  EXPECT_EQ(replies[0]["ok"][2]["path"], parts[0].string());
  EXPECT_EQ(replies[0]["ok"][2]["imported"], true);

  // Removal with its files: every part of the set goes, and the entry.
  replies = call({request("remove_local", {{"path", parts[0].string()}, {"deleteFiles", true}}),
                  request("remove_local", {{"path", parts[0].string()}})});
  EXPECT_EQ(replies[0]["ok"], Json(nullptr)) << replies[0].dump();
  EXPECT_EQ(
      replies[1]["err"],
      "invalid args `deleteFiles` for command `remove_local`: command remove_local missing required key deleteFiles");
  for (const fs::path& part : parts) EXPECT_FALSE(fs::exists(part)) << part;
  // Removal deletes files only. The folder stays even though its last file is gone.
  EXPECT_TRUE(fs::is_directory(outside));
  EXPECT_TRUE(stored_settings().imported.empty());
}

}  // namespace
}  // namespace quillark
