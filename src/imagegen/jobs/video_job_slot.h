// `VIDEO_JOB`: the video job the engine is running for this program, so that `cancel_video` can name
// it; a cancel that comes while a job is still being submitted is kept and reaches it once it has an
// id. It belongs to the job runner, not to the engine's slots: one slot per process
// (`video_job_slot`, fetched only by the commands adaptor, which hands it in), guarded by its own
// lock, which is held only to copy, set or empty the slot, never across a request or a wait.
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

// What the slot holds: the job the engine runs, and the submissions still waiting for their job id,
// with whether a cancel came for them meanwhile (it has no id to name yet, so it is kept for them).
struct VideoJobEntry {
  std::optional<VideoJob> job;
  int submitting = 0;         // submissions sent and not yet answered
  bool cancel_asked = false;  // a cancel came while a submission was under way
};

using VideoJobSlot = Guarded<VideoJobEntry>;

// The process-wide slot, created by the first call and kept until exit.
VideoJobSlot& video_job_slot();

// Marks a submission under way, before it is sent.
inline void begin_video_submit(VideoJobSlot& slot) {
  slot.with([](VideoJobEntry& held) { ++held.submitting; });
}

// Ends a submission: its job (none when the engine refused it) becomes the slot's job. True when a
// cancel came while it was under way: the caller cancels the job at once.
inline bool end_video_submit(VideoJobSlot& slot, const std::optional<VideoJob>& job) {
  return slot.with([&](VideoJobEntry& held) {
    --held.submitting;
    const bool asked = held.cancel_asked && job.has_value();
    if (job) held.job = job;
    if (asked || held.submitting == 0) held.cancel_asked = false;
    return asked;
  });
}

// Empties `slot` only while it still holds `job`: a job submitted later keeps its entry, so it can
// still be cancelled when an earlier job ends first.
inline void clear_video_job(VideoJobSlot& slot, const VideoJob& job) {
  slot.with([&](VideoJobEntry& held) {
    if (held.job && *held.job == job) held.job.reset();
  });
}

}  // namespace quillark
