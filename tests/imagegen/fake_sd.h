// An engine folder holding quillark-fake-sd as "sd-server" with its scenario, for the lifecycle tests.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/temp_dir.h"

namespace quillark::testing {

class FakeSdFolder {
 public:
  explicit FakeSdFolder(const nlohmann::json& scenario = nlohmann::json::object()) {
    std::filesystem::create_directories(dir_ / "engine");
    std::filesystem::copy_file(QUILLARK_FAKE_SD, server_path());
    set_scenario(scenario);
  }

  std::string server_path() const { return (dir_ / "engine" / "sd-server").string(); }
  std::filesystem::path folder() const { return dir_.path(); }

  void set_scenario(const nlohmann::json& scenario) const {
    std::ofstream(dir_ / "engine" / "fake-sd.json") << scenario.dump();
  }

  // Every line of calls.log, parsed: {"argv": [...]} per start, {"method", "path", "body"} per request.
  std::vector<nlohmann::json> calls() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(dir_ / "engine" / "calls.log");
    for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
    return out;
  }

 private:
  TempDir dir_;
};

// True when `pid` no longer runs (gone, or a zombie nobody has reaped yet).
inline bool process_gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  if (text.empty()) return true;
  const auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

}  // namespace quillark::testing
