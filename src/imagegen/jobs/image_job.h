// Image jobs (`generate_image`): one to four pictures from the running engine, written as PNG files into
// the works folder and put at the head of the works history.
//
// The rules (request reading, seed, picture list, request body, reply reading, decoding, the record's
// model label) are pure functions. `run_image_job` is the thin shell around them: it reads the engine
// state once, resolves the LoRAs, posts the job through an HTTP client without any time-out and without
// a user agent (the engine may take minutes), then decodes and writes the pictures one after another
// and hands all records at once to the history. It blocks its thread for the whole job and holds no
// lock while it waits. Several jobs may run at once, each with its own client.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "imagegen/loras/lora_selection.h"
#include "util/http.h"
#include "util/json.h"
#include "util/json_reader.h"
#include "util/result.h"

namespace quillark {

// Said after a work could not be saved: where the works folder is changed.
inline constexpr const char* kWorksSaveHint = "可以在「设置 → 模型存放」里换一个作品保存位置";

struct ImageModelDef;
struct ImageRecord;
struct ImageEngineStatus;

// The one argument "req" of `generate_image`: an object, or an array of the twelve values in this
// order (missing trailing values keep their defaults).
struct GenRequest {
  std::string prompt;
  std::string negative_prompt;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t steps = 0;
  float cfg_scale = 0;
  std::int64_t seed = -1;
  std::uint32_t count = 1;
  std::optional<std::string> ref_image;
  std::vector<std::string> ref_images;
  std::optional<float> strength;
  std::vector<LoraSel> loras;
};

// Reads "req"; the error is the reader's description of the fault (the command layer wraps it).
Result<GenRequest> read_gen_request(const Json& value);

// The seed a job uses: `requested` when it is 0 or more; otherwise the wall-clock time `since_epoch`
// (seconds and nanoseconds since 1970, kept at full width in 128 bits) modulo 2147483647, and 1 for a
// time before 1970.
std::int64_t job_seed(std::int64_t requested, std::int64_t epoch_seconds, std::uint32_t nanoseconds);
// `job_seed` with the system clock.
std::int64_t job_seed_now(std::int64_t requested);

// How many pictures the engine is asked for: 1 for 0, else at most 4.
std::uint32_t job_batch_size(std::uint32_t count);

// The pictures handed to the engine: "ref_image" when not empty, then the non-empty "ref_images" in
// order, at most four.
std::vector<std::string> job_pictures(const GenRequest& request);

// "denoising_strength" of an image-to-image job: `strength` or 0.6, clamped to 0.05 .. 1.0.
float job_denoising_strength(std::optional<float> strength);

// The engine's reply read: the "images" texts of the object {"images": [...]} (or of the array
// holding that list). A picture's text is many MiB: long ones are views into the body itself, the
// others into the parsed reply. Movable; the texts stay valid while both the reply and the body do.
class ImageReply {
 public:
  const std::vector<std::string_view>& images() const { return images_; }

 private:
  friend Result<ImageReply> read_image_reply(std::string_view body);
  std::unique_ptr<JsonDocument> document_;
  std::vector<std::string_view> images_;
};

// Reads the reply `body` (which must outlive the result); the error is the reader's text with its
// line and column.
Result<ImageReply> read_image_reply(std::string_view body);

// The Base64 of one reply picture: the text after its first comma (a data URL) or the whole text,
// trimmed of white space.
std::string_view reply_picture_payload(std::string_view picture);

// The bytes of one reply picture: its payload as strict standard Base64. The error is the decoder's
// text.
Result<std::string> decode_reply_picture(std::string_view picture);

// One reply picture written as a NEW file at `wanted` (`create_new_file`: a suffix on a taken name):
// the whole payload is checked as `decode_reply_picture` reads it before the file is made, then
// decoded into it piece by piece, so the picture's bytes are never held whole. Gives the path
// written; an error is either the decoder's text (`damaged`: no file was made) or the file system's.
struct SavePictureError {
  bool damaged = false;
  std::string text;
};
tl::expected<std::filesystem::path, SavePictureError> save_reply_picture(const std::filesystem::path& wanted,
                                                                         std::string_view picture);

// The first `limit` characters (Unicode scalar values) of a reply body read as text, ill-formed parts
// replaced.
std::string body_excerpt(std::string_view body, std::size_t limit);

// The record's `model`: "{name} {quant}" with every leading "local:" of the quantisation removed.
std::string job_model_label(std::string_view model_name, std::string_view quant);

// The works' file names: "Quillark_{ms}_{n}.png" for pictures, "Quillark_{ms}.{ext}" for a video.
std::string picture_file_name(std::int64_t millis, std::size_t position);
std::string video_file_name(std::int64_t millis, std::string_view extension);

// Milliseconds since 1970 on the wall clock, 0 before 1970.
std::int64_t epoch_millis_now();

// The engine endpoint ("txt2img" or "img2img") and the request body of a job, without "lora". Text
// alone goes to "txt2img" (an `edit_only` model fails with "{name} 只能改图，请先选一张要修改的图片");
// pictures go to "txt2img" as "extra_images" for an `edit` model, else to "img2img" with the first as
// "init_images" and "denoising_strength". `model` is null when the running model has no definition.
struct ImageJobPlan {
  std::string endpoint;
  Json body;
};
Result<ImageJobPlan> plan_image_job(const GenRequest& request, const ImageModelDef* model, std::int64_t seed);

// The client of every request a job makes to the engine: no user agent, no proxy, no time-out.
HttpClientOptions engine_job_client_options();

// The job against the engine `engine` (its state read once by the caller): pictures written as
// "Quillark_{ms}_{n}.png" into the works folder, each created new (never replacing a file, a suffix on
// a taken name), and their records put at the head of the history at once after the last one.
Result<std::vector<ImageRecord>> run_image_job(const ImageEngineStatus& engine, const GenRequest& request);

}  // namespace quillark
