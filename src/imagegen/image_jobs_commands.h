// The image and video job commands: `generate_image`, `generate_video` and `cancel_video`. Each runs
// inside its command's task on the engine held in the process-wide engine slots; a request that breaks
// its record's rules is answered with the command layer's argument error for "req".
#pragma once

#include "commands/dispatch.h"
#include "imagegen/jobs/video_job.h"

namespace quillark {

// `video`: the poll interval of video jobs (tests shorten it).
void attach_image_jobs_commands(CommandRegistry& registry, const VideoJobOptions& video = {});

}  // namespace quillark
