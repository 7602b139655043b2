// Why the image engine died under a video job, in plain words: the likely cause (from substrings the
// engine and its GPU back-ends log before they stop, and from the exit code), the exit code and the
// engine's last log lines.
//
// Exit codes are those the process layer reports: the original platform's codes, so a SIGSEGV is
// 0xC0000005 and a SIGABRT 134 (platform/process.h). Pure, except `diagnose_video_exit`, which copies
// the log lines and then reads the exit code, one slot lock at a time. Never fails.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "imagegen/engine/engine_slots.h"

namespace quillark {

// The text for a log (oldest line first) and the recorded exit code, if any.
std::string video_exit_text(const std::vector<std::string>& lines, std::optional<std::uint32_t> exit_code,
                            int signal = 0);

// The same for the engine of the slots: its log lines and its last observed exit code.
std::string diagnose_video_exit(ImageEngineSlots& slots);

}  // namespace quillark
