// The one unpack step: a fresh folder moved into place whole, removed when it is given up, and the
// start-up sweep of what a crash left (a fresh folder, an old folder that lost or kept its place, and a
// folder a live unpack still holds).
#include "engine/unpack.h"

#include <gtest/gtest.h>

#include "archive_writer.h"
#include "failed_imports.h"
#include "support/temp_dir.h"
#include "util/file_read.h"

namespace quillark {
namespace {

namespace fs = std::filesystem;
using testing::file_entry;
using testing::hidden_entries;
using testing::TempDir;

TEST(FreshFolder, PlacedWholeOrRemoved) {
  TempDir dir;
  dir.write("engines/b1-cpu/old.txt", "old");
  testing::write_archive(dir / "p.tar.gz", {file_entry("bin/new.txt", "new")}, false);
  {
    Result<FreshFolder> given_up = unpack_fresh({dir / "p.tar.gz"}, dir / "engines", "b1-cpu");
    ASSERT_TRUE(given_up) << given_up.error();
    EXPECT_EQ(given_up->path(), dir / "engines/.b1-cpu.new-0");
    EXPECT_EQ(read_whole_file(given_up->path() / "bin/new.txt"), "new");
  }
  EXPECT_TRUE(hidden_entries(dir / "engines").empty());
  EXPECT_EQ(read_whole_file(dir / "engines/b1-cpu/old.txt"), "old");

  // A copy of the folder in place takes a package beside its files, then replaces it.
  Result<FreshFolder> copy = FreshFolder::copy_of(dir / "engines", "b1-cpu");
  ASSERT_TRUE(copy) << copy.error();
  ASSERT_TRUE(copy->unpack(dir / "p.tar.gz"));
  EXPECT_FALSE(fs::exists(dir / "engines/b1-cpu/bin"));
  ASSERT_TRUE(copy->place());
  EXPECT_EQ(read_whole_file(dir / "engines/b1-cpu/old.txt"), "old");
  EXPECT_EQ(read_whole_file(dir / "engines/b1-cpu/bin/new.txt"), "new");
  EXPECT_TRUE(hidden_entries(dir / "engines").empty());
}

TEST(FreshFolder, StartSweepRemovesLeftoversAndPutsBackALostFolder) {
  TempDir dir;
  const fs::path engines = dir / "engines";
  dir.write("engines/.b1-cpu.new-0/half.so.unpack-1", "half");  // a killed unpack
  dir.write("engines/.b2-cpu.old-0/llama-server", "b2");        // killed between the two renames
  dir.write("engines/b3-cpu/llama-server", "new b3");
  dir.write("engines/.b3-cpu.old-0/llama-server", "old b3");  // killed before the old one was deleted
  dir.write("engines/.notes.txt", "kept");
  dir.write("engines/.user.new-x/kept", "kept");
  Result<FreshFolder> live = FreshFolder::make(engines, "b4-cpu");  // a live unpack of this process
  ASSERT_TRUE(live);

  sweep_unpack_leftovers(engines);
  std::vector<std::string> hidden = hidden_entries(engines);
  std::sort(hidden.begin(), hidden.end());
  EXPECT_EQ(hidden, (std::vector<std::string>{".b4-cpu.new-0", ".notes.txt", ".user.new-x"}));
  EXPECT_EQ(read_whole_file(engines / "b2-cpu/llama-server"), "b2");
  EXPECT_EQ(read_whole_file(engines / "b3-cpu/llama-server"), "new b3");

  // Limited to one folder's leftovers, the others stay.
  dir.write("engines/.b5-cpu.new-0/x", "x");
  dir.write("engines/.b6-cpu.new-0/x", "x");
  sweep_unpack_leftovers(engines, "b6-cpu");
  EXPECT_TRUE(fs::exists(engines / ".b5-cpu.new-0"));
  EXPECT_FALSE(fs::exists(engines / ".b6-cpu.new-0"));
}

}  // namespace
}  // namespace quillark
