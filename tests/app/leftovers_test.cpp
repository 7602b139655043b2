// The start-up sweep of what killed saves and unpacks left, through the test host's start: the
// temporary files of records (named as `write_file_atomic` names them), a half-unpacked engine folder
// and an old one that lost its place; a file or folder a live process still holds, and every other
// name, stay.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "support/testhost_client.h"

namespace quillark {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(StartSweep, LeftoversOfKilledSavesAndUnpacksGoTheRestStays) {
  testing::TempDir root;
  const fs::path data = root / "data/Quillark";
  for (const char* name : {"apis.json.Ab3xQz", "mcp.json.000000", "settings.json.zZzZzZ", "server-api-key.a1b2c3",
                           "images.json.QWERTY", "apis.json.abc", "notes.txt.abcdef", "apis.json.ab-cde",
                           "engines/engine.json.k9k9k9", "engines/sd/engine.json.s0s0s0"}) {
    root.write(std::string("data/Quillark/") + name, "half");
  }
  root.write("data/Quillark/catalog.json.LIVE01", "being written");
  const int live = ::open((data / "catalog.json.LIVE01").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_EQ(::flock(live, LOCK_EX), 0);  // a writer of another process at work
  root.write("data/Quillark/engines/.b1-cpu.new-0/half.so.unpack-1", "half");
  root.write("data/Quillark/engines/.b2-cpu.old-0/llama-server", "b2");

  const auto replies = testing::call_testhost({testing::request("engine_status")}, {.root = root.path()});
  ASSERT_TRUE(replies.replies[0].contains("ok")) << replies.replies[0].dump();
  ::close(live);

  const std::vector<std::string> kept = names_in(data);
  for (const char* gone :
       {"apis.json.Ab3xQz", "mcp.json.000000", "settings.json.zZzZzZ", "server-api-key.a1b2c3", "images.json.QWERTY"}) {
    EXPECT_EQ(std::count(kept.begin(), kept.end(), gone), 0) << gone;
  }
  for (const char* stays : {"catalog.json.LIVE01", "apis.json.abc", "notes.txt.abcdef", "apis.json.ab-cde"}) {
    EXPECT_EQ(std::count(kept.begin(), kept.end(), stays), 1) << stays;
  }
  EXPECT_EQ(names_in(data / "engines"), (std::vector<std::string>{"b2-cpu", "sd"}));
  EXPECT_EQ(names_in(data / "engines/sd"), std::vector<std::string>{});
}

}  // namespace
}  // namespace quillark
