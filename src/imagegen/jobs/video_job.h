// Video jobs (`generate_video`, `cancel_video`): one video from the running engine's asynchronous job
// interface, written into the works folder and put at the head of the works history.
//
// The rules (request reading, frame clamp, submission, poll and result reading) are pure functions.
// The job submits with the output format "webm" and once more with "webp" when the engine refuses the
// first with 400, keeps the engine's job id in `VIDEO_JOB` while it polls once per poll interval, and
// ends only at a final job state or at the engine's end. It sends no events of its own: progress reaches
// the page through the engine's output.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "imagegen/jobs/video_job_slot.h"
#include "imagegen/loras/lora_selection.h"
#include "util/json.h"
#include "util/result.h"

namespace quillark {

struct ImageEngineSlots;
struct ImageModelDef;
struct ImageRecord;

// The one argument "req" of `generate_video`.
struct VideoRequest {
  std::string prompt;
  std::string negative_prompt;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t steps = 0;
  std::uint32_t frames = 0;
  std::int64_t seed = -1;
  std::optional<std::string> init_image;
  std::optional<std::string> end_image;
  std::vector<std::string> ref_images;
  std::vector<LoraSel> loras;
};

// Reads "req"; the error is the reader's description of the fault (the command layer wraps it).
Result<VideoRequest> read_video_request(const Json& value);

// "video_frames": 0 becomes 1, values above 481 become 481.
std::uint32_t clamp_video_frames(std::uint32_t frames);

// What the engine said to a submission.
struct VideoSubmit {
  enum class Kind {
    accepted,    // `text` is the job id
    retry_webp,  // 400 to the "webm" attempt: submit again with "webp"
    failed,      // `text` is the job's error text
  };
  Kind kind = Kind::failed;
  std::string text;
};
VideoSubmit read_video_submit(long status, std::string_view body, bool webm_attempt);

// One poll reply, from its body alone (the HTTP status is not looked at).
struct VideoPoll {
  enum class Kind { waiting, completed, failed, cancelled };
  Kind kind = Kind::waiting;
  Json result;        // completed: the reply's "result" (null when missing)
  std::string error;  // failed: the job's error text
};
VideoPoll read_video_poll(std::string_view body);

// The video of a completed job's "result".
struct VideoOutput {
  std::string bytes;
  std::string extension;                     // "webp" when "output_format" is "webp", else "webm"
  std::optional<std::uint32_t> frame_count;  // "frame_count" when a non-negative integer
  std::optional<std::uint32_t> fps;          // "fps" likewise
};
// Fails with "引擎没有返回视频数据" (no "b64_json" text) or "视频数据损坏：{}" (not Base64 once trimmed).
Result<VideoOutput> read_video_output(const Json& result);

// The request body of one submission with the output format `format` and the "lora" array (when the
// job names LoRAs). Fails with "{name} 需要先上传一张图片当第一帧" (an `edit_only` model without an
// opening picture) or "{name} 需要至少上传一张参考图片" (a model taking references, none given).
Result<Json> video_job_body(const VideoRequest& request, const ImageModelDef& model, std::int64_t seed,
                            std::string_view format, const std::optional<Json>& lora);

struct VideoJobOptions {
  std::chrono::milliseconds poll_interval{1000};  // the wait before each poll of the job's state
};

// The job on the engine held in `slots`: submits, keeps its port and id in `job_slot` while it
// polls (emptied afterwards only while it still holds this job), stores the video as
// "Quillark_{ms}.{webm|webp}" created new in the works folder (a suffix on a taken name) and puts its
// record at the head of the history. An engine that ends meanwhile fails the job with
// `diagnose_video_exit`. Blocks until the job ends; the engine is never started or stopped here.
Result<std::vector<ImageRecord>> run_video_job(ImageEngineSlots& slots, VideoJobSlot& job_slot,
                                               const VideoRequest& request, const VideoJobOptions& options = {});

// Asks the engine to cancel the job `VIDEO_JOB` names, if any, and ignores the outcome; a job still
// being submitted is cancelled as soon as the engine answers with its id. The slot is left as it is:
// the job itself learns of the cancel from its next poll.
void cancel_video(VideoJobSlot& slot);

}  // namespace quillark
