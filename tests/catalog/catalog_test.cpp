// The model catalog: the built-in list, the strict reader with its acceptance checks, the load rule,
// the lookup by folder, the cache, and the refresh against local servers.
#include "catalog/catalog.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "commands/dispatch.h"
#include "support/local_server.h"
#include "support/temp_dir.h"
#include "util/file_read.h"

namespace quillark {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::TempDir;

// A host that keeps every event.
class RecordingHost final : public CommandHost {
 public:
  // The lock covers the append alone. The tests read `events` without it, once refresh_catalog has
  // returned.
  void emit(std::string_view name, Json payload) override {
    std::lock_guard lock(mutex_);
    events.emplace_back(std::string(name), std::move(payload));
  }
  // Name and payload of each event in the order emitted, so a test can check both the count and
  // the content.
  std::vector<std::pair<std::string, Json>> events;

 private:
  std::mutex mutex_;
};

// One model record with every required key; `extra` is spliced in before the closing brace.
std::string model_text(std::string_view id, std::string_view repo = "owner/Model-GGUF", std::string_view extra = "") {
  // Doubled braces are literal ones for fmt; the three {} take `id`, `repo` and `extra`. `extra`
  // lands straight after the `quants` array, so it must bring its own leading comma. The values
  // are pasted in unescaped: a backslash or quote must already be written as JSON wants it.
  return fmt::format(
      R"({{"id": "{}", "name": "Model", "org": "Org", "repo": "{}", "desc": "d", "tags": ["对话"],
           "params_b": 7, "layers": 32, "kv_heads": 8, "head_dim": 128, "ctx_max": 32768,
           "quants": ["Q4_K_M", "Q8_0"]{}}})",
      id, repo, extra);
}

// `version` is pasted as raw JSON text, not as a number, so that a case can pass -1, 2.0e7 or a
// quoted string. `models` is the inside of the array: records joined by commas, or "" for an empty
// list.
std::string catalog_text(std::string_view version, const std::string& models) {
  return fmt::format(R"({{"version": {}, "models": [{}]}})", version, models);
}

TEST(BuiltinCatalog, PassesItsOwnChecksInOrder) {
  const Result<CatalogFile> parsed = read_catalog_document(builtin_catalog_text());
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(*parsed, builtin_catalog());
  // Other tests here lean on this number: they use 20261027 as "equal" and 20261028 as the first
  // version that is newer. When the built-in list gets a new version, those have to move with it.
  EXPECT_EQ(parsed->version, 20261027u);
  std::vector<std::string> ids;
  for (const CatalogModel& m : parsed->models) ids.push_back(m.id);
  EXPECT_THAT(ids, ElementsAre("qwen3.8-flash-next", "qwen3.8-27b", "muse-glimmer-30b", "qwen3.6-35b-a3b",
                               "qwen3.6-27b", "gemma-4-26b-a4b", "gemma-4-31b", "gemma-4-12b", "gemma-4-e4b",
                               "qwen3.5-122b-a10b", "qwen3.5-9b", "qwen3.5-4b", "glm-4.7-flash", "devstral-small-2-24b",
                               "gpt-oss-20b", "gpt-oss-120b"));

  // Index 14 here and 12 below are positions in the order just checked; adding or moving a model
  // ahead of them means changing both.
  const CatalogModel& oss = parsed->models[14];
  EXPECT_EQ(oss.repo, "unsloth/gpt-oss-20b-GGUF");
  EXPECT_DOUBLE_EQ(oss.active_b, 3.6);
  EXPECT_EQ(oss.kv_layers, 0u);  // left out: every layer keeps a KV cache
  EXPECT_FALSE(oss.vision);
  EXPECT_THAT(oss.quants, ElementsAre("Q4_K_M", "F16"));
  EXPECT_DOUBLE_EQ(oss.size_gb.at("F16"), 13.8);
  const CatalogModel& glm = parsed->models[12];
  EXPECT_EQ(glm.experts, 64u);
  EXPECT_EQ(glm.release, "2026-01");
  EXPECT_THAT(glm.tags, ElementsAre("编程", "对话"));
}

TEST(CatalogDocument, AcceptsAndRejects) {
  struct Case {
    const char* what;
    std::string text;
    bool accepted;
  };
  const std::string good = model_text("m");
  // Each rejected case departs from an accepted document in one respect, so a rejection can be put
  // down to that alone. 2.0e7 is a whole number in value, yet its floating-point spelling must be
  // refused. In the backslash case the four backslashes of the C++ source become two in the JSON
  // text and one in the decoded repo.
  const std::vector<Case> cases = {
      {"a plain document", catalog_text("5", good), true},
      {"negative version", catalog_text("-1", good), false},
      {"fractional version", catalog_text("2.0e7", good), false},
      {"version as text", catalog_text("\"20261028\"", good), false},
      {"no models", catalog_text("5", ""), false},
      {"repo without /", catalog_text("5", model_text("m", "Model-GGUF")), false},
      {"repo with two /", catalog_text("5", model_text("m", "a/b/c")), false},
      {"repo owner ..", catalog_text("5", model_text("m", "../Model")), false},
      {"repo name .", catalog_text("5", model_text("m", "owner/.")), false},
      {"repo with a space", catalog_text("5", model_text("m", "owner/Mod el")), false},
      {"repo with a backslash", catalog_text("5", model_text("m", "owner/..\\\\x")), false},
      {"duplicate key in a model", catalog_text("5", model_text("m", "o/M", R"(, "id": "again")")), false},
      {"duplicate key at the top", R"({"version": 5, "version": 6, "models": [)" + good + "]}", false},
      {"extra keys at both levels",
       R"({"version": 5, "what": [1, {}], "models": [)" + model_text("m", "o/M", R"(, "future": {"x": 1})") + "]}",
       true},
      {"a second model broken", catalog_text("5", good + "," + model_text("n", "bad")), false},
  };
  for (const Case& c : cases) {
    Result<CatalogFile> read = read_catalog_document(c.text);
    // error() is asked for only when the read failed; a document wrongly accepted has no error to
    // print.
    EXPECT_EQ(read.has_value(), c.accepted) << c.what << ": " << (read ? "" : read.error());
  }

  // A model with `layers` 0, empty `quants`, a quantisation that is no plain name, a missing `ctx_max`.
  std::string zero_layers = good;
  // The replaced lengths match the text model_text writes: `"layers": 32` is 12 characters. If
  // that wording changes, find gives npos and replace throws std::out_of_range, so the case cannot
  // pass on an unchanged record.
  zero_layers.replace(zero_layers.find("\"layers\": 32"), 12, "\"layers\": 0");
  EXPECT_FALSE(read_catalog_document(catalog_text("5", zero_layers)));
  std::string no_quants = good;
  no_quants.replace(no_quants.find("[\"Q4_K_M\", \"Q8_0\"]"), 18, "[]");
  EXPECT_FALSE(read_catalog_document(catalog_text("5", no_quants)));
  std::string slash_quant = good;
  slash_quant.replace(slash_quant.find("\"Q8_0\""), 6, "\"../Q8_0\"");
  EXPECT_FALSE(read_catalog_document(catalog_text("5", slash_quant)));
  std::string no_ctx = good;
  // The comma goes along with the key, which leaves well-formed JSON; the error is then about the
  // absent field and not about syntax.
  no_ctx.replace(no_ctx.find("\"ctx_max\": 32768,"), 17, "");
  Result<CatalogFile> missing = parse_catalog_text(catalog_text("5", no_ctx));
  ASSERT_FALSE(missing);
  // Only the start of the message is fixed; whatever the parser adds after the field name is free
  // to change.
  EXPECT_THAT(missing.error(), ::testing::StartsWith("missing field `ctx_max`"));
}

TEST(CatalogDocument, DefaultsOfOptionalKeys) {
  // model_text writes the 12 required keys and none of the 7 optional ones, so the values checked
  // below come from the reader's defaults.
  Result<CatalogFile> read = read_catalog_document(catalog_text("5", model_text("m")));
  ASSERT_TRUE(read) << read.error();
  const CatalogModel& m = read->models.at(0);
  EXPECT_EQ(m.release, "");
  EXPECT_EQ(m.active_b, 0.0);
  EXPECT_EQ(m.kv_layers, 0u);
  EXPECT_EQ(m.experts, 0u);
  EXPECT_EQ(m.experts_used, 0u);
  EXPECT_FALSE(m.vision);
  EXPECT_THAT(m.size_gb, IsEmpty());

  // Written back with all 19 keys, defaults included, in order.
  const Json json = catalog_model_json(m);
  std::vector<std::string> keys;
  for (const auto& [key, value] : json.items()) keys.push_back(key);
  // This order is not alphabetical, so the check holds only while the JSON type keeps keys as they
  // were inserted.
  EXPECT_THAT(keys, ElementsAre("id", "name", "org", "repo", "release", "desc", "tags", "params_b", "active_b",
                                "layers", "kv_layers", "kv_heads", "head_dim", "experts", "experts_used", "ctx_max",
                                "vision", "quants", "size_gb"));
  // An empty size map is written as {}, neither null nor left out.
  EXPECT_EQ(json["size_gb"], Json::object());
  EXPECT_EQ(json["active_b"], Json(0.0));
}

TEST(LoadCatalog, FileReplacesTheBuiltinListOnlyWhenValidAndNewer) {
  TempDir dir;
  EXPECT_EQ(load_catalog(dir.path()), builtin_catalog());  // no file

  const std::string newer = catalog_text("20261028", model_text("only-one"));
  // The same file is overwritten for each case. The valid one comes first, so the later ones also
  // show that a refused file falls back to the built-in list and not to the catalog loaded before
  // it. Apart from the equal-version case, the refused files carry 20261028 and would win on
  // version; their content is what rules them out. The unknown key desc2 would be accepted by
  // itself, which leaves the byte 0xFF as the reason.
  const std::vector<std::pair<std::string, bool>> cases = {
      {newer, true},
      {catalog_text("20261027", model_text("equal-version")), false},
      {catalog_text("20261028", model_text("m", "no-slash")), false},
      {catalog_text("20261028", ""), false},
      {"\xEF\xBB\xBF" + newer, false},                                                     // byte-order mark
      {catalog_text("20261028", model_text("m", "o/M", ", \"desc2\": \"\xff\"")), false},  // not UTF-8
  };
  for (const auto& [text, used] : cases) {
    dir.write("catalog.json", text);
    const CatalogFile loaded = load_catalog(dir.path());
    if (used) {
      EXPECT_EQ(loaded.version, 20261028u);
      ASSERT_EQ(loaded.models.size(), 1u);
      EXPECT_EQ(loaded.models[0].id, "only-one");
    } else {
      EXPECT_EQ(loaded, builtin_catalog()) << text;
    }
  }
}

// The folder directly above the file is compared with the repo, its slash written as two
// underscores: unsloth/gpt-oss-20b-GGUF matches unsloth__gpt-oss-20b-GGUF. The file's own name
// plays no part, and the owner prefix is required.
TEST(CatalogLookup, FolderNamesTheModel) {
  const std::vector<CatalogModel>& models = builtin_catalog().models;
  auto id_of = [&](const char* path) {
    auto m = catalog_model_for_file(models, path);
    // "-" stands for no match; no built-in model has that id.
    return m ? m->id : std::string("-");
  };
  EXPECT_EQ(id_of("/m/unsloth__gpt-oss-20b-GGUF/any-name.gguf"), "gpt-oss-20b");
  EXPECT_EQ(id_of("/m/unsloth__Qwen3.5-9B-GGUF/x/../weird.gguf"), "-");  // the parent is "..", not the folder
  EXPECT_EQ(id_of("/m/Unsloth__gpt-oss-20b-GGUF/any-name.gguf"), "-");   // letter case differs
  EXPECT_EQ(id_of("/m/gpt-oss-20b-GGUF/any-name.gguf"), "-");
  // A bare file name and a file in the root have no folder name to compare, so neither finds a
  // model.
  EXPECT_EQ(id_of("any-name.gguf"), "-");
  EXPECT_EQ(id_of("/any-name.gguf"), "-");
}

TEST(CatalogCacheTest, LoadsOnceAndKeepsTheNewest) {
  TempDir dir;
  int loads = 0;
  // The callback supplies the data folder and counts how often it is asked. The catalog file is
  // written only after the cache is built, so seeing 20261100 below shows that the file is read on
  // first use, not at construction.
  CatalogCache cache([&] {
    ++loads;
    return dir.path();
  });
  dir.write("catalog.json", catalog_text("20261100", model_text("from-file")));
  EXPECT_EQ(cache.version(), 20261100u);
  EXPECT_EQ(cache.models().at(0).id, "from-file");
  EXPECT_EQ(loads, 1);

  // 20261099 is newer than the built-in list but older than the cached 20261100, so the comparison
  // must be with what the cache holds now.
  Result<CatalogFile> older = read_catalog_document(catalog_text("20261099", model_text("older")));
  EXPECT_FALSE(cache.replace_if_newer(*older));
  Result<CatalogFile> equal = read_catalog_document(catalog_text("20261100", model_text("equal")));
  EXPECT_FALSE(cache.replace_if_newer(*equal));
  Result<CatalogFile> newer = read_catalog_document(catalog_text("20261101", model_text("newer")));
  EXPECT_TRUE(cache.replace_if_newer(*newer));
  EXPECT_EQ(cache.models().at(0).id, "newer");
  // Neither the refused replacements nor the accepted one made the cache load again.
  EXPECT_EQ(loads, 1);
}

class CatalogRefresh : public ::testing::Test {
 protected:
  // The callback reads dir_ through `this`, so dir_ is declared before cache_: it is built first
  // and destroyed after it.
  CatalogRefresh() : cache_([this] { return dir_.path(); }) {}

  // Serves `body` with `status` at /<name>/catalog.json.
  void serve(const std::string& name, int status, std::string body) {
    // `status` and `body` are captured by value because the handler runs long after serve has
    // returned.
    server_.http().Get("/" + name + "/catalog.json", [status, body](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_content(body, "application/json");
    });
  }

  // The address without /catalog.json, which refresh_catalog appends itself.
  std::string base(const std::string& name) const {
    std::string url = server_.url("/" + name);
    return url;
  }

  std::vector<std::string> targets() const {
    std::vector<std::string> out;
    for (const auto& r : server_.requests()) out.push_back(r.target);
    return out;
  }

  TempDir dir_;
  CatalogCache cache_;
  testing::LocalServer server_;
  RecordingHost host_;
};

TEST_F(CatalogRefresh, StoresANewerCatalogAndTellsThePage) {
  // The trailing newline and spaces would vanish if the catalog were parsed and written out again,
  // so they show that the stored file is the response body itself.
  const std::string body = catalog_text("20261201", model_text("fresh")) + "\n  ";
  serve("down", 404, "nope");
  serve("broken", 200, catalog_text("20261202", model_text("bad", "no-slash")));
  serve("good", 200, body);
  serve("never", 200, catalog_text("20261203", model_text("later")));
  server_.start();

  CatalogRefreshOptions options;
  // Addresses are tried in turn, service_bases before line_addresses. A refused connection, a 404
  // and a catalog that fails its checks each pass the search on; the first valid newer one ends
  // it. So 20261202 from `broken` is skipped for its repo, and 20261203 from `never` is not even
  // requested.
  options.service_bases = {"http://127.0.0.1:" + std::to_string(testing::closed_port()), base("down")};
  options.line_addresses = {base("broken"), base("good"), base("never")};
  options.data_folder = dir_.path();
  EXPECT_EQ(refresh_catalog(cache_, options, host_), 20261201u);

  // The closed port leaves no trace here, since nothing listens there to record the attempt.
  EXPECT_THAT(targets(), ElementsAre("/down/catalog.json", "/broken/catalog.json", "/good/catalog.json"));
  EXPECT_EQ(read_whole_file(dir_ / "catalog.json"), body);  // the bytes as received
  EXPECT_EQ(cache_.models().at(0).id, "fresh");
  ASSERT_EQ(host_.events.size(), 1u);
  EXPECT_EQ(host_.events[0].first, "catalog-updated");
  // The payload is the bare version number, not an object.
  EXPECT_EQ(host_.events[0].second, Json(20261201u));
  EXPECT_EQ(load_catalog(dir_.path()).version, 20261201u);  // the next start keeps it
}

TEST_F(CatalogRefresh, AnOlderOrEqualCatalogEndsTheSearchQuietly) {
  // Folder, cache and server are new for each version, so the request count starts from zero and
  // nothing carries over. host_ is shared, which lets the one check after the loop cover both
  // passes.
  for (const char* version : {"20261027", "20260101"}) {
    TempDir data;
    CatalogCache cache([&] { return data.path(); });
    testing::LocalServer server;
    server.http().Get("/a/catalog.json", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
    server.http().Get("/b/catalog.json", [&](const httplib::Request&, httplib::Response& res) {
      res.set_content(catalog_text(version, model_text("old")), "application/json");
    });
    server.http().Get("/c/catalog.json", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(catalog_text("20269999", model_text("newest")), "application/json");
    });
    server.start();
    CatalogRefreshOptions options;
    // The 404 from /a moves the search on, but the valid catalog from /b ends it although it is
    // not newer; 20269999 at /c would have been accepted.
    options.service_bases = {server.url("/a"), server.url("/b")};
    options.line_addresses = {server.url("/c")};
    options.data_folder = data.path();
    EXPECT_EQ(refresh_catalog(cache, options, host_), std::nullopt);
    EXPECT_EQ(server.requests().size(), 2u) << version;  // the third address is never asked
    EXPECT_FALSE(fs::exists(data / "catalog.json"));
    EXPECT_EQ(cache.version(), 20261027u);
  }
  EXPECT_THAT(host_.events, IsEmpty());
}

TEST_F(CatalogRefresh, AnUnwritableDataFolderStillUpdatesThisRun) {
  serve("good", 200, catalog_text("20261201", model_text("fresh")));
  server_.start();
  dir_.write("file", "x");
  CatalogRefreshOptions options;
  options.service_bases = {base("good")};
  options.data_folder = dir_ / "file";  // a file: nothing can be written beneath it
  // A failed write does not undo the update: the version is still returned, the cache replaced and
  // the event sent.
  EXPECT_EQ(refresh_catalog(cache_, options, host_), 20261201u);
  EXPECT_EQ(cache_.version(), 20261201u);
  EXPECT_EQ(host_.events.size(), 1u);
}

TEST_F(CatalogRefresh, NoAnswerChangesNothing) {
  server_.http().Get("/stall/catalog.json", [this](const httplib::Request&, httplib::Response& res) {
    // The answer is held back for 5 seconds against a timeout of 200 ms. Its version, 20261202,
    // would be accepted if it came in time, so the timeout alone keeps it out.
    server_.pause(std::chrono::seconds(5));
    res.set_content(catalog_text("20261202", model_text("late")), "application/json");
  });
  server_.start();
  CatalogRefreshOptions options;
  options.service_bases = {base("stall")};
  options.timeout = std::chrono::milliseconds(200);
  options.data_folder = dir_.path();
  EXPECT_EQ(refresh_catalog(cache_, options, host_), std::nullopt);
  // With no catalog.json in dir_, the cache loads the built-in list, hence its version.
  EXPECT_EQ(cache_.version(), 20261027u);
  EXPECT_THAT(host_.events, IsEmpty());
}

}  // namespace
}  // namespace quillark
