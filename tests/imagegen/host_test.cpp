// The image model file commands through the test host, as the page calls them, in a fresh home:
// the catalog, a download from the fake hub (as hub base and download line), removal, import with and
// without the file dialog, adoption of chat-model files (also two calls at once) and part import.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "files_fixture.h"
#include "imagegen/models/image_models.h"
#include "settings/settings.h"
#include "support/fake_hub.h"
#include "support/host_home.h"
#include "util/file_read.h"

namespace quillark {
namespace {

namespace fs = std::filesystem;
using testing::request;
constexpr std::uint64_t MiB = 1ull << 20;

// A fresh home whose hosts fetch from the fake hub only.
class HostImageFiles : public testing::HostHome {
 protected:
  // Member objects are constructed before this body runs, so `hub` is already listening for
  // hub.base() to name. The three hub variables all point to that one fake hub, and the short
  // timings keep a download test from waiting long.
  HostImageFiles() {
    host_env_ = {{"QUILLARK_TEST_HUB", hub.base()},
                 {"QUILLARK_TEST_HUB_MIRROR", hub.base()},
                 {"QUILLARK_TEST_MODELSCOPE", hub.base()},
                 {"QUILLARK_TEST_DOWNLOAD_TIMINGS", "pause_step=1,connect_timeout=2000"}};
    // A change that does nothing still writes the baseline, so a test that never touches the
    // settings also starts its host with them.
    write_settings([](Settings&) {});
  }

  // Hides the base method and calls it by its qualified name; an unqualified call would come back
  // here without end. The baseline is set first and `change` runs last, so a test can override any
  // of the three values.
  void write_settings(const std::function<void(Settings&)>& change) {
    HostHome::write_settings([&](Settings& s) {
      s.custom_mirror = hub.base();
      // The acceleration line gets a local port from closed_port(), so a route through it has no
      // server to answer it.
      s.accel_lines = {"http://127.0.0.1:" + std::to_string(testing::closed_port())};
      s.hf_mirror = "off";
      change(s);
    });
  }

  fs::path image() const { return models() / "image"; }

  testing::FakeHub hub;
};

// Returns a pointer into `catalog`, so the catalog must outlive it and stay unmodified. Both names
// are matched exactly, including case, and nullptr means that the model or the quant is not
// listed.
const Json* catalog_quant(const Json& catalog, const std::string& id, const std::string& quant) {
  for (const Json& entry : catalog) {
    if (entry["id"] != id) continue;
    for (const Json& q : entry["quants"]) {
      if (q["quant"] == quant) return &q;
    }
  }
  return nullptr;
}

TEST_F(HostImageFiles, CatalogRemovalAndTheirRefusals) {
  const ImageModelDef& z = *image_model_def("z-image-turbo");
  testing::sparse_gguf(image() / "z-image-turbo/z_image_turbo-Q4_K.gguf", z.quants[1].bytes);
  testing::sparse_gguf(image() / "common/Qwen3-4B-Instruct-2507-Q4_K_M.gguf", z.parts[0].size);
  // Put under `vae` on purpose, and not under `common`: the later check expects the file to have
  // moved.
  testing::sparse_safetensors(image() / "vae/ae.safetensors", z.parts[1].size);
  // One call after the other: removal is answered on the host's main thread, the catalog by a task.
  testing::TestHostClient host(host_options());
  std::vector<Json> replies;
  // The order carries the test: a catalog with the model present, a removal with the quant in
  // lower case, the same removal again once the file is gone, an unknown model, then a catalog to
  // compare with the first.
  const std::vector<Json> requests = {
      request("image_catalog"), request("delete_image_model", {{"id", "z-image-turbo"}, {"quant", "q4_k"}}),
      request("delete_image_model", {{"id", "z-image-turbo"}, {"quant", "Q4_K"}}),
      request("delete_image_model", {{"id", "z-image"}, {"quant", "Q4_K"}}), request("image_catalog")};
  // The index becomes the request id, so replies[1] must carry id 1. Waiting for each reply before
  // the next request keeps the second catalog behind the removals.
  for (std::size_t i = 0; i < requests.size(); ++i) {
    Json line = requests[i];
    line["id"] = i;
    replies.push_back(host.call(line));
  }
  ASSERT_TRUE(host.finish());
  ASSERT_TRUE(replies[0]["ok"].is_array()) << replies[0].dump();
  ASSERT_EQ(replies[0]["ok"].size(), 13u);
  // `before` points into replies[0], which stays untouched for the rest of the test.
  const Json* before = catalog_quant(replies[0]["ok"], "z-image-turbo", "Q4_K");
  ASSERT_NE(before, nullptr);
  EXPECT_EQ((*before)["installed"], true) << before->dump();
  EXPECT_TRUE(fs::exists(image() / "common/ae.safetensors")) << "the VAE was gathered into common";

  // The lower-case `q4_k` was accepted for Q4_K, so the removal ignores case although
  // catalog_quant does not.
  EXPECT_EQ(replies[1], (Json{{"id", 1}, {"ok", nullptr}}));
  EXPECT_THAT(replies[2]["err"].get<std::string>(), ::testing::StartsWith("删除失败："));
  EXPECT_EQ(replies[3]["err"], "找不到这个画图模型");
  // Removal takes the main file only: has_main turns false while the text model in `common` stays
  // on disk.
  const Json* after = catalog_quant(replies[4]["ok"], "z-image-turbo", "Q4_K");
  EXPECT_EQ((*after)["has_main"], false);
  EXPECT_TRUE(fs::exists(image() / "common/Qwen3-4B-Instruct-2507-Q4_K_M.gguf"));
}

TEST_F(HostImageFiles, DownloadFromTheFakeHub) {
  const ImageModelDef& m = *image_model_def("qwen-image-2.1");
  // The content starts with the GGUF magic, so it looks like a model file and not like an error
  // page saved under a model's name.
  std::string main_file = "GGUF";
  main_file.resize(3 * MiB / 2, 'x');
  // Both begin as copies of the 1,572,864-byte main file and are cut to 1,310,720 and 1,179,648
  // bytes, so they keep the GGUF start while the three sizes differ.
  std::string llm = main_file, mmproj = main_file;
  llm.resize(5 * MiB / 4, 'l');
  mmproj.resize(9 * MiB / 8, 'm');
  // A safetensors file starts with its header length as eight little-endian bytes; 0x13 is 19, the
  // length of the JSON that follows. The explicit count of 8 is needed because the literal holds
  // zero bytes, at which a plain C string would end. Spaces then pad the file to 300 bytes.
  std::string vae = std::string("\x13\0\0\0\0\0\0\0", 8) + "{\"__metadata__\":{}}";
  vae.resize(300, ' ');
  hub.set_repo(m.repo, {{m.quants[0].file, std::nullopt, main_file.size()}});
  hub.set_file(m.repo, m.quants[0].file, main_file);
  hub.set_repo(m.parts[0].repo,
               {{m.parts[0].file, llm.size(), std::nullopt}, {m.parts[1].file, mmproj.size(), std::nullopt}});
  hub.set_file(m.parts[0].repo, m.parts[0].file, llm);
  hub.set_file(m.parts[1].repo, m.parts[1].file, mmproj);
  hub.set_repo(m.parts[2].repo, {{m.parts[2].file, vae.size(), std::nullopt}});
  hub.set_file(m.parts[2].repo, m.parts[2].file, vae);

  // The first request names the quant in lower case and the second names one that does not exist,
  // so only the first may produce progress events.
  const auto result =
      testing::call_testhost({request("download_image_model", {{"id", "qwen-image-2.1"}, {"quant", "q3_k"}}),
                              request("download_image_model", {{"id", "qwen-image-2.1"}, {"quant", "Q9"}})},
                             host_options());
  ASSERT_EQ(result.replies[0], (Json{{"id", 0}, {"ok", nullptr}})) << result.replies[0].dump();
  EXPECT_EQ(result.replies[1]["err"], "找不到这个量化版本");
  // The set folds repeated events into one id. Expecting exactly one entry shows that the parts
  // report under the model's own id, with the quant spelled as in the catalog, and that the
  // refused request reported nothing.
  std::set<std::string> ids;
  bool done = false;
  for (const Json& event : result.events) {
    if (event["event"] != "download-progress") continue;
    ids.insert(event["payload"]["id"].get<std::string>());
    done = done || event["payload"]["status"] == "done";
  }
  EXPECT_EQ(ids, std::set<std::string>{"img:qwen-image-2.1:Q3_K"});
  EXPECT_TRUE(done);
  // A missing file reads as an empty string here, so it fails the comparison instead of
  // dereferencing an empty optional.
  EXPECT_EQ(read_whole_file(image() / "qwen-image-2.1/qwen_image_2.1-Q3_K.gguf").value_or(""), main_file);
  EXPECT_EQ(read_whole_file(image() / "common/qwen_image_2.1_vae_bf16.safetensors").value_or(""), vae);
}

TEST_F(HostImageFiles, ImportLinksTheUsersFileAndAsksForTheModelWhenUnknown) {
  // Neither the file name nor the header, written without an architecture, tells which model this
  // is, so the first import has to ask.
  const fs::path mine = testing::sparse_gguf(temp_ / "user/model.gguf", 2 * MiB);
  const fs::path page = temp_.write("user/page.gguf", "<html><body>not found</body></html>");
  const fs::path parts = testing::sparse_safetensors(temp_ / "user/ae.safetensors", 100);
  testing::TestHostClient host(host_options());
  auto ask = [&](const Json& line) { return host.call(line); };
  Json r = ask({{"id", 1}, {"cmd", "import_image_file"}, {"args", {{"path", mine.string()}}}});
  // The error is three fields joined by `|`: a code, the text to show and the path, so a caller
  // can repeat the import with an id.
  EXPECT_EQ(r["err"], "UNKNOWN_FAMILY|认不出这个文件是哪个画图 / 视频模型，请选一下它属于哪个模型|" + mine.string());
  r = ask({{"id", 2}, {"cmd", "import_image_file"}, {"args", {{"path", mine.string()}, {"id", "z-image-turbo"}}}});
  EXPECT_EQ(
      r["ok"],
      (Json{{"id", "z-image-turbo"}, {"quant", "local:model.gguf"}, {"kind", "image"}, {"name", "Z-Image Turbo"}}));
  // A count of 2 proves that the import made a hard link and not a copy. Hard links cannot cross
  // file systems, so this needs the user's folder and the home on the same one.
  EXPECT_EQ(fs::hard_link_count(mine), 2u);
  r = ask({{"id", 3}, {"cmd", "import_image_file"}, {"args", {{"path", mine.string()}, {"id", "z-image-turbo"}}}});
  EXPECT_THAT(r["err"].get<std::string>(), ::testing::HasSubstr("里已经有同名文件了"));
  // The name ends in .gguf but the content is HTML, so the refusal comes from the content.
  r = ask({{"id", 4}, {"cmd", "import_image_file"}, {"args", {{"path", page.string()}}}});
  EXPECT_THAT(r["err"].get<std::string>(), ::testing::StartsWith("page.gguf：下载到的是一个网页"));

  // Through the dialogs: a cancel answers null (or an empty list), a choice is taken.
  EXPECT_EQ(ask({{"id", 5}, {"dialogs", {nullptr, nullptr, parts.string()}}})["ok"], 3);
  // The three scripted answers are used in order: the first null cancels this call, the second
  // cancels the parts import below, and the path serves the last call.
  EXPECT_EQ(ask({{"id", 6}, {"cmd", "import_image_file"}, {"args", {{"path", nullptr}}}})["ok"], nullptr);
  EXPECT_EQ(ask({{"id", 7}, {"cmd", "import_image_parts"}, {"args", {{"id", "z-image-turbo"}}}})["ok"], Json::array());
  EXPECT_EQ(ask({{"id", 8}, {"cmd", "import_image_parts"}, {"args", {{"id", "z-image-turbo"}}}})["ok"],
            Json::array({"ae.safetensors"}));
  EXPECT_TRUE(fs::exists(image() / "common/ae.safetensors"));
  ASSERT_TRUE(host.finish());
}

TEST_F(HostImageFiles, AdoptionMovesChatModelsAndForgetsThem) {
  // The last argument is the architecture written into the header. `chat` below has an image-like
  // name but says llama, so it must stay where it is.
  const fs::path outside = testing::sparse_gguf(temp_ / "elsewhere/repo/flux1-schnell-q8_0.gguf", 2 * MiB, "flux");
  const fs::path in_models = testing::sparse_gguf(models() / "a__b/z_image_turbo-Q8_0.gguf", 2 * MiB, "z_image");
  const fs::path second = testing::sparse_gguf(models() / "c__d/qwen-image-mine.gguf", 2 * MiB, "qwen_image");
  const fs::path chat = testing::sparse_gguf(models() / "e__f/qwen-image-chat.gguf", 2 * MiB, "llama");
  const fs::path unlisted = testing::sparse_gguf(temp_ / "loose/flux1-schnell-q4_k.gguf", 2 * MiB, "flux");
  write_settings([&](Settings& s) {
    // The second path has no file behind it in this test; it shows that adoption drops only the
    // entry of the file it moved.
    s.imported = {outside.string(), "/keep/me.gguf"};
    s.custom_args = {{outside.string(), "-t 2"}, {"/keep/me.gguf", "-t 4"}};
  });
  testing::TestHostClient host(host_options());
  std::vector<Json> replies(4);
  replies[0] = host.call({{"id", 0}, {"cmd", "adopt_image_model"}, {"args", {{"path", outside.string()}}}});
  replies[1] = host.call({{"id", 1}, {"cmd", "adopt_image_model"}, {"args", {{"path", unlisted.string()}}}});
  // send() does not wait for a reply, so both calls can be in progress together, unlike the two
  // call() lines above.
  host.send(R"({"id": 2, "cmd": "auto_adopt_image_models"})");
  host.send(R"({"id": 3, "cmd": "auto_adopt_image_models"})");
  const std::vector<Json> lines = host.wait_lines(4);
  ASSERT_EQ(lines.size(), 4u);
  for (std::size_t i = 2; i < 4; ++i) replies[lines[i]["id"].get<std::size_t>()] = lines[i];
  ASSERT_TRUE(host.finish());

  EXPECT_EQ(replies[0]["ok"],
            (Json{{"id", "flux1-schnell"}, {"quant", "Q8_0"}, {"kind", "image"}, {"name", "FLUX.1 schnell"}}))
      << replies[0].dump();
  EXPECT_FALSE(fs::exists(temp_ / "elsewhere/repo")) << "the emptied folder is removed";
  EXPECT_TRUE(fs::exists(image() / "flux1-schnell/flux1-schnell-q8_0.gguf"));
  // This file is neither in the imported list nor below the models folder, so adoption by path is
  // refused and the file is not moved.
  EXPECT_THAT(replies[1]["err"].get<std::string>(), ::testing::HasSubstr(unlisted.string()));
  EXPECT_TRUE(fs::exists(unlisted));

  // Two calls at once adopt each file once between them.
  std::vector<std::string> labels;
  // Which call gets which file depends on timing, so the labels of both replies are pooled and
  // compared without order. A file adopted twice would add a third label and fail the match.
  for (const Json* reply : {&replies[2], &replies[3]}) {
    ASSERT_TRUE((*reply)["ok"].is_array()) << reply->dump();
    for (const Json& label : (*reply)["ok"]) labels.push_back(label.get<std::string>());
  }
  EXPECT_THAT(labels, ::testing::UnorderedElementsAre("Z-Image Turbo Q8_0", "Qwen-Image qwen-image-mine.gguf"));
  EXPECT_TRUE(fs::exists(image() / "z-image-turbo/z_image_turbo-Q8_0.gguf"));
  EXPECT_TRUE(fs::exists(image() / "qwen-image/qwen-image-mine.gguf"));
  EXPECT_FALSE(fs::exists(in_models));
  EXPECT_FALSE(fs::exists(second));
  EXPECT_TRUE(fs::exists(chat));

  // Read after the host has finished, so its last write is included. The moved file must be gone
  // from both the imported list and the per-file arguments.
  const Settings after = stored_settings();
  EXPECT_EQ(after.imported, std::vector<std::string>{"/keep/me.gguf"});
  EXPECT_EQ(after.custom_args, (std::map<std::string, std::string>{{"/keep/me.gguf", "-t 4"}}));
}

}  // namespace
}  // namespace quillark
