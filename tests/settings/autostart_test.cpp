// The autostart entry: written, recognised by the desktop tools, started with --autostart, removed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "host_helpers.h"
#include "platform/autostart.h"
#include "platform/process.h"
#include "support/temp_dir.h"

namespace quillark {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::StartsWith;
using testing::TempDir;

// Tests the autostart entry with its folder and program path passed in through AutostartOptions,
// so the entries go into a temporary folder. The path is supplied by a callback that returns a
// Result, which lets a test simulate a program that cannot be located. Setting, refreshing and
// removing all act on Quillark.desktop in that folder, and desktop tools check the written entry
// from outside.
AutostartOptions options_for(const fs::path& dir, const fs::path& exe) {
  return AutostartOptions{dir, [exe]() -> Result<fs::path> { return exe; }};
}

RunOutput run_tool(std::vector<std::string> argv, std::vector<std::pair<std::string, std::string>> env = {}) {
  SpawnOptions options;
  options.argv = std::move(argv);
  options.env = std::move(env);
  auto out = run(options, std::chrono::seconds(20));
  // The streamed part is evaluated only when the check fails, so error() is not called on a
  // successful result.
  EXPECT_TRUE(out) << out.error();
  return out ? *out : RunOutput{};
}

TEST(Autostart, EntryValidatesAndStartsTheProgramWithAutostart) {
  TempDir temp;
  // Spaces and characters the Exec rules escape inside quotes.
  fs::path exe = temp / "Program Files" / "Quill $ark `q` \\ \"x\"" / "quillark";
  // The recorder stands in for the program and must exist at the awkward path before the entry is
  // launched; it writes down how it was called.
  testing::write_recorder(exe, temp / "record");
  fs::path dir = temp / "config" / "autostart";
  ASSERT_TRUE(set_autostart_entry(true, options_for(dir, exe)));
  fs::path entry = dir / "Quillark.desktop";
  ASSERT_TRUE(autostart_entry_exists(options_for(dir, exe)));
  EXPECT_EQ(testing::read_text(entry), autostart_entry_text(exe.string()));

  RunOutput validate = run_tool({"desktop-file-validate", entry.string()});
  EXPECT_TRUE(validate.status.success()) << validate.out << validate.err;
  // The validator can print warnings and still exit with success, so its output has to be empty as
  // well.
  EXPECT_EQ(validate.out + validate.err, "");

  RunOutput launch = run_tool({"gio", "launch", entry.string()}, {{"DISPLAY", ""}});
  EXPECT_TRUE(launch.status.success()) << launch.err;
  // The launched program runs on its own, so its record has to be waited for. Getting the exact
  // path back shows that the escaping in the entry is undone correctly by a real launcher.
  EXPECT_THAT(testing::wait_for_lines(temp / "record"), ElementsAre(exe.string(), "--autostart"));
}

TEST(Autostart, RemoveRefreshAndErrors) {
  TempDir temp;
  fs::path dir = temp / "autostart";
  fs::path old_exe = temp / "old" / "quillark";
  fs::path new_exe = temp / "new" / "quillark";

  // The refresh never creates an entry.
  refresh_autostart_entry(options_for(dir, new_exe));
  EXPECT_FALSE(autostart_entry_exists(options_for(dir, new_exe)));

  // An entry of a moved program follows it at the next start.
  ASSERT_TRUE(set_autostart_entry(true, options_for(dir, old_exe)));
  refresh_autostart_entry(options_for(dir, new_exe));
  EXPECT_EQ(testing::read_text(dir / "Quillark.desktop"), autostart_entry_text(new_exe.string()));

  ASSERT_TRUE(set_autostart_entry(false, options_for(dir, new_exe)));
  EXPECT_FALSE(fs::exists(dir / "Quillark.desktop"));
  EXPECT_TRUE(set_autostart_entry(false, options_for(dir, new_exe))) << "nothing to remove is fine";

  AutostartOptions no_exe{dir, []() -> Result<fs::path> { return Err("No such file or directory (os error 2)"); }};
  // The program path is needed in both directions, so even switching autostart off fails when it
  // cannot be found.
  for (bool on : {true, false}) {
    auto result = set_autostart_entry(on, no_exe);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "找不到程序路径：No such file or directory (os error 2)");
  }
  EXPECT_FALSE(fs::exists(dir / "Quillark.desktop"));

  testing::write_text(temp / "blocked", "a file where the folder should be");
  auto blocked = set_autostart_entry(true, options_for(temp / "blocked", new_exe));
  ASSERT_FALSE(blocked);
  EXPECT_THAT(blocked.error(), StartsWith("修改开机启动失败：Not a directory (os error 20)"));
}

}  // namespace
}  // namespace quillark
