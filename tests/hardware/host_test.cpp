// get_hardware and sys_monitor on this machine, called through quillark-testhost as the page calls them.

#include <gtest/gtest.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "support/testhost_client.h"
#include "util/json.h"

namespace quillark {
namespace {

using testing::request;

TEST(HardwareThroughTestHost, ThisMachine) {
  const testing::TempDir home;
  std::vector<Json> replies = testing::call_testhost({request("get_hardware", {{"refresh", true}}),
                                                      request("sys_monitor"), request("get_hardware")},
                                                     {.root = home.path()})
                                  .replies;
  // Start-up wrote its settings into the test's own home, never into the real one.
  EXPECT_TRUE(std::filesystem::exists(home / "data/Quillark/settings.json"));
  ASSERT_TRUE(replies[0].contains("ok")) << replies[0].dump();
  const Json& hw = replies[0]["ok"];
  // Whatever GPUs this machine has, the record agrees with itself: no GPU, no primary and the CPU
  // build; else the primary is one of the listed GPUs.
  ASSERT_TRUE(hw["gpus"].is_array());
  if (hw["gpus"].empty()) {
    EXPECT_EQ(hw["primary_gpu"], nullptr);
    EXPECT_EQ(hw["backend"], "cpu");
  } else {
    ASSERT_TRUE(hw["primary_gpu"].is_number_unsigned()) << hw.dump();
    EXPECT_LT(hw["primary_gpu"].get<std::size_t>(), hw["gpus"].size());
  }
  EXPECT_EQ(hw["cpu"]["logical_cores"].get<long>(), sysconf(_SC_NPROCESSORS_ONLN));
  EXPECT_GE(hw["cpu"]["physical_cores"].get<long>(), 1);
  EXPECT_LE(hw["cpu"]["physical_cores"].get<long>(), hw["cpu"]["logical_cores"].get<long>());
  struct sysinfo system {};
  ASSERT_EQ(sysinfo(&system), 0);
  EXPECT_EQ(hw["memory"]["total_bytes"].get<std::uint64_t>(), std::uint64_t{system.totalram} * system.mem_unit);
  EXPECT_GT(hw["memory"]["available_bytes"].get<std::uint64_t>(), 0u);
  EXPECT_TRUE(hw["disks"].is_array());

  ASSERT_TRUE(replies[1].contains("ok")) << replies[1].dump();
  const Json& sample = replies[1]["ok"];
  std::vector<std::string> keys;
  for (const auto& [key, value] : sample.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"cpu", "cpu_name", "cores", "mem_used", "mem_total", "gpus", "procs"}));
  EXPECT_EQ(sample["cores"].get<long>(), sysconf(_SC_NPROCESSORS_ONLN));
  EXPECT_EQ(sample["mem_total"], hw["memory"]["total_bytes"]);
  ASSERT_TRUE(sample["gpus"].is_array());
  EXPECT_LE(sample["gpus"].size(), hw["gpus"].size());
  EXPECT_EQ(sample["procs"], Json::array());  // no engine runs

  // `refresh` is required.
  ASSERT_TRUE(replies[2].contains("err"));
  EXPECT_EQ(replies[2]["err"],
            "invalid args `refresh` for command `get_hardware`: command get_hardware missing required key refresh");
}

}  // namespace
}  // namespace quillark
