/*
 * Runs one video generation from request to saved file: it posts the job to the local engine over
 * HTTP, polls until the job ends, writes the returned video into the images folder and puts a
 * record in the works history. The job slot links the blocking run with a cancel made meanwhile:
 * the run brackets its submission with a begin and an end mark and empties the slot after the
 * wait, and the cancel reads the slot to learn which job to name. A cancel is only a request to
 * the engine, so the run still ends through its own polling.
 */
#include "imagegen/jobs/video_job.h"

#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "imagegen/engine/engine_process.h"
#include "imagegen/engine/exit_diagnosis.h"
#include "imagegen/jobs/image_job.h"
#include "imagegen/models/image_models.h"
#include "imagegen/works/works_folder.h"
#include "imagegen/works/works_history.h"
#include "util/atomic_file.h"
#include "util/text.h"

namespace quillark {

namespace {

// Submits the job, "webm" first and "webp" once the engine refuses that with 400; gives the job id.
Result<std::string> submit_video_job(const HttpClient& client, const std::string& base, const VideoRequest& request,
                                     const ImageModelDef& model, std::int64_t seed) {
  for (const std::string_view format : {std::string_view("webm"), std::string_view("webp")}) {
    // Resolved once per format, so a "webp" attempt asks the engine for its LoRA list again.
    auto lora = resolve_loras(client, base, request.loras);
    if (!lora) return Err(std::move(lora.error()));
    auto body = video_job_body(request, model, seed, format, *lora);
    if (!body) return Err(std::move(body.error()));
    HttpRequest post;
    post.method = HttpMethod::Post;
    post.url = base + "/sdcpp/v1/vid_gen";
    post.headers = {{"Content-Type", "application/json"}};
    post.body = write_json_compact(*body);
    auto reply = client.fetch(post);
    // Without a reply the submission ends here; "webp" is tried only after the engine has answered
    // the "webm" attempt.
    if (!reply) return Err(fmt::format("视频引擎没有响应：{}", reply.error().text));
    VideoSubmit submit = read_video_submit(reply->status, reply->body, format == "webm");
    if (submit.kind == VideoSubmit::Kind::accepted) return std::move(submit.text);
    if (submit.kind == VideoSubmit::Kind::failed) return Err(std::move(submit.text));
  }
  return Err("视频引擎没有返回任务编号");  // not reached: a "webp" attempt never asks for a retry
}

// Polls the job until it reaches a final state or the engine ends; gives the reply's "result".
Result<Json> await_video_job(ImageEngineSlots& slots, const HttpClient& client, const std::string& url,
                             const VideoJobOptions& options) {
  for (;;) {
    std::this_thread::sleep_for(options.poll_interval);
    // Failed polls are repeated without a count, so this check is what ends the loop once the
    // engine is gone.
    if (!image_engine_state(slots).running) return Err(diagnose_video_exit(slots));
    HttpRequest get;
    get.url = url;
    auto reply = client.fetch(get);
    if (!reply) continue;
    VideoPoll poll = read_video_poll(reply->body);
    switch (poll.kind) {
      case VideoPoll::Kind::completed:
        return std::move(poll.result);
      case VideoPoll::Kind::failed:
        return Err(std::move(poll.error));
      case VideoPoll::Kind::cancelled:
        return Err("已取消");
      case VideoPoll::Kind::waiting:
        // Leaves the switch only; the loop goes on with the next sleep and poll.
        break;
    }
  }
}

// Asks the engine to cancel `job`, ignoring the outcome: the job learns of it from its next poll.
void post_video_cancel(const HttpClient& client, const VideoJob& job) {
  HttpRequest post;
  post.method = HttpMethod::Post;
  // The port is the one stored with the job, so the request goes where the job was submitted even
  // if the engine has since been started on another port.
  post.url = fmt::format("http://127.0.0.1:{}/sdcpp/v1/jobs/{}/cancel", job.port, url_escape(job.id));
  (void)client.fetch(post);
}

}  // namespace

VideoJobSlot& video_job_slot() {
  static VideoJobSlot* const slot = new VideoJobSlot();  // never destroyed: pool threads may outlive exit
  return *slot;
}

Result<std::vector<ImageRecord>> run_video_job(ImageEngineSlots& slots, VideoJobSlot& job_slot,
                                               const VideoRequest& request, const VideoJobOptions& options) {
  // One snapshot serves the whole run: the port, the model and the quantisation label in the
  // record stay those of the submission, even if the engine's state changes during the wait.
  const auto engine = image_engine_state(slots);
  if (!engine.ready) return Err("视频模型还没加载好");
  const ImageModelDef* model = image_model_def(engine.model);
  if (model == nullptr || model->kind != "video") return Err("当前加载的不是视频模型");
  // Fixed before submitting, so both format attempts and the saved record carry the same seed.
  const std::int64_t seed = job_seed_now(request.seed);

  const HttpClient client(engine_job_client_options());
  const std::string base = fmt::format("http://127.0.0.1:{}", engine.port);
  const auto started = std::chrono::steady_clock::now();
  // Has to come before the request: a cancel is kept for a job without an id only while the count
  // of submissions is above zero.
  begin_video_submit(job_slot);
  auto id = submit_video_job(client, base, request, *model, seed);
  const auto submitted = id ? std::optional<VideoJob>(VideoJob{engine.port, *id}) : std::nullopt;
  // Runs for a failed submission too, before the error returns. Otherwise the count would stay
  // above zero and a later cancel would be kept for a submission that is already over.
  const bool cancel_asked = end_video_submit(job_slot, submitted);
  if (!id) return Err(std::move(id.error()));

  const VideoJob& job = *submitted;
  if (cancel_asked) post_video_cancel(client, job);  // a stop pressed while the job was submitted
  auto result = await_video_job(slots, client, base + "/sdcpp/v1/jobs/" + url_escape(*id), options);
  // Done before the result is looked at, so the slot is emptied after success, failure and
  // cancellation alike, and a cancel during saving no longer finds this job.
  clear_video_job(job_slot, job);
  if (!result) return Err(std::move(result.error()));

  auto output = read_video_output(*result);
  if (!output) return Err(std::move(output.error()));
  // The same time names the file and goes into the record, so the two agree.
  const std::int64_t time = epoch_millis_now();
  const std::filesystem::path folder = resolve_images_dir();
  auto written = create_new_file(folder / video_file_name(time, output->extension), output->bytes);
  if (!written) {
    return Err(fmt::format("保存视频失败：{}（{}）。{}", written.error(), lossy_utf8(folder.string()), kWorksSaveHint));
  }

  ImageRecord record;
  record.path = lossy_utf8(written->string());
  record.prompt = request.prompt;
  record.negative_prompt = request.negative_prompt;
  record.model = job_model_label(model->name, engine.quant);
  record.width = request.width;
  record.height = request.height;
  record.steps = request.steps;
  record.cfg_scale = model->cfg;
  record.seed = seed;
  record.time = time;
  record.secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  record.kind = "video";
  // The engine's figures win over the requested ones: with 33 frames asked for and 29 reported the
  // record says 29, and with none reported it says 33.
  record.frames = output->frame_count.value_or(request.frames);
  record.fps = output->fps.value_or(model->fps);
  prepend_image_records({record});
  return std::vector<ImageRecord>{std::move(record)};
}

void cancel_video(VideoJobSlot& slot) {
  const std::optional<VideoJob> job = slot.with([](VideoJobEntry& held) {
    // A cancel can do both things at once: with one job running and another being submitted, the
    // running one is cancelled below and the flag makes the second cancel itself once it has an
    // id. With nothing being submitted the flag stays clear, so an idle cancel does not hit the
    // next job.
    if (held.submitting > 0) held.cancel_asked = true;
    return held.job;
  });
  if (job) post_video_cancel(HttpClient(engine_job_client_options()), *job);
}

}  // namespace quillark
