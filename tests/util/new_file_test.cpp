// Files created new: a taken name (file, folder, dangling link) gets the next free suffix and is never
// replaced or followed; many writers of one name at once all keep their own file.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"
#include "util/atomic_file.h"
#include "util/file_read.h"

namespace quillark {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

TEST(CreateNewFile, TakesTheWantedNameOrTheFirstFreeSuffix) {
  TempDir temp;
  auto first = create_new_file(temp / "a.png", "one");
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, temp / "a.png");

  // Taken by a file, by a folder, by a dangling link whose target must not appear.
  fs::create_directory(temp / "a-2.png");
  fs::create_symlink(temp / "target.png", temp / "a-3.png");
  auto next = create_new_file(temp / "a.png", "two");
  ASSERT_TRUE(next) << next.error();
  EXPECT_EQ(*next, temp / "a-4.png");
  EXPECT_EQ(read_whole_file(temp / "a.png"), "one");
  EXPECT_EQ(read_whole_file(temp / "a-4.png"), "two");
  EXPECT_FALSE(fs::exists(temp / "target.png"));

  // A name without extension, and an empty file.
  auto bare = create_new_file(temp / "notes", "");
  auto bare2 = create_new_file(temp / "notes", "x");
  ASSERT_TRUE(bare && bare2);
  EXPECT_EQ(*bare2, temp / "notes-2");
  EXPECT_EQ(fs::file_size(*bare), 0u);
}

TEST(CreateNewFile, FailsWithTheSystemTextAndLeavesNothing) {
  TempDir temp;
  temp.write("plain", "file");
  auto out = create_new_file(temp / "plain" / "a.png", "x");
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "Not a directory (os error 20)");
  auto missing = create_new_file(temp / "no" / "such" / "a.png", "x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
}

TEST(CreateNewFile, WritersOfOneNameAtOnceEachKeepTheirFile) {
  TempDir temp;
  constexpr int kWriters = 8;
  std::vector<fs::path> paths(kWriters);
  std::vector<std::thread> threads;
  for (int i = 0; i < kWriters; ++i) {
    threads.emplace_back(
        [&, i] { paths[i] = create_new_file(temp / "same.png", std::to_string(i)).value_or(fs::path()); });
  }
  for (std::thread& t : threads) t.join();
  std::set<fs::path> distinct(paths.begin(), paths.end());
  EXPECT_EQ(distinct.size(), static_cast<std::size_t>(kWriters));
  for (int i = 0; i < kWriters; ++i) EXPECT_EQ(read_whole_file(paths[i]), std::to_string(i));
}

}  // namespace
}  // namespace quillark
