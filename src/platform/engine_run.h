// How an engine program runs: every start of an inference or image engine goes through here.
//
// An engine is a program in a folder of its own beside the shared libraries it was built with. It runs
// with that folder as its working folder and as the first entry of LD_LIBRARY_PATH (before whatever the
// program's own environment already lists), with standard input the null device. The answer is a
// `SpawnOptions` for `spawn` or `run` (process.h) whose output modes the caller sets. Pure; any thread.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "platform/process.h"

namespace quillark {

// The options to run `program` (a path) with `args` and the extra variables `env` (added after the
// library path, so they may not replace it). A program without a folder keeps the working folder and
// the library path as they are.
SpawnOptions engine_run_options(const std::string& program, const std::vector<std::string>& args,
                                std::vector<std::pair<std::string, std::string>> env = {});

// Which file an executable is, for caches of what it printed: its path, size and modification time
// (-1 when it cannot be queried). An engine reinstalled or imported at the same path is another file.
struct ExecutableStamp {
  std::string path;
  long long size = -1;
  long long mtime_ns = -1;

  bool operator==(const ExecutableStamp&) const = default;
};
ExecutableStamp executable_stamp(const std::string& path);

}  // namespace quillark
