// The settings file: its writer, the load with its repairs, and the rules the load applies.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "settings/settings_file.h"
#include "support/temp_dir.h"

namespace quillark {
namespace {

namespace fs = std::filesystem;
using ::testing::StartsWith;
using testing::TempDir;

// Tests the settings file from both sides: the writer, which must leave either the complete new
// file or the old one, and the load, which repairs what it reads and writes the result back when a
// repair calls for it. Two pure rules used on the way, the migration of download lines and the
// choice of a models folder, are tested alone with tables of cases. The load tests inject the
// folders, the disk list and the writability check through LoadOptions, so results do not depend
// on the machine. Expected file content is compared with write_settings_text, so the tests do not
// repeat the format.
constexpr std::uint64_t GiB = 1ull << 30;

void write_file(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Keeps just the permission bits, so that results compare with plain octal modes.
unsigned mode_of(const fs::path& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 0777;
}

// Sorted, because a directory iterator gives its entries in no particular order and the tests
// compare whole lists.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(SettingsWriter, WritesPrivateFileAndModelsFolder) {
  TempDir temp;
  DataDirs dirs{std::nullopt, temp.path()};
  Settings s = default_settings();
  s.hf_token = "hf_secret";
  // Two missing levels: the save has to create the parents of the models folder too.
  s.models_dir = (temp / "models" / "deep").string();
  ASSERT_TRUE(save_settings_file(s, dirs));
  fs::path file = temp / "Quillark" / "settings.json";
  EXPECT_EQ(read_file(file), write_settings_text(s));
  // The file holds hf_token, so nobody but the owner may read it, and the folder around it is
  // closed in the same way.
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(mode_of(temp / "Quillark"), 0700u);
  EXPECT_TRUE(fs::is_directory(s.models_dir));
  // The full listing also proves that no temporary file stays behind after a successful save.
  EXPECT_EQ(names_in(temp / "Quillark"), std::vector<std::string>{"settings.json"});
  EXPECT_EQ(settings_json_tmp_path("/a/settings.json"), fs::path("/a/settings.json.tmp"));
}

TEST(SettingsWriter, TempPathIsAFolder) {
  TempDir temp;
  DataDirs dirs{std::nullopt, temp.path()};
  fs::create_directories(temp / "Quillark" / "settings.json.tmp");
  // This file gets the default permissions, so the 0600 below shows that the save set the mode and
  // did not inherit it from the old file.
  write_file(temp / "Quillark" / "settings.json", "old");
  Settings s = default_settings();
  // The usual temporary name is taken by a folder and cannot be opened for writing. The save must
  // still succeed, and it must neither remove that folder nor leave another file beside it.
  ASSERT_TRUE(save_settings_file(s, dirs));
  EXPECT_EQ(read_file(temp / "Quillark" / "settings.json"), write_settings_text(s));
  EXPECT_EQ(mode_of(temp / "Quillark" / "settings.json"), 0600u);
  EXPECT_TRUE(fs::is_directory(temp / "Quillark" / "settings.json.tmp"));
  EXPECT_EQ(names_in(temp / "Quillark"), (std::vector<std::string>{"settings.json", "settings.json.tmp"}));
}

TEST(SettingsWriter, FailedRenameKeepsTargetAndReports) {
  TempDir temp;
  DataDirs dirs{std::nullopt, temp.path()};
  write_file(temp / "Quillark" / "settings.json" / "keep", "x");  // a folder that no file can replace
  auto saved = save_settings_file(default_settings(), dirs);
  ASSERT_FALSE(saved);
  // Only the start of the suffix is checked, since the error number depends on how the system
  // refuses the rename.
  EXPECT_THAT(saved.error(), ::testing::HasSubstr("(os error "));
  EXPECT_TRUE(fs::exists(temp / "Quillark" / "settings.json" / "keep"));
}

// A disk that fills up part-way: the old file must survive whole.
TEST(SettingsWriter, WriteFailingPartWayKeepsOldContent) {
  TempDir temp;
  DataDirs dirs{std::nullopt, temp.path()};
  Settings old = default_settings();
  old.models_dir = "/old";
  ASSERT_TRUE(save_settings_file(old, dirs));
  // Taken after a complete save, so it is the exact text that must survive the failed one.
  std::string before = read_file(temp / "Quillark" / "settings.json");

  rlimit saved_limit{};
  ::getrlimit(RLIMIT_FSIZE, &saved_limit);
  // Going over the file size limit raises SIGXFSZ, which ends the process by default. Once it is
  // ignored, the write fails with an error that the code can report.
  auto saved_handler = ::signal(SIGXFSZ, SIG_IGN);
  rlimit small = saved_limit;
  // Only the soft limit is lowered. The hard limit stays, so the old value can be restored without
  // privileges. After 100 bytes a write to a file stops, which is less than the settings text
  // needs.
  small.rlim_cur = 100;
  ::setrlimit(RLIMIT_FSIZE, &small);
  Settings next = default_settings();
  next.models_dir = "";
  auto result = save_settings_file(next, dirs);
  ::setrlimit(RLIMIT_FSIZE, &saved_limit);
  ::signal(SIGXFSZ, saved_handler);

  // Assertions come after the limit and the handler are restored: a failing ASSERT returns at once
  // and would leave the rest of the test run under the limit.
  ASSERT_FALSE(result);
  // 27 is EFBIG on Linux.
  EXPECT_EQ(result.error(), "File too large (os error 27)");
  EXPECT_EQ(read_file(temp / "Quillark" / "settings.json"), before);
  // An unfinished temporary file may remain, as long as it has the one fixed name; a file under
  // any other name would pile up with repeated failures.
  for (const std::string& name : names_in(temp / "Quillark")) {
    EXPECT_TRUE(name == "settings.json" || name == "settings.json.tmp") << "left behind: " << name;
  }
}

TEST(AccelLines, Migration) {
  const std::string d1(kDefaultAccelLines[0]), d2(kDefaultAccelLines[1]);
  const std::string f1(kFormerAccelLines[0]), f2(kFormerAccelLines[1]);
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    std::vector<std::string> expected;
    bool changed;
  };
  // The list is replaced only if each line that is not blank is a former default, compared after
  // trimming spaces and trailing slashes: "  " + f2 + "/ " counts as f2. One line of the user's
  // own keeps the list, former lines included. The result is true just for that replacement;
  // filling an empty list or dropping blanks gives false, so these alone do not cause a write.
  const Case cases[] = {
      {"empty", {}, {d1, d2}, false},
      {"blank only", {" ", "\u3000"}, {d1, d2}, false},
      {"blanks dropped", {"https://mine.example", " "}, {"https://mine.example"}, false},
      {"one former, slash and spaces", {"  " + f2 + "/ "}, {d1, d2}, true},
      {"both former, repeated", {f1, f2 + "//", f1}, {d1, d2}, true},
      {"former and own line", {f1, "https://mine.example"}, {f1, "https://mine.example"}, false},
      {"case counts", {"HTTPS://dl1.quillark.invalid"}, {"HTTPS://dl1.quillark.invalid"}, false},
      {"current defaults", {d1, d2}, {d1, d2}, false},
  };
  for (const Case& c : cases) {
    // The migration edits its argument in place, so it works on a copy of the case.
    std::vector<std::string> lines = c.lines;
    EXPECT_EQ(migrate_accel_lines(lines), c.changed) << c.name;
    EXPECT_EQ(lines, c.expected) << c.name;
  }
}

// `free` is in bytes, which is why callers multiply by GiB.
DiskEntry disk(std::string mount, DiskKind kind, std::uint64_t free, bool removable = false) {
  DiskEntry d;
  d.mount = std::move(mount);
  d.kind = kind;
  d.free_bytes = free;
  d.removable = removable;
  return d;
}

TEST(FirstStartModelsDir, DiskRule) {
  // The home decides where the folder goes on the home's own disk, and the check makes /locked the
  // one mount that cannot be written.
  ModelsDiskContext context{"/home/u", [](const fs::path& p) { return p != "/locked"; }};
  using K = DiskKind;
  struct Case {
    const char* name;
    std::vector<DiskEntry> disks;
    std::optional<fs::path> expected;
  };
  // Two steps. First come fixed, writable disks not known to be HDDs with at least 150 GiB free;
  // if there are none, the fixed, writable disk with the most free space is taken. With 200 GiB
  // the SSD beats the 900 GiB HDD; with 100 GiB it falls out of the first step and the HDD wins.
  // On the mount that holds /home/u the folder goes into the home, otherwise to the top of the
  // mount: "/" gives /home/u/AI-Models, but plain /AI-Models once /home is a mount of its own.
  const Case cases[] = {
      {"SSD with room beats larger HDD and USB",
       {disk("/ssd", K::Ssd, 200 * GiB), disk("/hdd", K::Hdd, 900 * GiB), disk("/usb", K::Ssd, 2000 * GiB, true)},
       "/ssd/AI-Models"},
      {"small SSD: most free wins",
       {disk("/ssd", K::Ssd, 100 * GiB), disk("/hdd", K::Hdd, 900 * GiB), disk("/usb", K::Ssd, 2000 * GiB, true)},
       "/hdd/AI-Models"},
      {"exactly 150 GiB qualifies",
       {disk("/hdd", K::Hdd, 900 * GiB), disk("/ssd", K::Ssd, 150 * GiB)},
       "/ssd/AI-Models"},
      {"just below 150 GiB does not",
       {disk("/hdd", K::Hdd, 900 * GiB), disk("/ssd", K::Ssd, 150 * GiB - 1)},
       "/hdd/AI-Models"},
      {"undetermined kind counts as not HDD",
       {disk("/hdd", K::Hdd, 900 * GiB), disk("/x", K::Unknown, 160 * GiB)},
       "/x/AI-Models"},
      {"tie in the preferred step: later wins",
       {disk("/a", K::Ssd, 300 * GiB), disk("/b", K::Ssd, 300 * GiB)},
       "/b/AI-Models"},
      {"tie in the fallback step: later wins",
       {disk("/a", K::Hdd, 30 * GiB), disk("/b", K::Ssd, 30 * GiB)},
       "/b/AI-Models"},
      {"only removable disks", {disk("/usb", K::Ssd, 900 * GiB, true)}, std::nullopt},
      {"empty list", {}, std::nullopt},
      {"the home's file system uses the home",
       {disk("/", K::Ssd, 500 * GiB), disk("/data", K::Ssd, 200 * GiB)},
       "/home/u/AI-Models"},
      {"home on its own mount", {disk("/", K::Ssd, 900 * GiB), disk("/home", K::Ssd, 400 * GiB)}, "/AI-Models"},
      {"unwritable mount skipped",
       {disk("/locked", K::Ssd, 900 * GiB), disk("/home", K::Hdd, 10 * GiB)},
       "/home/u/AI-Models"},
      {"a mount named like the home's prefix is not the home's",
       {disk("/home/u2", K::Ssd, 900 * GiB)},
       "/home/u2/AI-Models"},
  };
  for (const Case& c : cases) EXPECT_EQ(first_start_models_dir(c.disks, context), c.expected) << c.name;
}

// Gives each test a data folder in a temporary directory and counts how often the load asks for
// the disk list.
class SettingsLoad : public ::testing::Test {
 protected:
  LoadOptions options(std::vector<DiskEntry> disks = {}) {
    LoadOptions o;
    o.dirs = DataDirs{std::nullopt, temp_.path()};
    // The list is captured by value because the parameter ends with this call. `this` is captured
    // for the counter, so the options must not outlive the fixture.
    o.list_disks = [this, disks] {
      ++disk_reads_;
      return disks;
    };
    // Each mount counts as writable, and the home lies outside the mounts the tests offer, except
    // where a test offers "/".
    o.disk_context = {temp_ / "home", [](const fs::path&) { return true; }};
    return o;
  }
  fs::path dir() const { return temp_ / "Quillark"; }
  fs::path file() const { return dir() / "settings.json"; }
  fs::path broken() const { return dir() / "settings.broken.json"; }

  TempDir temp_;
  int disk_reads_ = 0;
};

TEST_F(SettingsLoad, FirstStartChoosesFolderAndWrites) {
  fs::path ssd = temp_ / "ssd";
  // The mount folder does not exist yet, so the load has to create it along with AI-Models.
  Settings s = load_settings(options({disk(ssd.string(), DiskKind::Ssd, 200 * GiB)}));
  EXPECT_EQ(s.models_dir, (ssd / "AI-Models").string());
  EXPECT_TRUE(fs::is_directory(ssd / "AI-Models"));
  EXPECT_EQ(read_file(file()), write_settings_text(s));
  EXPECT_FALSE(fs::exists(broken()));

  // A second start with the complete file writes nothing and reads no disk list.
  const auto stamp = fs::last_write_time(file()) - std::chrono::hours(24);
  // Dated back by a day, so that a rewrite would show even on a file system with coarse time
  // stamps.
  fs::last_write_time(file(), stamp);
  // No disks are offered this time. If the load chose a folder again, models_dir would change to
  // the data folder's and the comparison would fail.
  Settings again = load_settings(options());
  EXPECT_EQ(again, s);
  EXPECT_EQ(fs::last_write_time(file()), stamp);
  // The one read belongs to the first start.
  EXPECT_EQ(disk_reads_, 1);
}

TEST_F(SettingsLoad, NoDiskUsesDataFolderAndPortableUsesExecutableFolder) {
  EXPECT_EQ(load_settings(options()).models_dir, (dir() / "models").string());

  TempDir exe;
  // A large disk is offered to show that portable mode does not take it.
  LoadOptions portable = options({disk("/", DiskKind::Ssd, 900 * GiB)});
  portable.dirs.portable_root = exe.path();
  Settings s = load_settings(portable);
  EXPECT_EQ(s.models_dir, (exe / "models").string());
  EXPECT_TRUE(fs::exists(exe / "QuillarkData" / "settings.json"));
  // The count of 1 comes from the installed load at the top of this test.
  EXPECT_EQ(disk_reads_, 1);  // portable mode never reads the disk list
}

TEST_F(SettingsLoad, DamagedFilesAreSetAside) {
  // The file is judged as a whole: empty text, a byte order mark, text after the object, a port
  // not written as an integer and invalid UTF-8 each make it damaged. 8686.0 equals the default
  // port and is still refused.
  const std::string damaged[] = {
      "", "\xEF\xBB\xBF{}", "{} x", "{\"port\": 8686.0}", "{\"models_dir\": \"\xFF\xFE\"}",
  };
  for (const std::string& text : damaged) {
    write_file(file(), text);
    // The damaged text has to be set aside before the new defaults are written, because both use
    // the same path.
    Settings s = load_settings(options());
    EXPECT_EQ(read_file(broken()), text) << "text: " << text;  // an older copy is replaced
    EXPECT_EQ(mode_of(broken()), 0600u);
    // Nothing is salvaged from the damaged text. The result is the plain defaults plus the models
    // folder chosen when no disk is available.
    Settings expected = default_settings();
    expected.models_dir = (dir() / "models").string();
    EXPECT_EQ(s, expected);
    EXPECT_EQ(read_file(file()), write_settings_text(expected));
  }
}

TEST_F(SettingsLoad, DamagedFileThatCannotBeSetAsideIsNotOverwritten) {
  write_file(file(), "{broken");
  write_file(broken() / "occupied", "x");  // neither a copy nor a move can take this name
  Settings s = load_settings(options());
  EXPECT_EQ(s.models_dir, (dir() / "models").string());
  // The load still returns usable settings, but it must not save them: that would destroy the only
  // copy of the user's text.
  EXPECT_EQ(read_file(file()), "{broken");
}

TEST_F(SettingsLoad, UnreadableFileCountsAsMissing) {
  // Unlike damaged text, an unreadable file has no content to keep, so no broken copy is expected.
  // The load also has to return settings although a file cannot replace the folder.
  fs::create_directories(file());  // a folder cannot be read as a file
  Settings s = load_settings(options());
  EXPECT_EQ(s.models_dir, (dir() / "models").string());
  EXPECT_FALSE(fs::exists(broken()));
}

TEST_F(SettingsLoad, DownloadLinesAndBlankModelsFolder) {
  Settings stored = default_settings();
  stored.models_dir = (temp_ / "m").string();
  stored.accel_lines = {};
  write_file(file(), write_settings_text(stored));
  const auto stamp = fs::last_write_time(file()) - std::chrono::hours(24);
  fs::last_write_time(file(), stamp);
  Settings s = load_settings(options());
  // The default lines are filled in for this run only; the file keeps its empty list.
  EXPECT_EQ(s.accel_lines, default_settings().accel_lines);
  EXPECT_EQ(fs::last_write_time(file()), stamp) << "an empty list alone is no reason to write";

  // A former default line does count as a change, so this time the migrated list must reach the
  // file.
  stored.accel_lines = {" " + std::string(kFormerAccelLines[0]) + "/ "};
  write_file(file(), write_settings_text(stored));
  s = load_settings(options());
  EXPECT_EQ(s.accel_lines, default_settings().accel_lines);
  EXPECT_EQ(read_file(file()), write_settings_text(s));

  // `stored` still carries the former line, so this load makes two repairs and one file has to
  // show both.
  stored.models_dir = "   ";
  write_file(file(), write_settings_text(stored));
  s = load_settings(options());
  EXPECT_EQ(s.models_dir, (dir() / "models").string());
  EXPECT_EQ(read_file(file()), write_settings_text(s));
}

TEST_F(SettingsLoad, MovedPortableInstallationIsRerooted) {
  TempDir exe;
  LoadOptions portable = options();
  portable.dirs.portable_root = exe.path();
  Settings stored = default_settings();
  // This folder no longer exists, which is what makes the load treat the installation as moved.
  stored.models_dir = "/old/Port/models";
  stored.imported = {"/old/Port/models/org__m/a.gguf", "/elsewhere/b.gguf"};
  fs::create_directories(exe / "QuillarkData");
  write_file(exe / "QuillarkData" / "settings.json", write_settings_text(stored));

  Settings s = load_settings(portable);
  EXPECT_EQ(s.models_dir, (exe / "models").string());
  // The first path follows the models folder: what comes after "models" is kept below the new
  // root. The second has no such folder in it and stays as it is.
  EXPECT_EQ(s.imported,
            (std::vector<std::string>{(exe / "models" / "org__m" / "a.gguf").string(), "/elsewhere/b.gguf"}));
  EXPECT_EQ(read_file(exe / "QuillarkData" / "settings.json"), write_settings_text(s));

  // A models folder that still exists leaves the imported files alone.
  stored.models_dir = (temp_ / "still-here").string();
  // Now the models folder exists, so the installation does not count as moved. Even
  // /old/Port/models/org__m/a.gguf, which was re-rooted above, must stay untouched.
  fs::create_directories(stored.models_dir);
  write_file(exe / "QuillarkData" / "settings.json", write_settings_text(stored));
  s = load_settings(portable);
  EXPECT_EQ(s.imported, stored.imported);
}

}  // namespace
}  // namespace quillark
