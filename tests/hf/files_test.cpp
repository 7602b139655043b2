// Files on disk: whether a download can be skipped, and whether a quantisation is installed.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "hf/repo_files.h"
#include "hf/repo_quants.h"
#include "support/temp_dir.h"

namespace quillark {
namespace {

namespace fs = std::filesystem;

// A file of `size` bytes beginning with `head` (the rest a hole).
fs::path write_file(const fs::path& path, std::string_view head, std::uint64_t size) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << head;
  fs::resize_file(path, size);
  return path;
}

TEST(FilePresence, SizeWithinATenthAndTheContentCheck) {
  testing::TempDir dir;
  struct Case {
    std::uint64_t size;
    std::uint64_t expected;
    bool present;
  };
  for (const Case& c : std::vector<Case>{
           {9'000'000, 10'000'000, false},
           {9'000'001, 10'000'000, true},
           {10'000'000, 10'000'000, true},
           {12'000'000, 10'000'000, true},
           {9'000'000, 0, true},
       }) {
    const fs::path file = write_file(dir / "m.gguf", "GGUF", c.size);
    EXPECT_EQ(is_file_present(file, c.expected), c.present) << c.size << " of " << c.expected;
  }
  // A web page or an LFS pointer under a model's name is no model, whatever its size.
  EXPECT_FALSE(is_file_present(write_file(dir / "page.gguf", "<!DOCTYPE html><html>", 10'000'000), 10'000'000));
  EXPECT_FALSE(is_file_present(write_file(dir / "ptr.gguf", "version https://git-lfs.github.com/spec/v1\n", 133), 133));
  fs::create_directories(dir / "folder.gguf");
  EXPECT_FALSE(is_file_present(dir / "folder.gguf", 0));
  EXPECT_FALSE(is_file_present(dir / "missing.gguf", 0));
}

TEST(InstalledQuant, EveryPartWithItsExactSize) {
  testing::TempDir dir;
  const QuantGroup split{"Q8_0", {{"big/M-Q8_0-00001-of-00002.gguf", 10}, {"big/M-Q8_0-00002-of-00002.gguf", 0}}, 10};
  EXPECT_FALSE(installed_quant_path(dir.path(), split));  // nothing there
  write_file(dir / "M-Q8_0-00001-of-00002.gguf", "x", 10);
  EXPECT_FALSE(installed_quant_path(dir.path(), split));  // a part missing
  fs::create_directories(dir / "M-Q8_0-00002-of-00002.gguf");
  EXPECT_FALSE(installed_quant_path(dir.path(), split));  // a folder is no file
  fs::remove(dir / "M-Q8_0-00002-of-00002.gguf");
  write_file(dir / "M-Q8_0-00002-of-00002.gguf", "", 0);  // listed as 0: only has to exist
  EXPECT_EQ(installed_quant_path(dir.path(), split), (dir / "M-Q8_0-00001-of-00002.gguf").string());
  fs::resize_file(dir / "M-Q8_0-00001-of-00002.gguf", 11);  // the exact size, not roughly
  EXPECT_FALSE(installed_quant_path(dir.path(), split));
  EXPECT_FALSE(installed_quant_path(dir.path(), QuantGroup{"Q8_0", {}, 0}));
}

}  // namespace
}  // namespace quillark
