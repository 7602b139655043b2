/*
 * Turns a request into an engine call and the engine's answer into files, in separate steps that
 * hand values to each other. Before the call the seed is settled, then `plan_image_job` picks the
 * endpoint and fills the body with the batch size, picture list and strength worked out by the
 * helpers. After it, `read_image_reply` yields views of the picture texts and `save_reply_picture`
 * writes one of them to disk. Because views are passed and not copies, the reply body and the
 * `ImageReply` must both live until the last picture is saved.
 */
#include "imagegen/jobs/image_job.h"

#include <time.h>

#include <algorithm>

#include <fmt/format.h>

#include "imagegen/models/image_models.h"
#include "util/atomic_file.h"
#include "util/fd.h"
#include "util/text.h"

namespace quillark {

namespace {

// Nanoseconds since 1970 at full width: a 64-bit count would wrap in 2262 (or in 2554 unsigned).
__extension__ typedef unsigned __int128 WideNanos;

// The order of this list is the order of the array form of "req", so a new field belongs at the
// end; one put in the middle would shift the meaning of the values after it. The reader is built
// once, on the first call.
const RecordReader<GenRequest>& gen_request_reader() {
  static const RecordReader<GenRequest> reader("GenRequest",
                                               {
                                                   required_field("prompt", &GenRequest::prompt),
                                                   field("negative_prompt", &GenRequest::negative_prompt),
                                                   required_field("width", &GenRequest::width),
                                                   required_field("height", &GenRequest::height),
                                                   required_field("steps", &GenRequest::steps),
                                                   required_field("cfg_scale", &GenRequest::cfg_scale, read_f32),
                                                   field("seed", &GenRequest::seed),
                                                   field("count", &GenRequest::count),
                                                   field("ref_image", &GenRequest::ref_image),
                                                   field("ref_images", &GenRequest::ref_images),
                                                   field("strength", &GenRequest::strength, optional_of(read_f32)),
                                                   field("loras", &GenRequest::loras, list_of(lora_sel_reader())),
                                               });
  return reader;
}

// Target of the reply reader below; it exists only until the views are moved into the
// `ImageReply`.
struct ImagesReply {
  std::vector<std::string_view> images;
};

}  // namespace

Result<GenRequest> read_gen_request(const Json& value) { return read_json_value(value, gen_request_reader()); }

std::int64_t job_seed(std::int64_t requested, std::int64_t epoch_seconds, std::uint32_t nanoseconds) {
  if (requested >= 0) return requested;
  if (epoch_seconds < 0) return 1;
  // The cast comes before the multiplication so that the product is already 128 bits wide. For 3
  // seconds and 0 nanoseconds, 3000000000 modulo 2147483647 gives the seed 852516353. The
  // remainder always fits the signed result.
  const WideNanos nanos = static_cast<WideNanos>(epoch_seconds) * 1'000'000'000u + nanoseconds;
  return static_cast<std::int64_t>(nanos % 2147483647u);
}

std::int64_t job_seed_now(std::int64_t requested) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return job_seed(requested, now.tv_sec, static_cast<std::uint32_t>(now.tv_nsec));
}

std::uint32_t job_batch_size(std::uint32_t count) { return count == 0 ? 1 : std::min<std::uint32_t>(count, 4); }

// Empty texts take no place in the limit of four. With "ref_image" set and five filled
// "ref_images", the result is "ref_image" and the first three of the others.
std::vector<std::string> job_pictures(const GenRequest& request) {
  std::vector<std::string> out;
  if (request.ref_image && !request.ref_image->empty()) out.push_back(*request.ref_image);
  for (const std::string& picture : request.ref_images) {
    if (out.size() >= 4) break;
    if (!picture.empty()) out.push_back(picture);
  }
  return out;
}

float job_denoising_strength(std::optional<float> strength) { return std::clamp(strength.value_or(0.6f), 0.05f, 1.0f); }

Result<ImageReply> read_image_reply(std::string_view body) {
  // The pictures' texts stay where they are in the body: neither copied into the tree nor out of it.
  auto document = JsonDocument::parse(body, JsonDocument::LongStrings::left_in_text);
  if (!document) return Err(std::move(document.error()));
  ImageReply reply;
  // The document moves to its final place on the heap before any view is taken. Short texts are
  // views into it, and moving the `ImageReply` later moves only the pointer, so they stay valid.
  reply.document_ = std::make_unique<JsonDocument>(std::move(*document));
  const JsonDocument& parsed = *reply.document_;
  auto text = [&parsed](const Json& value) -> ReadResult<std::string_view> {
    if (!value.is_string()) return invalid_type(value, "a string");
    return parsed.string_text(value);
  };
  const RecordReader<ImagesReply> reader("Resp", {required_field("images", &ImagesReply::images, list_of(text))});
  auto read = reader(parsed.root());
  // The document is asked for the error text because it can add the position to the reader's
  // fault.
  if (!read) return Err(parsed.error_text(read.error()));
  reply.images_ = std::move(read->images);
  return reply;
}

std::string_view reply_picture_payload(std::string_view picture) {
  // A comma is no Base64 character, so cutting at the first one cannot damage a bare payload.
  // "data:image/png;base64,iVBO" gives "iVBO", and a text without a comma is kept whole.
  const auto comma = picture.find(',');
  if (comma != std::string_view::npos) picture.remove_prefix(comma + 1);
  return trim(picture);
}

Result<std::string> decode_reply_picture(std::string_view picture) {
  return decode_base64(reply_picture_payload(picture));
}

tl::expected<std::filesystem::path, SavePictureError> save_reply_picture(const std::filesystem::path& wanted,
                                                                         std::string_view picture) {
  const std::string_view payload = reply_picture_payload(picture);
  // Checking first costs a second pass over the text, but a damaged picture then leaves no
  // half-written file behind and can be told apart from a disk error.
  if (auto checked = check_base64(payload); !checked) {
    return tl::unexpected(SavePictureError{true, std::move(checked.error())});
  }
  auto written = create_new_file(wanted, [payload](int fd) {
    int error = 0;
    // Checked above: the decoding itself cannot fail any more.
    (void)decode_base64_pieces(payload, [&](std::string_view bytes) {
      // A failed write makes the callback return false, and its error code is what the writer
      // hands back to `create_new_file`; 0 means success.
      error = write_all(fd, bytes);
      return error == 0;
    });
    return error;
  });
  if (!written) return tl::unexpected(SavePictureError{false, std::move(written.error())});
  return std::move(*written);
}

// Counts characters by their first bytes and cuts just before the one that would exceed `limit`,
// so no character is split. With limit 2, "aéb" is cut at "b" and keeps three bytes. A shorter
// text is returned whole, and limit 0 gives an empty one.
std::string body_excerpt(std::string_view body, std::size_t limit) {
  std::string text = lossy_utf8(body);
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if ((byte & 0xC0) == 0x80) continue;  // continuation byte of the current character
    if (chars == limit) {
      text.resize(i);
      break;
    }
    ++chars;
  }
  return text;
}

// The prefix is removed in a loop, so "local:local:q4" becomes "q4". Taking `substr` from position
// 0 is valid even when the text is shorter than the prefix or empty.
std::string job_model_label(std::string_view model_name, std::string_view quant) {
  constexpr std::string_view kLocal = "local:";
  while (quant.substr(0, kLocal.size()) == kLocal) quant.remove_prefix(kLocal.size());
  return fmt::format("{} {}", model_name, quant);
}

std::string picture_file_name(std::int64_t millis, std::size_t position) {
  return fmt::format("Quillark_{}_{}.png", millis, position);
}

std::string video_file_name(std::int64_t millis, std::string_view extension) {
  return fmt::format("Quillark_{}.{}", millis, extension);
}

std::int64_t epoch_millis_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return millis < 0 ? 0 : millis;
}

// The body is filled with what both endpoints share first; the pictures then decide the endpoint.
// `seed` must already be settled by `job_seed`, as it is sent unchanged.
Result<ImageJobPlan> plan_image_job(const GenRequest& request, const ImageModelDef* model, std::int64_t seed) {
  ImageJobPlan plan;
  Json& body = plan.body;
  body = Json::object();
  body["prompt"] = request.prompt;
  body["negative_prompt"] = request.negative_prompt;
  body["width"] = request.width;
  body["height"] = request.height;
  body["steps"] = request.steps;
  body["cfg_scale"] = json_f32(request.cfg_scale);
  body["seed"] = seed;
  body["batch_size"] = job_batch_size(request.count);

  std::vector<std::string> pictures = job_pictures(request);
  if (pictures.empty()) {
    if (model != nullptr && model->edit_only) {
      return Err(fmt::format("{} 只能改图，请先选一张要修改的图片", model->name));
    }
    // The strength is not sent here, nor in the next branch; it matters only for "img2img".
    plan.endpoint = "txt2img";
  } else if (model != nullptr && model->edit) {
    plan.endpoint = "txt2img";
    body["extra_images"] = std::move(pictures);
  } else {
    plan.endpoint = "img2img";
    // Only the first picture is sent: of three given to a model without `edit`, or to one without
    // a definition, the other two are dropped.
    body["init_images"] = Json::array({std::move(pictures.front())});
    body["denoising_strength"] = json_f32(job_denoising_strength(request.strength));
  }
  return plan;
}

HttpClientOptions engine_job_client_options() {
  HttpClientOptions options;
  // Zero means no limit for both time-outs. A caller therefore waits until the engine answers or
  // the connection ends.
  options.connect_timeout = std::chrono::milliseconds(0);
  options.total_timeout = std::chrono::milliseconds(0);
  options.user_agent.clear();
  options.use_proxy = false;
  return options;
}

}  // namespace quillark
