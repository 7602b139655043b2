// The LoRA list and the LoRA import.
#include "imagegen/loras/loras.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "imagegen/models/comfy_index.h"
#include "support/scripted_dialogs.h"
#include "support/temp_dir.h"
#include "util/file_read.h"

namespace quillark {
namespace {
namespace fs = std::filesystem;
using testing::ScriptedDialogs;
using testing::TempDir;

// Keeps the order given, so the tests that compare its result also check sorting.
std::vector<std::string> names_of(const std::vector<LoraFile>& loras) {
  std::vector<std::string> out;
  for (const auto& l : loras) out.push_back(l.name);
  return out;
}

// A file that cannot be read becomes a marker text, so the comparison fails with a readable
// message instead of ending the test program.
std::string read(const fs::path& p) { return read_whole_file(p).value_or("(missing)"); }

// Builds the answer a dialog gives for a file on disk: a location and the local path with it.
ChosenLocation local(const fs::path& p) { return {"file://" + p.string(), p.string()}; }

TEST(LoraList, ListsOwnPlainFilesWithALoraExtensionByName) {
  TempDir root;
  Settings settings;
  settings.models_dir = (root / "models").string();
  const fs::path dir = root / "models/image/loras";
  // The extension is accepted in any case. The displayed name drops it, while the file field keeps
  // the spelling found on disk.
  root.write("models/image/loras/style.SafeTensors", "12345");
  root.write("models/image/loras/a.pt", "1");
  root.write("models/image/loras/B.gguf", "22");
  root.write("models/image/loras/readme.txt", "x");
  // A name that is nothing but an extension leaves no name to show, so it is not listed.
  root.write("models/image/loras/.gguf", "x");
  root.write("models/image/loras/.pt", "x");
  root.write("models/image/loras/sdxl/inner.safetensors", "x");
  fs::create_directories(dir / "folder.safetensors");
  root.write("elsewhere/linked.ckpt", "333");
  // A link to a regular file is listed with the size of its target, 3 bytes here. The dangling
  // link below is dropped without failing the whole list.
  fs::create_symlink(root / "elsewhere/linked.ckpt", dir / "linked.ckpt");
  fs::create_symlink(root / "missing.pt", dir / "dangling.pt");

  const auto loras = list_loras(settings);
  // Letter case is ignored in sorting: by bytes alone "B" would come before "a".
  EXPECT_EQ(names_of(loras), (std::vector<std::string>{"a", "B", "linked", "style"}));
  EXPECT_EQ(loras[3], (LoraFile{"style", "style.SafeTensors", 5}));
  EXPECT_EQ(loras[2].size, 3u);
  EXPECT_EQ(lora_file_to_json(loras[3]).dump(), R"({"name":"style","file":"style.SafeTensors","size":5})");
}

TEST(LoraList, SortsByLowerCasedNamesStably) {
  std::vector<LoraFile> loras = {{"beta", "beta.pt", 1},    {"alpha2", "alpha2.pt", 2}, {"Alpha", "Alpha.pt", 3},
                                 {"ÉCLAIR", "x.pt", 4},     {"zeta", "z.pt", 5},        {"film.grain", "f.pt", 6},
                                 {"alpha", "alpha.gguf", 7}};
  // "Alpha" and "alpha" are equal once lowered, so they keep their given order, and both precede
  // the longer "alpha2". Lowered "É" begins with byte 0xC3, above "z" (0x7A), so it goes last.
  sort_lora_files(loras);
  EXPECT_EQ(names_of(loras),
            (std::vector<std::string>{"Alpha", "alpha", "alpha2", "beta", "film.grain", "zeta", "ÉCLAIR"}));
  EXPECT_TRUE(lora_name_less("a", "ab"));
  // Names equal apart from case are not less than each other either way. Sorting needs this strict
  // ordering.
  EXPECT_FALSE(lora_name_less("A", "a"));
  EXPECT_TRUE(lora_name_less("É", "ê"));  // é (C3 A9) before ê (C3 AA) once lowered
}

TEST(LoraDirPath, CreatesTheOwnFolderOnlyWithoutAComfyLoras) {
  TempDir root;
  Settings settings;
  settings.models_dir = (root / "models").string();
  settings.comfy_dir = (root / "ComfyUI").string();
  // A ComfyUI folder without models/loras is not used or completed; the path falls back to the
  // application's own folder, which is created.
  fs::create_directories(root / "ComfyUI/models/unet");
  EXPECT_EQ(lora_dir_path(settings), (root / "models/image/loras").string());
  EXPECT_TRUE(fs::is_directory(root / "models/image/loras"));
  // Removed so that the last check can show that the second call, which now finds a ComfyUI folder
  // for LoRAs, does not create it again.
  fs::remove(root / "models/image/loras");
  fs::create_directories(root / "ComfyUI/models/loras");
  EXPECT_EQ(lora_dir_path(settings), (root / "ComfyUI/models/loras").string());
  EXPECT_FALSE(fs::exists(root / "models/image/loras"));
}

// Dialog answers are queued before each import, and the requests made are recorded for checking.
// With comfy_dir left unset imports go to the application's own folder; a test that wants the
// ComfyUI one sets it first.
class LoraImport : public ::testing::Test {
 protected:
  void SetUp() override {
    settings.models_dir = (root / "models").string();
    reset_comfy_index();
  }
  TempDir root;
  Settings settings;
  ScriptedDialogs dialogs;
};

TEST_F(LoraImport, AsksWithAnyCaseFilterAndCancelChangesNothing) {
  // An empty answer stands for a cancelled dialog. The import then succeeds with an empty list, so
  // callers must not take success to mean that something was copied.
  dialogs.file_answers.push_back({});
  auto imported = import_lora(dialogs, settings);
  ASSERT_TRUE(imported) << imported.error();
  EXPECT_TRUE(imported->empty());
  ASSERT_EQ(dialogs.open_requests.size(), 1u);
  const OpenFilesRequest& asked = dialogs.open_requests[0];
  EXPECT_EQ(asked.title, "选择 LoRA 文件");
  EXPECT_TRUE(asked.multiple);
  ASSERT_EQ(asked.filters.size(), 1u);
  EXPECT_EQ(asked.filters[0].name, "LoRA");
  // Each letter is a bracket pair, so even a case-sensitive pattern matcher accepts a name such as
  // "Style.SafeTensors".
  EXPECT_EQ(asked.filters[0].patterns,
            (std::vector<std::string>{"*.[sS][aA][fF][eE][tT][eE][nN][sS][oO][rR][sS]", "*.[gG][gG][uU][fF]",
                                      "*.[cC][kK][pP][tT]", "*.[pP][tT]"}));
  EXPECT_FALSE(fs::exists(root / "models/image/loras/x"));
}

TEST_F(LoraImport, CopiesIntoTheOwnFolderReplacingAFileOfTheSameName) {
  const auto a = root.write("pick/Style.SafeTensors", "new style");
  const auto b = root.write("pick/b.pt", "bee");
  root.write("models/image/loras/Style.SafeTensors", "old");
  // This chosen file already lies at its destination. It must be reported like the others and keep
  // its content, which copying a file onto itself could destroy.
  const auto already = root.write("models/image/loras/here.gguf", "here");
  dialogs.file_answers.push_back({local(a), local(b), local(already)});

  auto imported = import_lora(dialogs, settings);
  ASSERT_TRUE(imported) << imported.error();
  // Results are file names with extensions in the order chosen, unlike the sorted names without
  // extensions that list_loras gives below.
  EXPECT_EQ(*imported, (std::vector<std::string>{"Style.SafeTensors", "b.pt", "here.gguf"}));
  EXPECT_EQ(read(root / "models/image/loras/Style.SafeTensors"), "new style");
  EXPECT_EQ(read(root / "models/image/loras/b.pt"), "bee");
  EXPECT_EQ(read(already), "here");
  EXPECT_EQ(read(a), "new style");  // a copy: the chosen file stays
  EXPECT_EQ(names_of(list_loras(settings)), (std::vector<std::string>{"b", "here", "Style"}));
  // Nothing but the imported files is left in the folder (no temporary names).
  EXPECT_EQ(std::distance(fs::directory_iterator(root / "models/image/loras"), fs::directory_iterator()), 3);
}

// In the application's own folder a file of the same name is replaced; in ComfyUI's folder the
// existing file wins.
TEST_F(LoraImport, NeverReplacesAFileInTheComfyLorasFolder) {
  settings.comfy_dir = (root / "ComfyUI").string();
  const auto theirs = root.write("ComfyUI/models/loras/style.safetensors", "ComfyUI's own bytes");
  const auto a = root.write("pick/style.safetensors", "chosen bytes");
  const auto b = root.write("pick/new.safetensors", "new");
  dialogs.file_answers.push_back({local(a), local(b)});

  auto imported = import_lora(dialogs, settings);
  ASSERT_TRUE(imported) << imported.error();
  // The clash is no error: the skipped file is just missing from the result, and the import goes
  // on to the next one.
  EXPECT_EQ(*imported, (std::vector<std::string>{"new.safetensors"}));
  EXPECT_EQ(read(theirs), "ComfyUI's own bytes");
  EXPECT_EQ(read(root / "ComfyUI/models/loras/new.safetensors"), "new");
  EXPECT_FALSE(fs::exists(root / "models/image/loras"));
}

TEST_F(LoraImport, StopsAtTheFirstFailedCopyKeepingEarlierFiles) {
  const auto a = root.write("pick/one.pt", "1");
  const auto c = root.write("pick/three.pt", "3");
  // The missing file sits in the middle, so one run shows both what is kept before a failure and
  // what is not attempted after it.
  dialogs.file_answers.push_back({local(a), local(root / "pick/missing.pt"), local(c)});

  auto imported = import_lora(dialogs, settings);
  ASSERT_FALSE(imported);
  // An import that fails part way returns only the error, so the caller is not told that "one.pt"
  // was copied.
  EXPECT_EQ(imported.error(), "复制 LoRA 失败：No such file or directory (os error 2)");
  EXPECT_EQ(read(root / "models/image/loras/one.pt"), "1");
  EXPECT_FALSE(fs::exists(root / "models/image/loras/three.pt"));
}

TEST_F(LoraImport, RefusesEntriesWithoutALocalPathOrName) {
  // A remote location carries no local path, and the error repeats the location so the user can
  // see which choice was refused.
  dialogs.file_answers.push_back({ChosenLocation{"sftp://host/x.pt", std::nullopt}});
  auto remote = import_lora(dialogs, settings);
  ASSERT_FALSE(remote);
  EXPECT_EQ(remote.error(), "所选位置不是本地路径：sftp://host/x.pt");

  // The root has a local path but no last component, so there is no file name to copy to and a
  // different error results.
  dialogs.file_answers.push_back({ChosenLocation{"file:///", "/"}});
  auto nameless = import_lora(dialogs, settings);
  ASSERT_FALSE(nameless);
  EXPECT_EQ(nameless.error(), "文件名不对");
}

}  // namespace
}  // namespace quillark
