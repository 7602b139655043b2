/*
 * Runs one bash command under a single deadline and turns its exit code and both output streams
 * into one reply. `run_powershell` settles the folder and the locale, spawns the shell, then waits
 * for its exit and after that for the end of its output. If either is missing at the deadline, it
 * kills the child and drains what remains. The child is reaped before the streams are taken and
 * decoded.
 */
#include "tools/command_runner.h"

#include <sys/stat.h>

#include <cstdlib>

#include <fmt/format.h>

#include "platform/paths.h"
#include "platform/process.h"
#include "util/text.h"
#include "util/text_decode.h"
#include "util/text_limits.h"

namespace quillark {
namespace {

using Clock = std::chrono::steady_clock;

bool names_utf8(std::string_view locale) {
  const std::string lower = ascii_lower(locale);
  return lower.find("utf-8") != std::string::npos || lower.find("utf8") != std::string::npos;
}

bool is_folder(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The exit code shown to the model: the shell's own, or 128 + the signal that ended it.
std::int64_t shown_exit_code(const ExitStatus& status) {
  // The shell convention: signal 9 shows as 137, signal 15 as 143.
  if (status.signal != 0) return 128 + status.signal;
  if (status.code == 0xC0000135u) return 127;  // the process layer's name for a missing library
  // The signed cast shows codes from 2^31 up as negative: 0xFFFFFFFF becomes -1.
  return static_cast<std::int32_t>(status.code);
}

}  // namespace

std::optional<std::pair<std::string, std::string>> utf8_locale_fix(const char* lc_all, const char* lc_ctype,
                                                                   const char* lang) {
  const char* effective = nullptr;
  for (const char* value : {lc_all, lc_ctype, lang}) {
    // An empty variable counts as unset, so an empty LC_ALL lets LANG=en_US.UTF-8 decide and no
    // fix is needed, while LC_ALL=C wins over that LANG and brings the fix.
    if (value != nullptr && *value != '\0') {
      effective = value;
      break;
    }
  }
  if (effective != nullptr && names_utf8(effective)) return std::nullopt;
  return std::make_pair(std::string("LC_ALL"), std::string("C.UTF-8"));
}

std::uint64_t agent_command_limit(std::uint64_t seconds) {
  if (seconds < 6) return 5;
  return std::min<std::uint64_t>(seconds, 600);
}

Result<std::string> run_powershell(std::string_view command, std::uint64_t limit_seconds,
                                   std::optional<std::string> folder, const RunnerOptions& options) {
  SpawnOptions spawn_options;
  spawn_options.argv = {options.shell, "--noprofile", "--norc", "-c", std::string(command)};
  spawn_options.new_session = true;
  spawn_options.capture_limit = options.keep_bytes;
  const std::string wanted = folder ? std::string(trim(*folder)) : std::string();
  if (!wanted.empty()) {
    // Checked before the spawn so that a wrong folder gets its own message.
    if (!is_folder(wanted)) return Err(fmt::format("无法执行命令：工作文件夹不存在：{}", lossy_utf8(wanted)));
    spawn_options.working_dir = wanted;
  } else {
    const std::filesystem::path home = home_dir();
    // Without a usable home, `working_dir` keeps its default.
    if (!home.empty() && is_folder(home.string())) spawn_options.working_dir = home.string();
  }
  if (auto fix = utf8_locale_fix(std::getenv("LC_ALL"), std::getenv("LC_CTYPE"), std::getenv("LANG"))) {
    spawn_options.env.push_back(std::move(*fix));
  }

  // The cap of 2^30 seconds keeps the later sum with the clock in range: about 1.07e18 ns, where
  // 64 signed bits hold 9.2e18.
  const auto limit = options.second * static_cast<std::int64_t>(std::min<std::uint64_t>(limit_seconds, 1u << 30));
  const Clock::time_point start = Clock::now();
  auto child = spawn(spawn_options);
  if (!child) return Err(fmt::format("无法执行命令：{}", child.error()));
  const Clock::time_point deadline = start + limit;
  auto left = [&] {
    // Rounded up so that a remainder below one millisecond still waits, and held at zero once the
    // deadline has passed.
    return std::chrono::ceil<std::chrono::milliseconds>(std::max(deadline - Clock::now(), Clock::duration(0)));
  };

  // Both waits draw on the same deadline: with a limit of 10 seconds and a shell that ends after
  // 4, the output has 6 left. A wait that fails is treated like one that ran out.
  auto ended = child->wait_exit(left());
  const bool shell_ended = ended && *ended;
  const bool output_ended = shell_ended && child->wait_output(left());
  const bool timed_out = !output_ended;
  if (timed_out) {
    // The shell and everything it started, also a background job that still holds the output.
    (void)child->kill();
    (void)child->wait_output(options.drain);
  }
  std::optional<std::int64_t> code;
  // A shell that ended in time keeps its own code even when a background job held the output open
  // until the kill.
  if (auto status = child->wait()) code = shell_ended ? shown_exit_code(*status) : 1;
  const std::string out = decode_text_bytes(child->take_stdout());
  const std::string err = decode_text_bytes(child->take_stderr());

  std::string reply;
  if (timed_out) reply += fmt::format("（超过 {} 秒，已强制结束）\n", limit_seconds);
  reply += code ? fmt::format("退出码：{}\n", *code) : std::string("退出码：未知\n");
  const bool has_out = !is_blank(out);
  const bool has_err = !is_blank(err);
  if (has_out) reply += fmt::format("输出：\n{}\n", trim_end(out));
  if (has_err) reply += fmt::format("错误输出：\n{}\n", trim_end(err));
  if (!has_out && !has_err) reply += "（没有输出）";
  return truncate_chars(std::move(reply), 20'000);
}

}  // namespace quillark
