/*
 * Each job handler checks "req" before it runs the job, so a malformed request never reaches the
 * engine. An image job works from a snapshot of the engine's state; a video job gets the engine
 * slots themselves and the job slot through which `cancel_video` reaches it.
 */
#include "imagegen/image_jobs_commands.h"

#include "imagegen/engine/engine_process.h"
#include "imagegen/engine/engine_slots.h"
#include "imagegen/jobs/image_job.h"
#include "imagegen/works/works_history.h"

namespace quillark {

void attach_image_jobs_commands(CommandRegistry& registry, const VideoJobOptions& video) {
  registry.attach("generate_image", [](CommandContext& call) -> Result<Json> {
    auto request = read_gen_request(call.args.get<Json>("req"));
    if (!request) return Err(call.invalid_args("req", request.error()));
    auto records = run_image_job(image_engine_state(image_engine_slots()), *request);
    if (!records) return Err(std::move(records.error()));
    return image_records_to_json(*records);
  });
  // `video` is captured by copy: the handler outlives this call, and the default argument is a
  // temporary.
  registry.attach("generate_video", [video](CommandContext& call) -> Result<Json> {
    auto request = read_video_request(call.args.get<Json>("req"));
    if (!request) return Err(call.invalid_args("req", request.error()));
    auto records = run_video_job(image_engine_slots(), video_job_slot(), *request, video);
    if (!records) return Err(std::move(records.error()));
    return image_records_to_json(*records);
  });
  registry.attach("cancel_video", [](CommandContext&) -> Result<Json> {
    // The answer is null in either case, so it does not tell whether a job was running.
    cancel_video(video_job_slot());
    return Json(nullptr);
  });
}

}  // namespace quillark
