// `VIDEO_JOB`: the video job the engine is running for this program, so that `cancel_video` can name
// it. It belongs to the job runner, not to the engine's slots: one slot per process (`video_job_slot`,
// fetched only by the commands adaptor, which hands it in), guarded by its own lock, which is held only
// to copy, set or empty the slot, never across a request or a wait.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "util/guarded.h"

namespace quillark {

struct VideoJob {
  std::uint16_t port = 0;  // the engine's port when the job was submitted
  std::string id;          // the engine's job id

  bool operator==(const VideoJob&) const = default;
};

using VideoJobSlot = Guarded<std::optional<VideoJob>>;

// The process-wide slot, created by the first call and kept until exit.
VideoJobSlot& video_job_slot();

// Empties `slot` only while it still holds `job`: a job submitted later keeps its entry, so it can
// still be cancelled when an earlier job ends first.
inline void clear_video_job(VideoJobSlot& slot, const VideoJob& job) {
  slot.with([&](std::optional<VideoJob>& held) {
    if (held && *held == job) held.reset();
  });
}

}  // namespace quillark
