// Helpers for the tests that run real programs: small files, a recorder script, the test host.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/process.h"
#include "util/json.h"

namespace quillark::testing {

inline void write_text(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// A shell script at `path` that writes its own path and each argument, one per line, to `record`.
inline void write_recorder(const std::filesystem::path& path, const std::filesystem::path& record) {
  std::string quoted;
  for (char c : record.string()) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  write_text(path, "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" > '" + quoted + ".part' && mv '" + quoted + ".part' '" +
                       quoted + "'\n");
  ::chmod(path.c_str(), 0755);
}

// Waits (at most `limit`) for `path` to appear and gives its lines.
inline std::vector<std::string> wait_for_lines(const std::filesystem::path& path,
                                               std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!std::filesystem::exists(path) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::vector<std::string> lines;
  std::istringstream in(read_text(path));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace quillark::testing
