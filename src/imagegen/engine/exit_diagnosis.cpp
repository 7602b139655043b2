/*
 * Turns a dead engine's log and exit code into one message for the user. The log is joined and
 * lower-cased for a substring search, while a separate pass from its end picks the lines to quote.
 * The cause is the first test that matches, and log wording and exit codes take turns in that
 * chain, so the order of the tests decides the answer.
 */
#include "imagegen/engine/exit_diagnosis.h"

#include <array>
#include <string_view>

#include <fmt/format.h>

#include "imagegen/engine/engine_process.h"
#include "platform/process.h"
#include "util/unicode_case.h"

namespace quillark {

namespace {

// Patterns in these tables must be lower case: they are searched for in a lower-cased log.
constexpr std::array<std::string_view, 6> kOutOfMemory = {
    "out of memory", "cudamalloc", "failed to allocate", "alloc_buffer", "erroroutofdevicememory", "bad_alloc"};
constexpr std::array<std::string_view, 7> kIncompatibleFile = {
    "failed to build model runners",  "output head shape",
    "invalid tensor shape",           "unexpected tensor",
    "tensor shape mismatch",          "unknown model architecture",
    "get sd version from file failed"};
constexpr std::array<std::string_view, 3> kGpuFault = {"illegal memory access", "misaligned address",
                                                       "unspecified launch failure"};

constexpr std::string_view kOutOfMemoryText =
    "显存或内存不够。可以换小一号的量化版本、缩短时长，关掉其他占显存的程序后再试。";
constexpr std::string_view kIncompatibleText =
    "模型文件和画图引擎不兼容（文件内部结构对不上）。网上有些 GGUF 是专门给 ComfyUI 转换的，画图引擎读不了。"
    "请在「模型」页这个模型的卡片上直接下载清单里的版本；如果已经是清单里的版本，到「画图」页点「检查更新」更新画图引擎。";
constexpr std::string_view kGpuFaultText =
    "显卡计算出错（非法内存访问）。常见原因是显卡超频或显存频率不稳定，请恢复默认频率后再试；也可能是引擎版本问题。";
constexpr std::string_view kAccessViolationText =
    "引擎崩溃（内存访问错误）。多半是内存（不是显存）不够、虚拟内存太小，或者引擎和这个模型不兼容。"
    "可以把 Windows 虚拟内存调大、换小一号量化，或在「设置」里更新画图引擎。";
constexpr std::string_view kAbortText = "引擎检测到错误后主动退出了，具体原因见下面的日志。";
constexpr std::string_view kOtherText = "多半是显存或内存不够，也可能是引擎版本问题（可以在「设置」里更新画图引擎）。";

constexpr std::uint32_t kCppException = 0xE06D7363;
constexpr std::uint32_t kAccessViolation = 0xC0000005;
constexpr std::uint32_t kStackBufferOverrun = 0xC0000409;
constexpr std::size_t kTailLines = 8;

template <std::size_t N>
bool holds_any(std::string_view text, const std::array<std::string_view, N>& patterns) {
  for (std::string_view p : patterns) {
    if (text.find(p) != std::string_view::npos) return true;
  }
  return false;
}

// A log holding "failed to allocate" with exit code 0xC0000005 gives the memory text, because that
// wording is tested before the crash code. `kCppException` in turn comes before the file and GPU
// wording. An absent code equals none of the constants, so without matching wording the result is
// `kOtherText`.
std::string_view cause_text(std::string_view search, std::optional<std::uint32_t> code) {
  if (holds_any(search, kOutOfMemory)) return kOutOfMemoryText;
  if (code == kCppException) return kOutOfMemoryText;
  if (holds_any(search, kIncompatibleFile)) return kIncompatibleText;
  if (holds_any(search, kGpuFault)) return kGpuFaultText;
  if (code == kAccessViolation) return kAccessViolationText;
  // 134 is 128 plus signal 6 (SIGABRT); 3 is what abort() exits with in the Windows C runtime.
  if (code == kStackBufferOverrun || code == 3u || code == 134u) return kAbortText;
  return kOtherText;
}

}  // namespace

std::string video_exit_text(const std::vector<std::string>& lines, std::optional<std::uint32_t> exit_code, int signal) {
  std::string joined;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // The line break keeps a pattern from matching across two lines.
    if (i > 0) joined += '\n';
    joined += lines[i];
  }
  const std::string search = unicode_lower(joined);
  // Without a recorded code the bracketed part is left out; a code of 134 is passed on as "0x86".
  const std::string exit_part =
      exit_code ? fmt::format("（{}）", exit_cause_text(signal, fmt::format("0x{:X}", *exit_code))) : std::string();
  // Bars are skipped without being counted: ten text lines followed by fifty bars still give the
  // last eight text lines. The views point into `lines`, which must stay unchanged until the text
  // is built.
  std::vector<std::string_view> tail;
  for (auto it = lines.rbegin(); it != lines.rend() && tail.size() < kTailLines; ++it) {
    if (!is_bar_line(*it)) tail.push_back(*it);
  }
  std::string tail_text;
  // `tail` runs newest first, so it is read backwards to restore log order.
  for (auto it = tail.rbegin(); it != tail.rend(); ++it) {
    if (it != tail.rbegin()) tail_text += '\n';
    tail_text += *it;
  }
  return fmt::format("视频引擎中途退出了{}：{}\n\n最后的日志：\n{}", exit_part, cause_text(search, exit_code),
                     tail_text);
}

std::string diagnose_video_exit(ImageEngineSlots& slots) {
  const std::vector<std::string> lines = image_engine_log_lines(slots);
  // Empty until `image_engine_state` has observed an engine's end, so that call has to come first
  // for the code to appear.
  const std::optional<ExitStatus> status = slots.image_engine_exit_code.get();
  return video_exit_text(lines, status ? std::optional(status->code) : std::nullopt, status ? status->signal : 0);
}

}  // namespace quillark
