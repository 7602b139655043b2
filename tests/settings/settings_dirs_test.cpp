// Portable mode, the data folder and the re-rooting of stored paths.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "platform/process.h"
#include "settings/settings_dirs.h"
#include "support/temp_dir.h"
#include "util/json.h"

namespace quillark {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Tests how the program decides where its data lives and how stored paths follow a moved portable
// folder. portable_root() takes no arguments and answers for the running process, so the marker
// cases copy a probe program beside the markers, run it and read its JSON. The other tests call
// detect_portable_root, data_dir and reroot_portable_path directly with explicit folders. Several
// of these calls also change the disk by creating or moving folders, so each scenario gets its own
// temporary directory.
void write_file(const fs::path& path, const std::string& bytes = "") {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// Masks off the file type and the special bits, so that results compare with plain octal modes
// such as 0700.
unsigned mode_of(const fs::path& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 0777;
}

// Copies the probe program into `folder` and runs it there with XDG_DATA_HOME pointing at `app_data`.
Json run_probe(const fs::path& folder, const fs::path& app_data) {
  // The probe has to run from inside `folder`, because the markers are looked for beside the
  // executable.
  fs::path exe = folder / "quillark";
  fs::copy_file(QUILLARK_PORTABLE_PROBE, exe, fs::copy_options::overwrite_existing);
  SpawnOptions options;
  options.argv = {exe.string()};
  options.env = {{"XDG_DATA_HOME", app_data.string()}};
  auto out = run(options, std::chrono::seconds(20));
  // A failed start or an unsuccessful exit gives a null Json, which the caller's is_object()
  // assertion turns into a test failure.
  if (!out || !out->status.success()) return Json();
  return Json::parse(out->out);
}

// `arrange` puts the markers in place before the probe starts; `portable` is the answer expected
// from it.
struct PortableCase {
  const char* name;
  std::function<void(const fs::path& folder)> arrange;
  bool portable;
};

TEST(PortableMode, MarkersBesideTheExecutable) {
  // portable.txt counts only as a file, while `portable` counts as a file or a folder, and a
  // QuillarkData folder is enough alone. A marker is still overruled when QuillarkData cannot
  // serve as a writable folder.
  const PortableCase cases[] = {
      {"no marker", [](const fs::path&) {}, false},
      {"portable.txt file", [](const fs::path& f) { write_file(f / "portable.txt", "x"); }, true},
      {"portable.txt folder", [](const fs::path& f) { fs::create_directory(f / "portable.txt"); }, false},
      {"empty file portable", [](const fs::path& f) { write_file(f / "portable"); }, true},
      {"folder portable", [](const fs::path& f) { fs::create_directory(f / "portable"); }, true},
      {"QuillarkData folder alone", [](const fs::path& f) { fs::create_directory(f / "QuillarkData"); }, true},
      {"QuillarkData is a file",
       [](const fs::path& f) {
         write_file(f / "portable.txt");
         write_file(f / "QuillarkData");
       },
       false},
      // The probe file cannot be written (a folder stands in its place): the medium counts as
      // unwritable, whatever the permissions say.
      {"probe file unwritable",
       [](const fs::path& f) {
         write_file(f / "portable.txt");
         fs::create_directories(f / "QuillarkData" / ".write-test" / "x");
       },
       false},
  };
  for (const PortableCase& c : cases) {
    TempDir temp;
    // The space in the name also checks that paths with spaces come through intact.
    fs::path folder = temp / "Quillark Portable";
    fs::create_directories(folder);
    c.arrange(folder);
    Json out = run_probe(folder, temp / "appdata");
    ASSERT_TRUE(out.is_object()) << c.name;
    if (c.portable) {
      EXPECT_EQ(out["portable"], folder.string()) << c.name;
      EXPECT_EQ(out["data_dir"], (folder / "QuillarkData").string()) << c.name;
      // Detection tries the medium by writing a probe file, and that file must be gone afterwards.
      EXPECT_FALSE(fs::exists(folder / "QuillarkData" / ".write-test")) << c.name;
      EXPECT_FALSE(fs::exists(temp / "appdata")) << c.name << ": portable mode touched the app data";
    } else {
      EXPECT_TRUE(out["portable"].is_null()) << c.name;
      EXPECT_EQ(out["data_dir"], (temp / "appdata" / "Quillark").string()) << c.name;
    }
  }
}

TEST(PortableMode, CreatedDataFolderIsPrivate) {
  TempDir temp;
  write_file(temp / "portable.txt");
  // The argument is the path of the executable, which need not exist: no file "quillark" is
  // created here. Its parent is searched for markers, and QuillarkData is created there as a side
  // effect.
  ASSERT_EQ(detect_portable_root(temp / "quillark"), temp.path());
  EXPECT_EQ(mode_of(temp / "QuillarkData"), 0700u);
  EXPECT_EQ(detect_portable_root(fs::path("quillark")), std::nullopt);  // no parent folder
}

TEST(DataDir, InstalledLegacyMoveAndRecreation) {
  {  // Legacy folder with content, no new folder: moved.
    TempDir base;
    write_file(base / "Tessaloop" / "settings.json", "{}");
    // data_dir does more than compute a path: the legacy folder is moved during this call.
    fs::path dir = data_dir(DataDirs{std::nullopt, base.path()});
    EXPECT_EQ(dir, base / "Quillark");
    EXPECT_TRUE(fs::exists(base / "Quillark" / "settings.json"));
    EXPECT_FALSE(fs::exists(base / "Tessaloop"));
  }
  {  // Legacy name is a file: left alone, a new private folder created.
    TempDir base;
    write_file(base / "Tessaloop", "x");
    fs::path dir = data_dir(DataDirs{std::nullopt, base.path()});
    EXPECT_TRUE(fs::is_directory(dir));
    EXPECT_TRUE(fs::is_regular_file(base / "Tessaloop"));
    EXPECT_EQ(mode_of(dir), 0700u);
  }
  {  // Both present: nothing moves.
    TempDir base;
    write_file(base / "Tessaloop" / "a", "old");
    write_file(base / "Quillark" / "b", "new");
    // Called for its effect on the disk only. A merge of the two folders would bring `a` into the
    // new one.
    data_dir(DataDirs{std::nullopt, base.path()});
    EXPECT_TRUE(fs::exists(base / "Tessaloop" / "a"));
    EXPECT_FALSE(fs::exists(base / "Quillark" / "a"));
  }
  {  // Portable mode never looks at the app data; a removed folder is made again.
    TempDir base;
    write_file(base / "appdata" / "Tessaloop" / "a");
    DataDirs dirs{base / "exe", base / "appdata"};
    fs::path dir = data_dir(dirs);
    EXPECT_EQ(dir, base / "exe" / "QuillarkData");
    // The second call has to look at the disk again; an answer remembered from the first would
    // name a folder that no longer exists.
    fs::remove_all(dir);
    EXPECT_TRUE(fs::is_directory(data_dir(dirs)));
    EXPECT_TRUE(fs::exists(base / "appdata" / "Tessaloop" / "a"));
  }
}

TEST(Reroot, StalePortablePaths) {
  TempDir temp;
  fs::path root = temp / "E" / "Port";
  // Only b1 exists under the new root. That is why its path is re-rooted below while the one for
  // b2 comes back unchanged.
  write_file(root / "QuillarkData" / "engines" / "b1" / "llama-server", "x");
  fs::create_directories(temp / "elsewhere");
  const std::string e = root.string();
  struct Case {
    std::string input;
    std::string expected;
  };
  // Both slash styles separate folders, and the first folder named exactly "models" decides:
  // /d/x/models/y/models/z.gguf keeps y/models/z.gguf below the new root's models folder. Such
  // paths are re-rooted even though the target does not exist. For QuillarkData/models/a.gguf
  // there is no such file under the new QuillarkData, so the models rule applies and gives
  // models/a.gguf. "Models" with a capital does not match.
  const Case cases[] = {
      {"D:\\Port\\models\\org__name\\m.gguf", e + "/models/org__name/m.gguf"},
      {"/mnt/d/Port/models", e + "/models"},
      {"D:\\Port\\models", e + "/models"},
      {"D:\\Port\\QuillarkData\\engines\\b1\\llama-server", e + "/QuillarkData/engines/b1/llama-server"},
      {"D:\\Port\\QuillarkData\\engines\\b2\\llama-server", "D:\\Port\\QuillarkData\\engines\\b2\\llama-server"},
      {"/d/Port/QuillarkData/models/a.gguf", e + "/models/a.gguf"},
      {"/d/Port/Models/a.gguf", "/d/Port/Models/a.gguf"},
      {"/d/x/models/y/models/z.gguf", e + "/models/y/models/z.gguf"},
      {(temp / "elsewhere").string(), (temp / "elsewhere").string()},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(reroot_portable_path(c.input, root), c.expected) << c.input;
  EXPECT_EQ(reroot_portable_path("/d/Port/models/a.gguf", std::nullopt), "/d/Port/models/a.gguf");
  // A root ending in a slash must not produce a double slash.
  EXPECT_EQ(reroot_portable_path("/d/Port/models/a.gguf", fs::path("/e/")), "/e/models/a.gguf");
}

}  // namespace
}  // namespace quillark
