// get_hardware and sys_monitor on this machine, called through quillark-testhost as the page calls them.

#include <gtest/gtest.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <sstream>

#include "platform/process.h"
#include "util/json.h"

namespace quillark {
namespace {

// A fresh folder under the temporary folder, removed with its content at the end.
class TempHome {
 public:
  TempHome() {
    std::string pattern = (std::filesystem::temp_directory_path() / "quillark-hw-host-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempHome() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Sends the request lines, closes the input and gives the replies by id. The host starts in a home of
// its own: start-up loads and writes settings and may create a models folder.
std::map<int, Json> call_host(const TempHome& home, const std::vector<std::string>& requests) {
  SpawnOptions options;
  options.argv = {QUILLARK_TESTHOST};
  options.env = {{"HOME", (home / "home").string()},
                 {"XDG_DATA_HOME", (home / "data").string()},
                 {"XDG_CONFIG_HOME", (home / "config").string()},
                 {"XDG_CACHE_HOME", (home / "cache").string()}};
  options.stdin_pipe = true;
  Result<Child> child = spawn(options);
  EXPECT_TRUE(child) << child.error();
  if (!child) return {};
  for (const std::string& line : requests) EXPECT_TRUE(child->write_stdin(line + "\n"));
  child->close_stdin();
  EXPECT_TRUE(child->wait_for(std::chrono::seconds(30)).value_or(std::nullopt));
  child->wait_output(std::chrono::seconds(5));
  std::map<int, Json> replies;
  std::istringstream out(child->take_stdout());
  for (std::string line; std::getline(out, line);) {
    const Json reply = Json::parse(line);
    replies[reply["id"].get<int>()] = reply;
  }
  return replies;
}

TEST(HardwareThroughTestHost, ThisMachine) {
  const TempHome home;
  std::map<int, Json> replies = call_host(home, {R"({"id":1,"cmd":"get_hardware","args":{"refresh":true}})",
                                           R"({"id":2,"cmd":"sys_monitor","args":{}})",
                                           R"({"id":3,"cmd":"get_hardware","args":{}})"});
  // Start-up wrote its settings into the test's own home, never into the real one.
  EXPECT_TRUE(std::filesystem::exists(home / "data/Quillark/settings.json"));
  ASSERT_TRUE(replies[1].contains("ok")) << replies[1].dump();
  const Json& hw = replies[1]["ok"];
  // This machine has no GPU of any kind.
  EXPECT_EQ(hw["gpus"], Json::array());
  EXPECT_EQ(hw["primary_gpu"], nullptr);
  EXPECT_EQ(hw["backend"], "cpu");
  EXPECT_EQ(hw["cpu"]["logical_cores"].get<long>(), sysconf(_SC_NPROCESSORS_ONLN));
  EXPECT_GE(hw["cpu"]["physical_cores"].get<long>(), 1);
  EXPECT_LE(hw["cpu"]["physical_cores"].get<long>(), hw["cpu"]["logical_cores"].get<long>());
  struct sysinfo system {};
  ASSERT_EQ(sysinfo(&system), 0);
  EXPECT_EQ(hw["memory"]["total_bytes"].get<std::uint64_t>(), std::uint64_t{system.totalram} * system.mem_unit);
  EXPECT_GT(hw["memory"]["available_bytes"].get<std::uint64_t>(), 0u);
  EXPECT_TRUE(hw["disks"].is_array());

  ASSERT_TRUE(replies[2].contains("ok")) << replies[2].dump();
  const Json& sample = replies[2]["ok"];
  std::vector<std::string> keys;
  for (const auto& [key, value] : sample.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"cpu", "cpu_name", "cores", "mem_used", "mem_total", "gpus", "procs"}));
  EXPECT_EQ(sample["cores"].get<long>(), sysconf(_SC_NPROCESSORS_ONLN));
  EXPECT_EQ(sample["mem_total"], hw["memory"]["total_bytes"]);
  EXPECT_EQ(sample["gpus"], Json::array());
  EXPECT_EQ(sample["procs"], Json::array());  // no engine runs

  // `refresh` is required.
  ASSERT_TRUE(replies[3].contains("err"));
  EXPECT_EQ(replies[3]["err"],
            "invalid args `refresh` for command `get_hardware`: command get_hardware missing required key refresh");
}

}  // namespace
}  // namespace quillark
