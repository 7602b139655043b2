/*
 * Runs one image job from start to finish on the calling thread. The request becomes a plan,
 * resolved LoRAs are added to its body, and the reply is collected in memory before it is checked
 * and parsed. The pictures are then saved in order, and the history is touched only once all of
 * them are on disk. A failure at any step returns its own error text and ends the job there.
 */
#include "imagegen/jobs/image_job.h"

#include <fmt/format.h>

#include "imagegen/engine/engine_process.h"
#include "imagegen/models/image_models.h"
#include "imagegen/works/works_folder.h"
#include "imagegen/works/works_history.h"
#include "util/atomic_file.h"
#include "util/text.h"

namespace quillark {

namespace {

std::string engine_base(std::uint16_t port) { return fmt::format("http://127.0.0.1:{}", port); }

}  // namespace

Result<std::vector<ImageRecord>> run_image_job(const ImageEngineStatus& engine, const GenRequest& request) {
  if (!engine.ready) return Err("画图模型还没加载好");
  // Settled once, so the seed sent to the engine and the seeds in the records agree.
  const std::int64_t seed = job_seed_now(request.seed);
  const ImageModelDef* model = image_model_def(engine.model);
  auto plan = plan_image_job(request, model, seed);
  if (!plan) return Err(std::move(plan.error()));

  const HttpClient client(engine_job_client_options());
  const std::string base = engine_base(engine.port);
  auto lora = resolve_loras(client, base, request.loras);
  if (!lora) return Err(std::move(lora.error()));
  // Two layers are unwrapped: the result was an error above, while an empty optional here means
  // there is nothing to add and "lora" stays out of the body.
  if (*lora) plan->body["lora"] = std::move(**lora);

  HttpRequest post;
  post.method = HttpMethod::Post;
  post.url = base + "/sdapi/v1/" + plan->endpoint;
  post.headers = {{"Content-Type", "application/json"}};
  post.body = write_json_compact(plan->body);
  const auto started = std::chrono::steady_clock::now();
  // Streamed, so a reply that breaks after its status line is told apart from no reply at all.
  std::optional<long> status;
  // The parsed reply holds views into this text, so it must stay unchanged and in scope until the
  // last picture is saved.
  std::string body;
  const HttpBodySink sink{[&](const HttpResponse& head) {
                            status = head.status;
                            return true;
                          },
                          [&](std::string_view piece) {
                            body.append(piece);
                            return true;
                          }};
  auto reply = client.stream(post, sink);
  // The order of these checks matters. No status means the engine never answered; a bad status is
  // reported even if the body broke off; only then does a broken stream count as an unreadable
  // result.
  if (!status) return Err(fmt::format("画图引擎没有响应：{}", reply ? std::string() : reply.error().text));
  if (*status < 200 || *status > 299) {
    return Err(fmt::format("出图失败（HTTP {}）：{}", *status, reply ? body_excerpt(body, 300) : std::string()));
  }
  if (!reply) return Err(fmt::format("出图结果解析失败：{}", reply.error().text));
  auto parsed = read_image_reply(body);
  if (!parsed) return Err(fmt::format("出图结果解析失败：{}", parsed.error()));
  const std::vector<std::string_view>& images = parsed->images();
  if (images.empty()) return Err("引擎没有返回图片，请查看画图日志");

  // Taken before decoding and saving, so `secs` covers the request and the parsing of its reply
  // but not the disk work. All records of the job share this value and `time`.
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  const std::int64_t time = epoch_millis_now();
  const std::filesystem::path folder = resolve_images_dir();
  const std::string label = job_model_label(model != nullptr ? std::string_view(model->name) : "image", engine.quant);

  std::vector<ImageRecord> records;
  records.reserve(images.size());
  // `n` starts at 1 because it goes into the file name, where it tells apart pictures that share
  // the same milliseconds.
  for (std::size_t n = 1; n <= images.size(); ++n) {
    auto written = save_reply_picture(folder / picture_file_name(time, n), images[n - 1]);
    // Returning here skips the history for the whole job, though files saved in earlier rounds
    // stay in the folder.
    if (!written && written.error().damaged) return Err(fmt::format("图片数据损坏：{}", written.error().text));
    if (!written) {
      return Err(
          fmt::format("保存图片失败：{}（{}）。{}", written.error().text, lossy_utf8(folder.string()), kWorksSaveHint));
    }
    ImageRecord record;
    record.path = lossy_utf8(written->string());
    record.prompt = request.prompt;
    record.negative_prompt = request.negative_prompt;
    record.model = label;
    record.width = request.width;
    record.height = request.height;
    record.steps = request.steps;
    record.cfg_scale = request.cfg_scale;
    // The seeds count upwards from the job's own: with seed 42, three pictures are recorded as 42,
    // 43 and 44.
    record.seed = seed + static_cast<std::int64_t>(n - 1);
    record.time = time;
    record.secs = secs;
    record.kind = "image";
    records.push_back(std::move(record));
  }
  prepend_image_records(records);
  return records;
}

}  // namespace quillark
