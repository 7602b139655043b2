// Placing files: hard links on one volume, copies across volumes, no partial file ever at the target,
// no replacing unless asked, and a replaced hard link that never writes into the other name's file.
#include "platform/file_place.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace quillark {
namespace {

namespace fs = std::filesystem;

// Each test builds its files in a temporary folder, places or moves them, and judges the outcome
// by what the file system then shows. Inode and link count tell a link from a copy, file contents
// show whose bytes a name leads to, and a listing of the target folder exposes any leftover
// temporary name. Refused and failed calls are checked by their errno value as well. The copy
// between volumes needs a second file system and is skipped without one.
std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

struct stat stat_of(const fs::path& path) {
  struct stat st {};
  // A fatal ASSERT works only in a function returning void, so a failed stat is recorded here and
  // the test runs on.
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st;
}

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  // Directory iteration has no fixed order; sorting lets callers compare with a literal list.
  std::sort(names.begin(), names.end());
  return names;
}

// A folder on another volume than the temporary folder (tmpfs /dev/shm), or empty when there is none.
fs::path other_volume_folder(const fs::path& here) {
  std::error_code ec;
  if (!fs::is_directory("/dev/shm", ec)) return {};
  // Equal device numbers mean one volume, where a hard link could succeed and no copy would be
  // needed.
  if (stat_of("/dev/shm").st_dev == stat_of(here).st_dev) return {};
  std::string pattern = "/dev/shm/quillark-place-XXXXXX";
  // mkdtemp overwrites the six X's in place, so `pattern` holds the created folder's name
  // afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) return {};
  return pattern;
}

// Cleans up also when an ASSERT leaves the test early. An empty path is skipped, and the
// error_code overload reports a failed removal without throwing from the destructor.
struct RemoveAll {
  fs::path path;
  ~RemoveAll() {
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);
  }
};

TEST(FilePlace, OneVolumeGivesOneFileWithTwoNames) {
  testing::TempDir dir;
  const fs::path source = dir.write("user/model.gguf", "weights");
  fs::create_directories(dir / "image");
  const PlaceResult placed = place_file_copy(source, dir / "image/model.gguf");
  ASSERT_TRUE(placed.ok) << placed.error.message;
  EXPECT_EQ(placed.how, Placed::linked);
  EXPECT_EQ(stat_of(source).st_ino, stat_of(dir / "image/model.gguf").st_ino);
  // Exactly the source and the target: a temporary link left in any folder would make it 3.
  EXPECT_EQ(stat_of(source).st_nlink, 2u);
  EXPECT_EQ(names_in(dir / "image"), std::vector<std::string>{"model.gguf"});
}

TEST(FilePlace, AnotherVolumeGivesACopyAndMovesCopyThenUnlink) {
  testing::TempDir dir;
  const RemoveAll shm{other_volume_folder(dir.path())};
  if (shm.path.empty()) GTEST_SKIP() << "no second volume at /dev/shm";
  const std::string bytes(3 << 20, 'x');
  // The unnamed stream closes at the end of the statement, so all bytes are flushed before the
  // file is placed.
  std::ofstream(shm.path / "a.gguf", std::ios::binary) << bytes;
  std::ofstream(shm.path / "b.gguf", std::ios::binary) << bytes;

  const PlaceResult copied = place_file_copy(shm.path / "a.gguf", dir / "a.gguf");
  ASSERT_TRUE(copied.ok) << copied.error.message;
  EXPECT_EQ(copied.how, Placed::copied);
  EXPECT_EQ(stat_of(dir / "a.gguf").st_nlink, 1u);
  EXPECT_EQ(read_all(dir / "a.gguf"), bytes);
  EXPECT_TRUE(fs::exists(shm.path / "a.gguf"));

  const PlaceResult moved = move_file(shm.path / "b.gguf", dir / "b.gguf");
  ASSERT_TRUE(moved.ok) << moved.error.message;
  EXPECT_EQ(moved.how, Placed::copied);
  EXPECT_EQ(read_all(dir / "b.gguf"), bytes);
  EXPECT_FALSE(fs::exists(shm.path / "b.gguf"));
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"a.gguf", "b.gguf"}));
}

TEST(FilePlace, AnExistingTargetIsNeverReplacedUnlessAsked) {
  testing::TempDir dir;
  const fs::path source = dir.write("src/model.gguf", "new");
  const fs::path target = dir.write("dst/model.gguf", "old");
  // Linking and copying reach the target by different system calls, so each has to refuse on its
  // own.
  for (const bool allow_link : {true, false}) {
    const PlaceResult placed = place_file_copy(source, target, {.replace = false, .allow_link = allow_link});
    EXPECT_FALSE(placed.ok);
    EXPECT_EQ(placed.error.code, EEXIST);
  }
  const PlaceResult moved = move_file(source, target);
  EXPECT_FALSE(moved.ok);
  EXPECT_EQ(moved.error.code, EEXIST);
  EXPECT_EQ(read_all(target), "old");
  EXPECT_EQ(read_all(source), "new");
  EXPECT_EQ(names_in(dir / "dst"), std::vector<std::string>{"model.gguf"});
}

TEST(FilePlace, ReplacingALinkedTargetLeavesTheOtherNamesFileAlone) {
  testing::TempDir dir;
  // The target is a hard link to the user's own file, as an earlier import left it.
  const fs::path users = dir.write("user/vae.safetensors", "the user's bytes");
  fs::create_directories(dir / "common");
  const fs::path target = dir / "common/vae.safetensors";
  // From here both names share one inode: writing into the target in place would change the user's
  // bytes too.
  fs::create_hard_link(users, target);
  const fs::path chosen = dir.write("elsewhere/vae.safetensors", "another file");

  // The order matters: the copy round first separates the target from the user's file, then the
  // link round makes it a second name of `chosen`, which the call after the loop relies on.
  for (const bool allow_link : {false, true}) {
    const PlaceResult placed = place_file_copy(chosen, target, {.replace = true, .allow_link = allow_link});
    ASSERT_TRUE(placed.ok) << placed.error.message;
    EXPECT_EQ(read_all(target), "another file");
    EXPECT_EQ(read_all(users), "the user's bytes");
    EXPECT_EQ(names_in(dir / "common"), std::vector<std::string>{"vae.safetensors"});
  }
  // Placing a file onto another name of itself changes nothing and leaves no temporary name.
  const PlaceResult same = place_file_copy(chosen, target, {.replace = true});
  ASSERT_TRUE(same.ok);
  // POSIX rename does nothing when both names already belong to one file, so a temporary link
  // renamed onto the target would still be listed here.
  EXPECT_EQ(names_in(dir / "common"), std::vector<std::string>{"vae.safetensors"});
}

TEST(FilePlace, ACopyCutByTheFileSizeLimitLeavesNothingAndTheRetrySucceeds) {
  testing::TempDir dir;
  const std::string bytes(2 << 20, 'w');
  const fs::path source = dir.write("user/model.gguf", bytes);
  fs::create_directories(dir / "image");
  const fs::path target = dir / "image/model.gguf";

  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // By default SIGXFSZ ends the process; ignored, the write past the limit fails with EFBIG
  // instead.
  const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  // Starting from `saved` keeps the hard limit, so the soft limit can be raised again without
  // privileges.
  struct rlimit small = saved;
  small.rlim_cur = 1 << 20;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // Linking is off because a link writes no data and would never meet the limit: 2 MiB against 1
  // MiB. The result is checked only after the process-wide limit and handler are restored, as
  // later writes depend on them.
  const PlaceResult cut = place_file_copy(source, target, {.replace = false, .allow_link = false});
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, old_handler);

  EXPECT_FALSE(cut.ok);
  EXPECT_EQ(cut.error.code, EFBIG);
  EXPECT_TRUE(names_in(dir / "image").empty());

  // With replace off, a partial target left by the first try would make this fail with EEXIST.
  const PlaceResult retry = place_file_copy(source, target, {.replace = false, .allow_link = false});
  ASSERT_TRUE(retry.ok) << retry.error.message;
  EXPECT_EQ(read_all(target), bytes);
}

TEST(FilePlace, AMissingSourceFailsWithTheSystemsText) {
  testing::TempDir dir;
  const PlaceResult placed = place_file_copy(dir / "gone.gguf", dir / "there.gguf");
  EXPECT_FALSE(placed.ok);
  EXPECT_EQ(placed.error.code, ENOENT);
  EXPECT_NE(placed.error.message.find("No such file"), std::string::npos) << placed.error.message;
  EXPECT_TRUE(names_in(dir.path()).empty());
}

}  // namespace
}  // namespace quillark
