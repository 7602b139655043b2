// What the installed engine accepts: its `--help` text, the whole-word option test, and the filter that
// drops the launcher's options an engine build does not know (an unknown option makes it refuse to
// start).
//
// The help text is the engine's standard output, a line feed, then its standard error (invalid UTF-8
// replaced); empty when the engine cannot be run or does not end within the time limit. One text is
// cached process-wide, keyed by the executable's path, size and modification time, so a reinstalled
// engine at the same path is asked again. The cache lock is held only to look up and to store, never
// while the engine runs: two callers that miss together both run it, and the later store stays.
//
// `engine_help_text` and `probe_fit_support` block while the engine runs (call them from the task
// pool); the other functions are pure and safe from any thread.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace quillark {

struct HelpProbeOptions {
  std::chrono::milliseconds timeout{10'000};
};

// The help text of the engine at `server_path` (see above).
std::string engine_help_text(const std::string& server_path, const HelpProbeOptions& options = {});

// A help text names the engine's options when it holds "--port".
bool help_is_usable(std::string_view help);

// True when `option` occurs in `help` as a whole word: preceded by the start, a space, tab, line feed
// or comma, and followed by the end or a byte that is no ASCII letter, digit, "-" or "_".
bool help_has_option(std::string_view help, std::string_view option);

struct FilteredArgs {
  std::vector<std::string> kept;
  std::vector<std::string> notes;  // "[启动器] 当前引擎不支持参数 {}，已自动跳过"

  bool operator==(const FilteredArgs&) const = default;
};

// The launcher's arguments without the options `help` does not list (each with its value: the next
// argument when it is empty or does not begin with "-", so a negative number is judged as an option of
// its own), "--no-mmap" turned into "--load-mode none" where the engine has that. An unusable help text
// keeps everything.
FilteredArgs filter_engine_args(std::string_view help, const std::vector<std::string>& args);

// True when the engine's help lists "--fit".
bool probe_fit_support(const std::string& server_path, const HelpProbeOptions& options = {});

}  // namespace quillark
