// Local models over real folders of test-written GGUF files: the inspection rules, the list record by
// record, import and removal with the settings file, and the projector pick through a scripted dialog.
#include "catalog/local_models.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <future>
#include <map>
#include <string>
#include <vector>

#include "app/app_state.h"
#include "catalog/catalog_commands.h"
#include "catalog/import.h"
#include "commands/dispatch.h"
#include "fixtures.h"
#include "settings/settings_file.h"
#include "support/temp_dir.h"
#include "util/file_read.h"

namespace quillark {
namespace {

namespace fs = std::filesystem;
using testing::ChatShape;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::TempDir;

// The tests address the built-in list by position. Index 10 has to stay the 9B entry with 32
// layers, or the fit, name and list expectations below all fail.
const std::vector<CatalogModel>& catalog() { return builtin_catalog().models; }

// Three sources are tried in order for each value: the header, then the catalog entry, then a
// fixed default. The steps below fill info bit by bit, so the order of the assignments matters.
TEST(LocalInspection, FitInputFromHeaderCatalogAndDefaults) {
  GgufInfo info;
  info.total_bytes = 1000;
  // With neither header fields nor a catalog entry the defaults apply: 40 layers, 8 KV heads and a
  // head dimension of 128. The parameter count has no default and stays 0.
  FitInput bare = local_fit_input(info, std::nullopt);
  EXPECT_EQ(bare.layers, 40u);
  EXPECT_EQ(bare.kv_layers, 0u);
  EXPECT_EQ(bare.kv_heads, 8u);
  EXPECT_EQ(bare.head_dim, 128u);
  EXPECT_EQ(bare.total_params, 0.0);

  const CatalogModel& qwen = catalog()[10];  // qwen3.5-9b: 32 layers, 8 KV layers
  FitInput from_catalog = local_fit_input(info, qwen);
  EXPECT_EQ(from_catalog.layers, 32u);
  EXPECT_EQ(from_catalog.kv_layers, 8u);
  EXPECT_EQ(from_catalog.total_params, 9.0);

  // The header now disagrees with the catalog entry, 30 layers against 32, and the header has to
  // win.
  info.block_count = 30;
  info.full_attention_interval = 4;
  info.head_count = 16;
  info.embedding_length = 2048;
  info.expert_count = 8;
  info.expert_used_count = 2;
  FitInput header = local_fit_input(info, qwen);
  EXPECT_EQ(header.layers, 30u);
  EXPECT_EQ(header.kv_layers, 8u);   // 30 / 4 rounded up
  EXPECT_EQ(header.kv_heads, 16u);   // no KV head count: the head count
  EXPECT_EQ(header.head_dim, 128u);  // 2048 / 16
  EXPECT_EQ(header.experts, 8u);
  EXPECT_EQ(header.experts_used, 2u);
  // Explicit fields replace derived ones: 96 is taken instead of 2048 / 16 = 128, and 2 KV heads
  // instead of the 16 attention heads. An interval of 1 gives 0 KV layers, not 30.
  info.key_length = 96;
  info.head_count_kv = 2;
  info.full_attention_interval = 1;
  header = local_fit_input(info, std::nullopt);
  EXPECT_EQ(header.head_dim, 96u);
  EXPECT_EQ(header.kv_heads, 2u);
  EXPECT_EQ(header.kv_layers, 0u);
}

TEST(LocalInspection, BestContextSearch) {
  // 1 GiB of weights and 68 KiB of KV cache per token on a 4 GiB GPU: whole at 8K, no longer at 16K.
  const HardwareInfo hw = testing::gpu_machine(4, 32);
  // 32 layers x 8 heads x 128 dimensions x 2 for keys and values is 65536 numbers per token, so 68
  // KiB means 1.0625 bytes each. The cache then takes 544 MiB at 8192 tokens and 1088 MiB at
  // 16384.
  FitInput in;
  in.size_bytes = 1ull << 30;
  in.layers = 32;
  in.kv_heads = 8;
  in.head_dim = 128;
  // Each pair is the trained context and the expected result. Memory decides for 20000, which
  // gives 8192, and the trained length decides for 8191, which drops to 4096. A trained length of
  // 0 sets no limit, and 4096 is returned even for 1.
  const std::vector<std::pair<std::uint32_t, std::uint32_t>> limited = {{0, 8192},    {131072, 8192}, {20000, 8192},
                                                                        {9000, 8192}, {8191, 4096},   {1, 4096}};
  for (const auto& [trained, best] : limited) EXPECT_EQ(best_context(hw, in, trained), best) << trained;

  // With memory to spare the candidates show plainly: 4096, 8192, 16384 and 32768. The largest one
  // not above the trained length wins, so 32767 gives 16384, and 1048576 still stops at 32768.
  const HardwareInfo big = testing::gpu_machine(48, 32);
  const std::vector<std::pair<std::uint32_t, std::uint32_t>> roomy = {{0, 32768},     {1048576, 32768}, {32767, 16384},
                                                                      {16384, 16384}, {16383, 8192},    {2048, 4096}};
  for (const auto& [trained, best] : roomy) EXPECT_EQ(best_context(big, in, trained), best) << trained;
}

// The cases follow the order of preference: catalog name, repository part of the folder name, file
// name, header name. Each one removes the source that decided the case before it.
TEST(LocalInspection, DisplayNames) {
  GgufInfo info;
  info.name = "Header Name";
  const CatalogModel& qwen = catalog()[10];
  EXPECT_EQ(local_display_name("/m/x/anything.gguf", info, qwen), "Qwen3.5 9B");
  EXPECT_EQ(local_display_name("/m/owner__Model-7B-GGUF/m-Q4_K_M.gguf", info, std::nullopt), "Model-7B");
  // Nothing is left between the owner prefix and the -GGUF suffix, so the folder gives no name and
  // the file name is used without its quantization.
  EXPECT_EQ(local_display_name("/m/owner__-GGUF/Phi-4-mini-Q8_0.gguf", info, std::nullopt), "Phi-4-mini");
  EXPECT_EQ(local_display_name("/m/x/Phi-4-mini-Q8_0.gguf", info, std::nullopt), "Phi-4-mini");
  // Once the quantization is dropped, this file name has no digit, unlike Phi-4-mini, and here the
  // header name is preferred. When the header has none either, the whole stem is shown, with Q8_0
  // still in it.
  EXPECT_EQ(local_display_name("/m/x/only-words-Q8_0.gguf", info, std::nullopt), "Header Name");
  info.name.clear();
  EXPECT_EQ(local_display_name("/m/x/only-words-Q8_0.gguf", info, std::nullopt), "only-words-Q8_0");
}

TEST(LocalInspection, ReaderErrorsPassThrough) {
  TempDir dir;
  const fs::path old = dir.write("old.gguf", testing::GgufWriter(1).str("general.architecture", "llama").bytes());
  // The reader's own text must reach the caller unchanged, because it is what the user gets to
  // see. For the missing file only the failure is checked.
  Result<LocalModel> model = inspect_local_model(testing::gpu_machine(8, 16), old, false, catalog());
  ASSERT_FALSE(model);
  EXPECT_EQ(model.error(), "GGUF 版本太旧，请换新版本的模型文件");
  EXPECT_FALSE(inspect_local_model(testing::gpu_machine(8, 16), dir / "missing.gguf", false, catalog()));
}

// The models folder of the list tests.
class ModelsFolder : public ::testing::Test {
 protected:
  // Each file stands for one rule of the list, so adding or renaming one changes the expected set
  // in ListsEveryModelRecordByRecord. Three of these models are absent from that set: the broken
  // file, the one under models/image and the one three folders down.
  ModelsFolder() {
    qwen_ =
        dir_.write("models/unsloth__Qwen3.5-9B-GGUF/Qwen3.5-9B-Q4_K_M.gguf", testing::chat_model({.arch = "qwen35"}));
    qwen_projector_ =
        dir_.write("models/unsloth__Qwen3.5-9B-GGUF/mmproj-Qwen3.5-9B-F16.gguf", testing::projector_model(256));
    plain_ = dir_.write("models/plain-7B-chat.gguf", testing::chat_model({.context = 8192}));
    // Part 3 is left out on purpose. An incomplete set is still listed, as one record under its
    // first part, while importing such a set is refused.
    split1_ = dir_.write("models/owner__Split-Model-GGUF/Split-Model-Q4_K_M-00001-of-00003.gguf",
                         testing::chat_model({.context = 2048}));
    dir_.write("models/owner__Split-Model-GGUF/Split-Model-Q4_K_M-00002-of-00003.gguf", std::string(1000, 'x'));
    // The embedding of 512 does not fit the projector's 1024. The names match, so only the size
    // check can keep the two apart.
    mismatch_ = dir_.write("models/mismatch/vl-model-3B.gguf", testing::chat_model({.embedding = 512}));
    dir_.write("models/mismatch/mmproj-vl-model-3B.gguf", testing::projector_model(1024));
    image_ = dir_.write("models/flux-dev.gguf", testing::image_model());
    dir_.write("models/broken.gguf", "this is not a model");
    dir_.write("models/image/flux-schnell.gguf", testing::image_model());
    dir_.write("models/a/b/c/deep-1B.gguf", testing::chat_model());
    // A context of 0 makes chat_model() leave the key out, so the search has no trained length to
    // respect and reaches 32768.
    words_ = dir_.write("models/words/only-words.gguf", testing::chat_model({.name = "Nice Name", .context = 0}));
    outside_ = dir_.write("elsewhere/imported-3B.gguf", testing::chat_model());

    settings_.models_dir = (dir_ / "models").string();
    // The imports hold one path twice, one file that does not exist and one model that also lies
    // in the models folder. The list must show the first once, drop the second and mark the third
    // as imported without repeating it.
    settings_.imported = {outside_.string(), (dir_ / "elsewhere/gone.gguf").string(), outside_.string(),
                          plain_.string()};
  }

  TempDir dir_;
  Settings settings_;
  fs::path qwen_, qwen_projector_, plain_, split1_, mismatch_, image_, words_, outside_;
};

TEST_F(ModelsFolder, ListsEveryModelRecordByRecord) {
  const HardwareInfo hw = testing::gpu_machine(12, 32);
  const std::vector<LocalModel> models = list_local_task(hw, settings_, catalog());

  std::map<std::string, LocalModel> by_path;
  // emplace reports false for a path it already holds, so a duplicate fails here. The map alone
  // would hide it, because it keeps one record per path.
  for (const LocalModel& m : models) EXPECT_TRUE(by_path.emplace(m.path, m).second) << "twice: " << m.path;
  std::vector<std::string> paths;
  for (const auto& [path, model] : by_path) paths.push_back(path);
  EXPECT_THAT(paths,
              ::testing::UnorderedElementsAre(qwen_.string(), plain_.string(), split1_.string(), mismatch_.string(),
                                              image_.string(), words_.string(), outside_.string()));
  EXPECT_EQ(models.back().path, outside_.string());  // imported files follow the folder walk

  struct Expected {
    fs::path path;
    std::string name;
    std::uint32_t best_ctx;
    std::optional<std::string> mmproj;
    bool imported;
    std::optional<CatalogModel> catalog_model;
  };
  // The split model was trained for 2048 tokens but still gets 4096, the smallest candidate. Only
  // the first row has a catalog entry, which also feeds the plan compared below.
  const std::vector<Expected> expected = {
      {qwen_, "Qwen3.5 9B", 32768, qwen_projector_.string(), false, catalog()[10]},
      {plain_, "plain-7B-chat", 8192, std::nullopt, true, std::nullopt},
      {split1_, "Split-Model", 4096, std::nullopt, false, std::nullopt},
      {mismatch_, "vl-model-3B", 32768, std::nullopt, false, std::nullopt},
      {image_, "flux-dev", 32768, std::nullopt, false, std::nullopt},
      {words_, "Nice Name", 32768, std::nullopt, false, std::nullopt},
      {outside_, "imported-3B", 32768, std::nullopt, true, std::nullopt},
  };
  for (const Expected& e : expected) {
    SCOPED_TRACE(e.path.string());
    const LocalModel& m = by_path.at(e.path.string());
    EXPECT_EQ(m.name, e.name);
    EXPECT_EQ(m.best_ctx, e.best_ctx);
    EXPECT_EQ(m.mmproj, e.mmproj);
    EXPECT_EQ(m.imported, e.imported);
    EXPECT_EQ(m.info, *read_gguf_info(e.path));
    // The plan is worked out again from the record's own header data. It matches only if the list
    // planned at the best context and used the same catalog entry, or none.
    EXPECT_EQ(m.plan, plan_model_fit(hw, local_fit_input(m.info, e.catalog_model), e.best_ctx));
  }
  const LocalModel& split = by_path.at(split1_.string());
  EXPECT_EQ(split.info.files.size(), 3u);
  // All three parts are named in files, but the absent one adds nothing to the size: the total is
  // part 1 plus the 1000 bytes of part 2.
  EXPECT_EQ(split.info.total_bytes, fs::file_size(split1_) + 1000);
  EXPECT_TRUE(by_path.at(image_.string()).info.is_diffusion);

  const Json json = local_model_json(by_path.at(qwen_.string()));
  std::vector<std::string> keys;
  for (const auto& [key, value] : json.items()) keys.push_back(key);
  EXPECT_THAT(keys, ElementsAre("path", "name", "info", "plan", "best_ctx", "mmproj", "imported"));
  EXPECT_EQ(local_model_json(by_path.at(plain_.string()))["mmproj"], Json(nullptr));
}

TEST_F(ModelsFolder, EmptyFolderAndNoImportsGiveNothing) {
  Settings empty;
  empty.models_dir = (dir_ / "nothing-here").string();
  // A folder that does not exist gives an empty list, not an error.
  EXPECT_THAT(list_local_task(testing::gpu_machine(12, 32), empty, catalog()), IsEmpty());
  empty.models_dir.clear();
  EXPECT_THAT(list_local_task(testing::gpu_machine(12, 32), empty, catalog()), IsEmpty());
}

// A settings record saved into a data folder of the test's own.
class ImportRemove : public ModelsFolder {
 protected:
  // The base class is built first, so settings_ already holds the four imports when the store
  // starts from it. Pointing app_data into dir_ keeps every save inside the temporary folder.
  ImportRemove() : store_(settings_) { dirs_.app_data = dir_ / "appdata"; }

  fs::path settings_file() const { return dir_ / "appdata/Quillark/settings.json"; }
  std::vector<std::string> imported() const {
    return store_.read([](const Settings& s) { return s.imported; });
  }
  // Reads the file, where imported() asks the store in memory. Comparing the two shows whether a
  // change reached both. With no file yet the answer is an empty list.
  std::vector<std::string> stored_imports() const {
    auto text = read_whole_file(settings_file());
    if (!text) return {};
    return read_settings_text(*text)->imported;
  }
  // Data folders under a regular file: every settings save fails.
  DataDirs unwritable() {
    // A directory cannot be created below a regular file, so the save fails even for root, which
    // would ignore permission bits.
    dir_.write("blocker", "x");
    DataDirs bad;
    bad.app_data = dir_ / "blocker";
    return bad;
  }

  HardwareInfo hw_ = testing::gpu_machine(12, 32);
  SettingsStore store_;
  DataDirs dirs_;
};

TEST_F(ImportRemove, ImportStoresTheFirstPartOfASplitSetOnce) {
  std::vector<fs::path> parts;
  for (int i = 1; i <= 5; ++i) {
    parts.push_back(dir_.write(fmt::format("big/Big-Model-Q8_0-0000{}-of-00005.gguf", i),
                               i == 1 ? testing::chat_model() : std::string("data")));
  }
  Result<LocalModel> model = import_local_model(store_, hw_, parts[2].string(), catalog(), dirs_);
  ASSERT_TRUE(model) << model.error();
  EXPECT_EQ(model->path, parts[0].string());
  EXPECT_TRUE(model->imported);
  EXPECT_EQ(model->info.files.size(), 5u);
  // The new entry goes to the end. The duplicate and the missing file that were already there stay
  // as they are, since an import does not tidy the list.
  const std::vector<std::string> expected = {outside_.string(), (dir_ / "elsewhere/gone.gguf").string(),
                                             outside_.string(), plain_.string(), parts[0].string()};
  EXPECT_EQ(imported(), expected);
  EXPECT_EQ(stored_imports(), expected);

  // Already there: answered again, nothing added, the file not written.
  fs::remove(settings_file());
  // The settings file was removed just before this call, so if it exists afterwards the second
  // import must have written it.
  Result<LocalModel> again = import_local_model(store_, hw_, parts[0].string(), catalog(), dirs_);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(imported(), expected);
  EXPECT_FALSE(fs::exists(settings_file()));
}

TEST_F(ImportRemove, RefusalsLeaveTheImportsAlone) {
  dir_.write("split/S-00001-of-00003.gguf", testing::chat_model());
  dir_.write("split/S-00002-of-00003.gguf", "data");
  testing::GgufWriter no_arch(3);
  no_arch.str("general.name", "who knows");
  // This header is readable but names no architecture. Such a file is refused with the same text
  // as an image model.
  const fs::path nameless = dir_.write("odd/no-arch.gguf", no_arch.bytes());
  const std::vector<std::pair<fs::path, std::string>> cases = {
      {qwen_projector_, "这是看图组件（mmproj），请选择模型主文件；mmproj 和模型放在同一个文件夹会自动识别"},
      {dir_ / "elsewhere-clip.gguf", ""},  // written below
      {image_,
       "这是画图 / 视频模型，不能在「运行」页用对话引擎启动。请在「运行」页点「移到视频 / "
       "画图模型」，然后到「视频」或「画图」页使用。"},
      {nameless,
       "这是画图 / 视频模型，不能在「运行」页用对话引擎启动。请在「运行」页点「移到视频 / "
       "画图模型」，然后到「视频」或「画图」页使用。"},
      {dir_ / "split/S-00002-of-00003.gguf", "分卷不完整，缺少：" + (dir_ / "split/S-00003-of-00003.gguf").string()},
      {dir_ / "models/broken.gguf", read_gguf_info(dir_ / "models/broken.gguf").error()},  // the reader's text
  };
  // A projector by its architecture alone, whatever its name.
  dir_.write("elsewhere-clip.gguf", testing::projector_model(256));
  // Every refusal is compared with this one snapshot after the loop, so a single case that adds an
  // entry is enough to fail the test.
  const std::vector<std::string> before = imported();
  for (auto [path, text] : cases) {
    if (text.empty()) text = cases[0].second;
    Result<LocalModel> model = import_local_model(store_, hw_, path.string(), catalog(), dirs_);
    ASSERT_FALSE(model) << path;
    EXPECT_EQ(model.error(), text) << path;
  }
  Result<LocalModel> folder = import_local_model(store_, hw_, (dir_ / "models").string(), catalog(), dirs_);
  EXPECT_FALSE(folder);
  EXPECT_EQ(imported(), before);
  // Building the store writes nothing, so any save by a refused import would show up as this file.
  EXPECT_FALSE(fs::exists(settings_file()));
}

TEST_F(ImportRemove, AFailedSaveIsReportedAndChangesNothing) {
  const std::vector<std::string> before = imported();
  // The model itself is importable, which leaves the save as the only step that can fail. The list
  // in memory must then stay as it was, or it would differ from the disk.
  Result<LocalModel> model = import_local_model(store_, hw_, words_.string(), catalog(), unwritable());
  ASSERT_FALSE(model);
  EXPECT_THAT(model.error(), ::testing::HasSubstr("(os error"));
  EXPECT_EQ(imported(), before);
}

TEST_F(ImportRemove, RemovalSavesFirstAndDeletesOnlyTheSetsGgufFiles) {
  const fs::path p1 = dir_.write("set/M-Q4_K_M-00001-of-00003.gguf", testing::chat_model());
  // This part is made read-only below and must still be deleted. On POSIX systems removing a file
  // needs write permission on its folder, not on the file.
  const fs::path p2 = dir_.write("set/M-Q4_K_M-00002-of-00003.gguf", "data");
  // The projector shares the folder but is not a numbered part of the set, so it has to survive.
  const fs::path projector = dir_.write("set/mmproj-M.gguf", testing::projector_model(256));
  ::chmod(p2.c_str(), 0444);
  ASSERT_TRUE(update_settings(store_, dirs_, [&](Settings& s) {
    s.imported.push_back(p1.string());
    return true;
  }));

  // Removing on part 2 forgets nothing else and deletes the parts present (part 3 never existed).
  ASSERT_TRUE(remove_local_model(store_, p2.string(), true, dirs_));
  EXPECT_FALSE(fs::exists(p1));
  EXPECT_FALSE(fs::exists(p2));
  EXPECT_TRUE(fs::exists(projector));
  EXPECT_EQ(imported().back(), p1.string());  // the entry was the first part's text, not this one
  EXPECT_EQ(stored_imports(), imported());    // saved though nothing was removed

  // Every equal entry goes; without deleteFiles no file is touched.
  ASSERT_TRUE(remove_local_model(store_, outside_.string(), false, dirs_));
  EXPECT_THAT(imported(), ::testing::Not(::testing::Contains(outside_.string())));
  EXPECT_EQ(stored_imports(), imported());
  EXPECT_TRUE(fs::exists(outside_));

  // A path that is no GGUF file is never deleted, whatever the page sends.
  const fs::path notes = dir_.write("notes.txt", "keep me");
  ASSERT_TRUE(remove_local_model(store_, notes.string(), true, dirs_));
  // A folder path gets the same treatment: the call succeeds, the settings are saved and nothing
  // inside the folder is touched.
  ASSERT_TRUE(remove_local_model(store_, (dir_ / "models").string(), true, dirs_));
  EXPECT_TRUE(fs::exists(notes));
  EXPECT_TRUE(fs::exists(dir_ / "models/plain-7B-chat.gguf"));

  // A name that only looks like a part of a set is deleted alone: the set it spells out belongs to
  // other models.
  const fs::path lookalike = dir_.write("set2/my-model-of-2.gguf", testing::chat_model());
  // The names of these two are what the lookalike would lead to if "model" were read as a part
  // number: the prefix "my" with 1 of 2 and 2 of 2.
  const fs::path other1 = dir_.write("set2/my-1-of-2.gguf", "other model");
  const fs::path other2 = dir_.write("set2/my-2-of-2.gguf", "other model");
  ASSERT_TRUE(remove_local_model(store_, lookalike.string(), true, dirs_));
  EXPECT_FALSE(fs::exists(lookalike));
  EXPECT_TRUE(fs::exists(other1));
  EXPECT_TRUE(fs::exists(other2));
}

TEST_F(ImportRemove, AFailedSaveDeletesNothing) {
  // The order matters here: the settings are saved before any file is deleted. In the opposite
  // order a failed save would leave an entry whose file is gone.
  Result<void> removed = remove_local_model(store_, plain_.string(), true, unwritable());
  ASSERT_FALSE(removed);
  EXPECT_THAT(removed.error(), ::testing::HasSubstr("(os error"));
  EXPECT_TRUE(fs::exists(plain_));
  EXPECT_THAT(imported(), ::testing::Contains(plain_.string()));  // the entry stays
}

// Answers the open dialog from a script and keeps every request.
class ScriptedDialogs final : public Dialogs {
 public:
  // The other two dialogs answer with an error, so code that opens the wrong one fails at once.
  Result<std::optional<ChosenLocation>> pick_folder(const std::string&) override { return Err("not scripted"); }
  Result<std::optional<ChosenLocation>> save_file(const std::string&, const std::string&) override {
    return Err("not scripted");
  }
  // The request is recorded before the script is looked at, so it is kept even when no answer is
  // left. Answers are used in the order they were added, one for each call.
  Result<std::vector<ChosenLocation>> open_files(const OpenFilesRequest& request) override {
    requests.push_back(request);
    if (answers.empty()) return Err("no answer left");
    // The answer is moved out before erase, which destroys the element that front() refers to.
    Result<std::vector<ChosenLocation>> next = std::move(answers.front());
    answers.erase(answers.begin());
    return next;
  }
  void choose(const fs::path& path) {
    answers.push_back(std::vector<ChosenLocation>{{"file://" + path.string(), path.string()}});
  }
  // Cancelling is a success with no files, unlike a dialog that fails and answers an error.
  void cancel() { answers.push_back(std::vector<ChosenLocation>{}); }

  // Open to the tests so they can add answers that choose() and cancel() cannot build, such as a
  // location without a local path.
  std::vector<Result<std::vector<ChosenLocation>>> answers;
  std::vector<OpenFilesRequest> requests;
};

TEST(ProjectorPick, CopiesBesideTheModelAndChecksTheProjector) {
  TempDir dir;
  const fs::path model = dir.write("repo/Model-GGUF.gguf", testing::chat_model());
  const fs::path chosen = dir.write("downloads/some-projector.gguf", testing::projector_model(256));
  ScriptedDialogs dialogs;

  dialogs.choose(chosen);
  Result<Json> picked = pick_mmproj_file(dialogs, model.string());
  ASSERT_TRUE(picked) << picked.error();
  // The copy takes its name from the model and not from the chosen file: "Model-GGUF" loses its
  // suffix and becomes mmproj-Model.gguf in the model's folder.
  const fs::path copy = dir / "repo/mmproj-Model.gguf";
  EXPECT_EQ(*picked, Json(copy.string()));
  EXPECT_EQ(read_whole_file(copy), read_whole_file(chosen));
  ASSERT_EQ(dialogs.requests.size(), 1u);
  EXPECT_EQ(dialogs.requests[0].title, "选择看图组件（文件名一般带 mmproj）");
  ASSERT_EQ(dialogs.requests[0].filters.size(), 1u);
  EXPECT_EQ(dialogs.requests[0].filters[0].name, "GGUF 看图组件");
  EXPECT_THAT(dialogs.requests[0].filters[0].patterns, ElementsAre("*.gguf"));
  EXPECT_FALSE(dialogs.requests[0].multiple);

  // A second pick replaces the copy.
  const fs::path other = dir.write("downloads/other.gguf", testing::projector_model(256) + std::string(64, '\0'));
  // The 64 zero bytes at the end of this file leave its header as it was but make its content
  // differ from the first one. Without them the comparison below would pass even if nothing had
  // been replaced.
  dialogs.choose(other);
  ASSERT_TRUE(pick_mmproj_file(dialogs, model.string()));
  EXPECT_EQ(read_whole_file(copy), read_whole_file(other));

  // The model has an embedding of 256, so a width of 4096 is refused for its size. The chat model
  // is no projector at all, and a missing file is answered with the same text.
  const std::vector<std::pair<fs::path, std::string>> refused = {
      {dir.write("downloads/wrong-size.gguf", testing::projector_model(4096)),
       "这个看图组件和当前模型不配套（维度对不上），请选同一个模型系列、同样大小的 mmproj 文件"},
      {dir.write("downloads/a-chat-model.gguf", testing::chat_model()),
       "这个文件不是看图组件（mmproj），请选文件名里带 mmproj 的 .gguf 文件"},
      {dir / "downloads/missing.gguf", "这个文件不是看图组件（mmproj），请选文件名里带 mmproj 的 .gguf 文件"},
  };
  for (const auto& [file, text] : refused) {
    dialogs.choose(file);
    Result<Json> result = pick_mmproj_file(dialogs, model.string());
    ASSERT_FALSE(result) << file;
    EXPECT_EQ(result.error(), text);
  }

  dialogs.cancel();
  EXPECT_EQ(pick_mmproj_file(dialogs, model.string()), Json(nullptr));
  dialogs.choose(chosen);
  // The projector is a good one this time, so the error must come from opening the model file.
  Result<Json> broken_model = pick_mmproj_file(dialogs, (dir / "repo/none.gguf").string());
  ASSERT_FALSE(broken_model);
  EXPECT_THAT(broken_model.error(), ::testing::StartsWith("打不开文件："));
}

TEST(ProjectorPick, ProjectorsAlreadyBesideTheModel) {
  TempDir dir;
  const fs::path model = dir.write("repo/Vision-7B-Q4_K_M.gguf", testing::chat_model());
  // Named as a projector (any letter case): used where it lies.
  const fs::path named = dir.write("repo/Vision-7B-MMPROJ-f16.gguf", testing::projector_model(256));
  // The upper-case MMPROJ is enough to count as a projector name. The file is then used in place,
  // and the check below makes sure that no second copy appears.
  Result<std::string> kept = import_mmproj_file(model, named);
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_EQ(*kept, named.string());
  EXPECT_FALSE(fs::exists(dir / "repo/mmproj-Vision-7B-Q4_K_M.gguf"));

  // Not named as one: copied under the projector name beside itself; the pairing then decides.
  const fs::path unnamed = dir.write("repo/vision-part.gguf", testing::projector_model(256));
  Result<std::string> copied = import_mmproj_file(model, unnamed);
  ASSERT_TRUE(copied) << copied.error();
  // Two projectors now lie beside the model, so the test checks that the copy exists and leaves
  // open which path was returned.
  EXPECT_TRUE(fs::exists(dir / "repo/mmproj-Vision-7B-Q4_K_M.gguf"));

  // A header without an embedding length takes any projector.
  const fs::path loose = dir.write("loose/Loose.gguf", testing::chat_model({.embedding = 0}));
  // An embedding of 0 keeps the key out of the header. There is nothing to compare the width with,
  // so even 77 is accepted.
  Result<std::string> any = import_mmproj_file(loose, dir.write("p/x.gguf", testing::projector_model(77)));
  ASSERT_TRUE(any) << any.error();
  EXPECT_EQ(*any, (dir / "loose/mmproj-Loose.gguf").string());
}

TEST(GgufPick, AnswersTheChosenPathOrNull) {
  ScriptedDialogs dialogs;
  dialogs.choose("/models/Chosen Model.gguf");
  EXPECT_EQ(pick_gguf(dialogs), Json("/models/Chosen Model.gguf"));
  EXPECT_EQ(dialogs.requests[0].title, "选择 GGUF 模型文件");
  EXPECT_EQ(dialogs.requests[0].filters[0].name, "GGUF 模型");
  dialogs.cancel();
  EXPECT_EQ(pick_gguf(dialogs), Json(nullptr));
  // A remote location has no local path that could be opened, so it is answered with null, just
  // like a cancelled dialog.
  dialogs.answers.push_back(std::vector<ChosenLocation>{{"sftp://host/x.gguf", std::nullopt}});
  EXPECT_EQ(pick_gguf(dialogs), Json(nullptr));
  dialogs.answers.push_back(Err("no display"));
  EXPECT_EQ(pick_gguf(dialogs), Result<Json>(Err("no display")));
}

// The attached handlers reach the host's dialogs.
class DialogHost final : public CommandHost {
 public:
  // Events are dropped because the test looks only at the command's answer.
  void emit(std::string_view, Json) override {}
  Dialogs* dialogs() override { return &scripted; }
  ScriptedDialogs scripted;
};

TEST(GgufPick, ThroughTheDispatcher) {
  // The state, host and registry are declared before the dispatcher and so are destroyed after it.
  AppState state(Settings{});
  DialogHost host;
  CommandRegistry registry;
  attach_catalog_commands(registry);
  Dispatcher dispatcher(state, host, registry);
  // The answer has to be in the script before the command is sent, or the dialog would reply "no
  // answer left".
  host.scripted.choose("/m/a.gguf");
  std::promise<Result<Json>> answer;
  // The return value says only that the command was accepted. The result comes through the
  // responder, and the promise makes the test wait for it on whichever thread it arrives. That
  // wait also keeps the captured promise alive until it has been set.
  ASSERT_TRUE(dispatcher.dispatch_command("pick_gguf", Json::object(),
                                          Responder([&](Result<Json> r) { answer.set_value(std::move(r)); })));
  EXPECT_EQ(answer.get_future().get(), Json("/m/a.gguf"));
}

}  // namespace
}  // namespace quillark
