// Linking a ComfyUI folder by the folder dialog, unlinking it, and the summary of what it holds.
#include "imagegen/models/comfy_link.h"

#include <gtest/gtest.h>

#include "imagegen/models/comfy_index.h"
#include "settings/settings_file.h"
#include "support/scripted_dialogs.h"
#include "support/temp_dir.h"
#include "util/file_read.h"

namespace quillark {

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// ComfySummary and outside the unnamed one below. A failed comparison then prints the summary as
// JSON.
void PrintTo(const ComfySummary& s, std::ostream* os) { *os << comfy_summary_to_json(s).dump(); }

namespace {
namespace fs = std::filesystem;
using testing::ScriptedDialogs;
using testing::TempDir;

// A local choice carries its URI and its path. A location with a URI but no path counts as remote,
// as the sftp case further down shows.
ChosenLocation local(const fs::path& p) { return {"file://" + p.string(), p.string()}; }

class ComfyLink : public ::testing::Test {
 protected:
  // The index is shared by the whole process, so it is dropped before and after each test to keep
  // one test's tree out of the next.
  void SetUp() override { reset_comfy_index(); }
  void TearDown() override { reset_comfy_index(); }

  // Reads settings.json itself and not the store, so a test can tell a real write from a change in
  // memory. A missing file fails the test but still yields default settings, which lets the
  // remaining checks run.
  Settings stored_on_disk() {
    auto text = read_whole_file(data_dir(dirs) / "settings.json");
    EXPECT_TRUE(text);
    return text ? read_settings_text(*text).value_or(Settings{}) : Settings{};
  }

  // `root` has to be declared before `dirs`: members are initialised in this order, and `dirs`
  // takes its path from it.
  TempDir root;
  DataDirs dirs{std::nullopt, root / "data"};
  SettingsStore store{Settings{}};
  ScriptedDialogs dialogs;
};

// A ComfyUI tree with known counts: 3 main files, 4 parts, 2 LoRA files.
void write_comfy_tree(const TempDir& root, const std::string& at) {
  // How the twelve files add up: four main files of which two share a name give 3, my-finetune
  // gives nothing, four parts give 4, and of the three files under loras the two lying directly in
  // it give 2.
  root.write(at + "/models/diffusion_models/Qwen_Image-Q4_K_M.gguf", "catalog main file named by its model");
  root.write(at + "/models/unet/SUB/QWEN_IMAGE-Q4_K_M.GGUF", "the same name in upper case: one entry");
  root.write(at + "/models/checkpoints/z_image_turbo-bf16.safetensors", "main by name only");
  root.write(at + "/models/vae/flux-2-klein-4b-Q4_0.gguf", "a catalog main file outside the main folders");
  root.write(at + "/models/checkpoints/my-finetune.safetensors", "no model");
  root.write(at + "/models/vae/ae.safetensors", "part of two models, counted once");
  root.write(at + "/models/vae/wan_2.1_vae.safetensors", "part of two models");
  root.write(at + "/models/text_encoders/umt5_xxl_fp16.safetensors", "alternate of the umt5 part");
  root.write(at + "/models/clip/t5xxl_fp8_e4m3fn.safetensors", "alternate of t5xxl");
  root.write(at + "/models/loras/style.safetensors", "lora");
  // The LoRA count comes from the folder's own entries and not from the index, which would skip a
  // .txt file and would include the one in sub.
  root.write(at + "/models/loras/notes.txt", "any file counts");
  root.write(at + "/models/loras/sub/inner.safetensors", "not counted");
}

TEST_F(ComfyLink, SummarisesMainsPartsAndLoras) {
  write_comfy_tree(root, "ComfyUI");
  const std::string dir = (root / "ComfyUI").string();
  EXPECT_EQ(summarize_comfy_index(dir), (ComfySummary{dir, true, 3, 4, 2}));
  EXPECT_EQ(comfy_summary_to_json(ComfySummary{dir, true, 3, 4, 2}).dump(),
            R"({"dir":")" + dir + R"(","ok":true,"mains":3,"parts":4,"loras":2})");
  // The models folder itself, written with a trailing separator, holds the same files.
  const std::string models_dir = (root / "ComfyUI/models/").string();
  // The dir field repeats the text it was given, trailing separator included; it is not
  // normalised.
  EXPECT_EQ(summarize_comfy_index(models_dir), (ComfySummary{models_dir, true, 3, 4, 2}));

  // Every summary rescans: a file added since counts at once.
  root.write("ComfyUI/models/loras/later.pt", "x");
  EXPECT_EQ(summarize_comfy_index(dir).loras, 3u);
  // This name is a catalog part, so parts rises from 4 to 5.
  root.write("ComfyUI/models/vae/Qwen_Image-VAE.safetensors", "x");
  EXPECT_EQ(summarize_comfy_index(dir).parts, 5u);
}

// Having nothing to count is no error: the result has ok false and zero counts, and even a blank
// dir is echoed untrimmed.
TEST_F(ComfyLink, SummaryOfNothingLinkedOrAVanishedFolder) {
  EXPECT_EQ(summarize_comfy_index(""), (ComfySummary{"", false, 0, 0, 0}));
  EXPECT_EQ(summarize_comfy_index("  "), (ComfySummary{"  ", false, 0, 0, 0}));
  const std::string gone = (root / "gone").string();
  EXPECT_EQ(summarize_comfy_index(gone), (ComfySummary{gone, false, 0, 0, 0}));
}

TEST_F(ComfyLink, AcceptsTheRootOrTheModelsFolderAndStoresItAsChosen) {
  write_comfy_tree(root, "ComfyUI");
  fs::create_directories(root / "onlyvae/vae");
  root.write("onlyvae/models/loras/x.pt", "the counts use this models folder");
  // The third folder is accepted for its vae folder, but since it also has a models folder the
  // count is taken there: one file in models/loras. What gets stored is still the chosen folder.
  struct Case {
    fs::path chosen;
    std::uint64_t loras;
  } cases[] = {{root / "ComfyUI", 2}, {root / "ComfyUI/models", 2}, {root / "onlyvae", 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.chosen);
    // The scripted dialog hands out its queued answers, so each pick needs one pushed beforehand.
    dialogs.answers.push_back(local(c.chosen));
    auto summary = pick_comfy_dir(store, dirs, dialogs);
    ASSERT_TRUE(summary) << summary.error();
    EXPECT_EQ(summary->dir, c.chosen.string());
    EXPECT_TRUE(summary->ok);
    EXPECT_EQ(summary->loras, c.loras);
    // The link has to agree in three places: the returned summary, the settings in memory and the
    // file on disk.
    EXPECT_EQ(settings_snapshot(store).comfy_dir, c.chosen.string());
    EXPECT_EQ(stored_on_disk().comfy_dir, c.chosen.string());
  }
  // The title tells the user that both the root and its models folder will do, which is what the
  // cases above rely on.
  EXPECT_EQ(dialogs.asked.front().first, "选择 ComfyUI 文件夹（ComfyUI 根目录或它的 models 文件夹）");
}

TEST_F(ComfyLink, RefusesFoldersWithoutComfyModelFolders) {
  // A clip folder alone does not make a ComfyUI folder, although the index does scan clip.
  fs::create_directories(root / "clip-only/clip");
  // The name matches a model folder, but it has to be a directory.
  root.write("file-not-folder/diffusion_models", "a file");
  fs::create_directories(root / "deep/x/models/vae");  // too deep: only P and P/models are looked at
  for (const fs::path& chosen : {root / "clip-only", root / "file-not-folder", root / "deep"}) {
    dialogs.answers.push_back(local(chosen));
    auto summary = pick_comfy_dir(store, dirs, dialogs);
    ASSERT_FALSE(summary) << chosen;
    EXPECT_EQ(summary.error(), kNoComfyFolders);
  }
  EXPECT_EQ(settings_snapshot(store).comfy_dir, "");
  // The refusal comes before any write: the settings file is not even created.
  EXPECT_FALSE(fs::exists(data_dir(dirs) / "settings.json"));
}

// Closing the dialog is a success and not an error. It answers with the summary of what is linked
// at that time: zeros at first, the real counts once a folder has been linked.
TEST_F(ComfyLink, CancelAnswersTheCurrentSummaryUnchanged) {
  dialogs.answers.push_back(std::nullopt);
  auto none = pick_comfy_dir(store, dirs, dialogs);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, (ComfySummary{"", false, 0, 0, 0}));

  write_comfy_tree(root, "ComfyUI");
  dialogs.answers.push_back(local(root / "ComfyUI"));
  ASSERT_TRUE(pick_comfy_dir(store, dirs, dialogs));
  dialogs.answers.push_back(std::nullopt);
  auto kept = pick_comfy_dir(store, dirs, dialogs);
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, (ComfySummary{(root / "ComfyUI").string(), true, 3, 4, 2}));
}

TEST_F(ComfyLink, AFailedSettingsWriteFailsAndLinksNothing) {
  write_comfy_tree(root, "ComfyUI");
  // The store takes its write function as an argument, so a full disk can be played without one.
  SettingsStore failing(Settings{}, [](const Settings&, const DataDirs&) -> Result<void> {
    return Err(std::string("No space left on device (os error 28)"));
  });
  dialogs.answers.push_back(local(root / "ComfyUI"));
  auto summary = pick_comfy_dir(failing, dirs, dialogs);
  ASSERT_FALSE(summary);
  EXPECT_EQ(summary.error(), "No space left on device (os error 28)");
  // The new folder may reach the settings in memory only if the write succeeds; otherwise the
  // running program and the file would disagree.
  EXPECT_EQ(settings_snapshot(failing).comfy_dir, "");

  // This uses the working store, so the error can come only from the location, which has no local
  // path.
  dialogs.answers.push_back(ChosenLocation{"sftp://host/ComfyUI", std::nullopt});
  auto remote = pick_comfy_dir(store, dirs, dialogs);
  ASSERT_FALSE(remote);
  EXPECT_EQ(remote.error(), "所选位置不是本地路径：sftp://host/ComfyUI");
}

TEST_F(ComfyLink, ClearUnlinksWritesAndDropsTheIndex) {
  write_comfy_tree(root, "ComfyUI");
  dialogs.answers.push_back(local(root / "ComfyUI"));
  ASSERT_TRUE(pick_comfy_dir(store, dirs, dialogs));
  ASSERT_TRUE(comfy_index((root / "ComfyUI").string()));

  ASSERT_TRUE(clear_comfy_dir(store, dirs));
  EXPECT_EQ(settings_snapshot(store).comfy_dir, "");
  EXPECT_EQ(stored_on_disk().comfy_dir, "");
  ASSERT_TRUE(clear_comfy_dir(store, dirs));  // nothing linked: still writes and succeeds

  SettingsStore failing(Settings{}, [](const Settings&, const DataDirs&) -> Result<void> {
    return Err(std::string("Read-only file system (os error 30)"));
  });
  // This store has nothing linked, yet the error comes through: the write is attempted regardless,
  // and its failure is not hidden.
  auto cleared = clear_comfy_dir(failing, dirs);
  ASSERT_FALSE(cleared);
  EXPECT_EQ(cleared.error(), "Read-only file system (os error 30)");
}

}  // namespace
}  // namespace quillark
