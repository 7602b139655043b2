/*
 * Translates between a video request and the engine's job interface without doing any input or
 * output itself. `video_job_body` builds a submission, `read_video_submit` and `read_video_poll`
 * sort the engine's answers into kinds the caller can act on, and `read_video_output` turns a
 * completed result into bytes and a file extension. Unreadable replies do not raise errors of
 * their own; they are treated as empty objects and fall into each reader's default case.
 */
#include "imagegen/jobs/video_job.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "imagegen/models/image_models.h"
#include "util/json_reader.h"
#include "util/text.h"

namespace quillark {

namespace {

const RecordReader<VideoRequest>& video_request_reader() {
  static const RecordReader<VideoRequest> reader("VideoRequest",
                                                 {
                                                     required_field("prompt", &VideoRequest::prompt),
                                                     field("negative_prompt", &VideoRequest::negative_prompt),
                                                     required_field("width", &VideoRequest::width),
                                                     required_field("height", &VideoRequest::height),
                                                     required_field("steps", &VideoRequest::steps),
                                                     required_field("frames", &VideoRequest::frames),
                                                     field("seed", &VideoRequest::seed),
                                                     field("init_image", &VideoRequest::init_image),
                                                     field("end_image", &VideoRequest::end_image),
                                                     field("ref_images", &VideoRequest::ref_images),
                                                     field("loras", &VideoRequest::loras, list_of(lora_sel_reader())),
                                                 });
  return reader;
}

// The member `key` of `object` when it is text.
std::optional<std::string> text_of(const Json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  const auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

// Gives nothing for a negative number, a fraction or one too large for 32 bits, so 4294967296 is
// dropped and not wrapped to 0. The unsigned case is tested first because such a number also
// counts as an integer.
std::optional<std::uint32_t> count_of(const Json& object, const char* key) {
  const auto found = object.find(key);
  if (found == object.end()) return std::nullopt;
  if (found->is_number_unsigned()) {
    const auto value = found->get<std::uint64_t>();
    if (value <= std::numeric_limits<std::uint32_t>::max()) return static_cast<std::uint32_t>(value);
  } else if (found->is_number_integer()) {
    const auto value = found->get<std::int64_t>();
    if (value >= 0 && value <= std::numeric_limits<std::uint32_t>::max()) return static_cast<std::uint32_t>(value);
  }
  return std::nullopt;
}

// With an empty object in place of a broken body, the lookups simply find nothing: a submission
// fails for want of an id, and a poll counts as still waiting.
Json parse_or_empty(std::string_view body) {
  auto parsed = parse_json(body);
  return parsed ? std::move(*parsed) : Json::object();
}

}  // namespace

Result<VideoRequest> read_video_request(const Json& value) { return read_json_value(value, video_request_reader()); }

std::uint32_t clamp_video_frames(std::uint32_t frames) { return std::clamp<std::uint32_t>(frames, 1, 481); }

VideoSubmit read_video_submit(long status, std::string_view body, bool webm_attempt) {
  // Decided before the body is read. A 400 to the "webp" attempt passes this line and becomes an
  // ordinary failure, so there is no third attempt.
  if (status == 400 && webm_attempt) return {VideoSubmit::Kind::retry_webp, {}};
  const Json reply = parse_or_empty(body);
  if (status == 200 || status == 202) {
    auto id = text_of(reply, "id").value_or("");
    // An empty id is treated like a missing one, as no poll or cancel could name the job with it.
    if (id.empty()) return {VideoSubmit::Kind::failed, "视频引擎没有返回任务编号"};
    return {VideoSubmit::Kind::accepted, std::move(id)};
  }
  // "error" wins over "message", but only when it is text; an "error" object is passed over here.
  const std::string why = text_of(reply, "error").value_or(text_of(reply, "message").value_or(""));
  return {VideoSubmit::Kind::failed, fmt::format("提交视频任务失败（HTTP {}）：{}", status, why)};
}

// An unknown or missing status keeps the kind `waiting`, so the caller goes on polling. A known
// status also proves that the reply is an object, which the lookups below rely on.
VideoPoll read_video_poll(std::string_view body) {
  const Json reply = parse_or_empty(body);
  const auto status = text_of(reply, "status");
  VideoPoll poll;
  if (status == "completed") {
    poll.kind = VideoPoll::Kind::completed;
    const auto result = reply.find("result");
    // Without a "result" the field stays null, and `read_video_output` then reports the missing
    // video data.
    if (result != reply.end()) poll.result = *result;
  } else if (status == "failed") {
    poll.kind = VideoPoll::Kind::failed;
    const auto error = reply.find("error");
    const auto message = error == reply.end() ? std::nullopt : text_of(*error, "message");
    poll.error = fmt::format("视频生成失败：{}", message.value_or("未知原因"));
  } else if (status == "cancelled") {
    poll.kind = VideoPoll::Kind::cancelled;
  }
  return poll;
}

// The text found under "b64_json" shows that `result` is an object before the two counts are
// looked up in it.
Result<VideoOutput> read_video_output(const Json& result) {
  const auto data = text_of(result, "b64_json");
  if (!data) return Err("引擎没有返回视频数据");
  auto bytes = decode_base64(trim(*data));
  if (!bytes) return Err(fmt::format("视频数据损坏：{}", bytes.error()));
  VideoOutput out;
  out.bytes = std::move(*bytes);
  // The extension follows what the engine says it produced, not what was asked for.
  out.extension = text_of(result, "output_format") == "webp" ? "webp" : "webm";
  out.frame_count = count_of(result, "frame_count");
  out.fps = count_of(result, "fps");
  return out;
}

// Called anew for each output format, so `lora` is copied and stays usable for a second
// submission. Sampler, guidance, frame rate and flow shift come from the model; the request
// decides size, steps and frames.
Result<Json> video_job_body(const VideoRequest& request, const ImageModelDef& model, std::int64_t seed,
                            std::string_view format, const std::optional<Json>& lora) {
  Json body = Json::object();
  body["prompt"] = request.prompt;
  body["negative_prompt"] = request.negative_prompt;
  body["width"] = request.width;
  body["height"] = request.height;
  body["seed"] = seed;
  body["video_frames"] = clamp_video_frames(request.frames);
  body["fps"] = model.fps;
  body["output_format"] = std::string(format);
  Json sample = Json::object();
  sample["sample_method"] = model.sampler;
  sample["sample_steps"] = request.steps;
  // The double braces make an object with the one member "txt_cfg", not a list.
  sample["guidance"] = Json{{"txt_cfg", static_cast<double>(model.cfg)}};
  if (model.flow_shift > 0) sample["flow_shift"] = static_cast<double>(model.flow_shift);
  body["sample_params"] = std::move(sample);
  if (lora) body["lora"] = *lora;

  // An empty text counts as no picture, so an `edit_only` model fails on it just as on a missing
  // one.
  if (request.init_image && !request.init_image->empty()) {
    body["init_image"] = *request.init_image;
  } else if (model.edit_only) {
    return Err(fmt::format("{} 需要先上传一张图片当第一帧", model.name));
  }
  // An end picture for a model without `end_frame` is left out without an error.
  if (request.end_image && !request.end_image->empty() && model.end_frame) body["end_image"] = *request.end_image;
  if (model.refs > 0) {
    Json refs = Json::array();
    for (const std::string& picture : request.ref_images) {
      // Empty texts are skipped before they count. With `refs` at 2, the list "", "a", "b", "c"
      // gives "a" and "b".
      if (refs.size() >= model.refs) break;
      if (!picture.empty()) refs.push_back(picture);
    }
    // Reached also when the request listed pictures but all of them were empty texts.
    if (refs.empty()) return Err(fmt::format("{} 需要至少上传一张参考图片", model.name));
    body["ref_images"] = std::move(refs);
  }
  return body;
}

}  // namespace quillark
