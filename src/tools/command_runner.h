// The command runner behind the agent's `run_command` tool and the chat's `tool_run_command`: one
// command line of the model's choosing in bash, with a time limit, answered as one text for the model.
//
// The shell is /bin/bash by its absolute path ("--noprofile --norc -c <command>"), in a session of its
// own (no controlling terminal, standard input /dev/null), in the given working folder or else the
// user's home. When the environment's character type is not UTF-8, LC_ALL=C.UTF-8 makes the tools
// write UTF-8. The time limit bounds the whole run, output included: at the limit the shell's whole
// process group is killed and its output drained for at most `drain`. Each stream keeps at most
// `keep_bytes`; the rest is read and dropped.
//
// Blocks the calling thread for the whole run (callers use the runtime's pool for blocking work); two
// reader threads per run. No shared state; never throws beyond std::bad_alloc.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/result.h"

namespace quillark {

struct RunnerOptions {
  std::string shell = "/bin/bash";
  // The length of one second of the time limit (tests shorten it).
  std::chrono::milliseconds second{1000};
  // How long the output may still take to end after the kill at the limit.
  std::chrono::milliseconds drain{2000};
  std::size_t keep_bytes = 8u << 20;
};

// Runs `command` with a limit of `limit_seconds` in `folder` (trimmed; empty: the home folder) and
// answers the reply: "（超过 {} 秒，已强制结束）\n" when stopped, "退出码：{}\n", then "输出：\n{}\n" and
// "错误输出：\n{}\n" for non-blank streams or "（没有输出）", capped at 20,000 characters. The exit
// code is the shell's, 128 + N for a death by signal N, 1 when the limit's kill ended it. Failures:
// "无法执行命令：{}", "无法执行命令：工作文件夹不存在：{}".
Result<std::string> run_powershell(std::string_view command, std::uint64_t limit_seconds,
                                   std::optional<std::string> folder, const RunnerOptions& options = {});

// The variable that makes the shell's tools write UTF-8: LC_ALL=C.UTF-8 unless the effective
// character type (LC_ALL, else LC_CTYPE, else LANG) already names UTF-8.
std::optional<std::pair<std::string, std::string>> utf8_locale_fix(const char* lc_all, const char* lc_ctype,
                                                                   const char* lang);

// The time limit of the agent's `run_command` tool: below 6 becomes 5, above 600 becomes 600.
std::uint64_t agent_command_limit(std::uint64_t seconds);

}  // namespace quillark
