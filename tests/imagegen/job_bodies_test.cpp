// The request bodies of image and video jobs for the built-in models.
#include <gtest/gtest.h>

#include "imagegen/jobs/image_job.h"
#include "imagegen/jobs/video_job.h"
#include "imagegen/models/image_models.h"

namespace quillark {
namespace {

// Turns an unknown id into an exception, which fails the one test with a clear message instead of
// reading through null. The reference points into the built-in table and so outlives the test.
const ImageModelDef& model(std::string_view id) {
  const ImageModelDef* def = image_model_def(id);
  if (def == nullptr) throw std::runtime_error("no model " + std::string(id));
  return *def;
}

// The prompt holds quotes, shell syntax and a line break to show that it travels as plain JSON
// text with nothing altered but the escapes. The count of 9 is above the limit and comes out as a
// batch of 4. A cfg of 7.5 has an exact binary form and prints without stray digits.
GenRequest picture_request() {
  GenRequest request;
  request.prompt = "a \"quoted\" $(rm -rf ~)\nline";
  request.width = 64;
  request.height = 48;
  request.steps = 2;
  request.cfg_scale = 7.5f;
  request.count = 9;
  return request;
}

TEST(ImageJobBodies, TextAloneGoesToTxt2img) {
  auto plan = plan_image_job(picture_request(), &model("z-image-turbo"), 42);
  ASSERT_TRUE(plan) << plan.error();
  EXPECT_EQ(plan->endpoint, "txt2img");
  // Comparing the whole text also fixes the key order and proves that no picture keys slip in. The
  // backslashes in the raw string are the JSON escapes themselves.
  EXPECT_EQ(write_json_compact(plan->body),
            R"({"prompt":"a \"quoted\" $(rm -rf ~)\nline","negative_prompt":"","width":64,"height":48,"steps":2,)"
            R"("cfg_scale":7.5,"seed":42,"batch_size":4})");
  // An edit model without pictures is a plain text job.
  auto edit = plan_image_job(picture_request(), &model("flux2-klein-4b"), 1);
  EXPECT_EQ(edit->endpoint, "txt2img");
  EXPECT_FALSE(edit->body.contains("extra_images"));
}

TEST(ImageJobBodies, PicturesChooseTheEndpoint) {
  GenRequest request = picture_request();
  request.ref_images = {"p1", "p2"};
  request.strength = 0.01f;

  auto img2img = plan_image_job(request, &model("z-image-turbo"), 1);
  EXPECT_EQ(img2img->endpoint, "img2img");
  // This endpoint takes one starting picture, so "p2" is dropped.
  EXPECT_EQ(img2img->body["init_images"], Json::array({"p1"}));
  // The strength of 0.01 is raised to the minimum of 0.05. It must print in the short form of a
  // float: the same value widened to a double would show extra digits.
  EXPECT_EQ(write_json_compact(img2img->body["denoising_strength"]), "0.05");

  auto unknown = plan_image_job(request, nullptr, 1);
  // With no known model, pictures are handled as for a model that cannot edit.
  EXPECT_EQ(unknown->endpoint, "img2img");

  auto edit = plan_image_job(request, &model("flux2-klein-4b"), 1);
  // An edit model gets all its pictures as references next to the prompt, so the job stays on the
  // text endpoint. The strength set above has no meaning there and is left out.
  EXPECT_EQ(edit->endpoint, "txt2img");
  EXPECT_EQ(edit->body["extra_images"], Json::array({"p1", "p2"}));
  EXPECT_FALSE(edit->body.contains("denoising_strength"));
  EXPECT_FALSE(edit->body.contains("init_images"));

  // A model that can only edit refuses a request without pictures before any body is made.
  EXPECT_EQ(plan_image_job(picture_request(), &model("qwen-image-edit"), 1).error(),
            "Qwen-Image-Edit 改图 只能改图，请先选一张要修改的图片");
}

// 1000 frames is above the limit, so the body built from this request shows the cap of 481.
VideoRequest video_request() {
  VideoRequest request;
  request.prompt = "waves";
  request.width = 832;
  request.height = 480;
  request.steps = 4;
  request.frames = 1000;
  return request;
}

TEST(VideoJobBodies, KeysFromRequestAndModel) {
  // The helper sets no frame rate, sampler, guidance or flow shift, so those values in the body do
  // not come from it. The sampler is spliced in from the table. Seed 0 is written as it is, and
  // without LoRAs there is no "lora" key.
  auto body = video_job_body(video_request(), model("wan2.2-ti2v-5b"), 0, "webm", std::nullopt);
  ASSERT_TRUE(body) << body.error();
  EXPECT_EQ(write_json_compact(*body),
            R"({"prompt":"waves","negative_prompt":"","width":832,"height":480,"seed":0,"video_frames":481,)"
            R"("fps":24,"output_format":"webm","sample_params":{"sample_method":")" +
                model("wan2.2-ti2v-5b").sampler +
                R"(","sample_steps":4,"guidance":{"txt_cfg":5.0},"flow_shift":5.0}})");
  // No flow shift for a model without one; LoRAs and the second format as given.
  auto ltx = video_job_body(video_request(), model("ltx-2.3"), 3, "webp", Json::array({Json{{"path", "x"}}}));
  EXPECT_FALSE((*ltx)["sample_params"].contains("flow_shift"));
  EXPECT_EQ((*ltx)["output_format"], "webp");
  EXPECT_EQ((*ltx)["lora"][0]["path"], "x");
}

TEST(VideoJobBodies, Pictures) {
  VideoRequest request = video_request();
  request.init_image = "first";
  request.end_image = "last";
  // The opening picture goes whenever it is given; the closing one only to a model that takes it.
  auto plain = video_job_body(request, model("wan2.1-t2v-1.3b"), 1, "webm", std::nullopt);
  EXPECT_EQ((*plain)["init_image"], "first");
  EXPECT_FALSE(plain->contains("end_image"));
  EXPECT_FALSE(plain->contains("ref_images"));
  auto end_frame = video_job_body(request, model("minimax-h3"), 1, "webm", std::nullopt);
  EXPECT_EQ((*end_frame)["end_image"], "last");

  // A blank string counts as no picture, so a model that must start from one refuses the job.
  request.init_image = "";
  EXPECT_EQ(video_job_body(request, model("wan2.2-i2v-a14b"), 1, "webm", std::nullopt).error(),
            "Wan2.2 图生视频 A14B 需要先上传一张图片当第一帧");

  request.ref_images = {"r1", "", "r2", "r3", "r4", "r5"};
  auto refs = video_job_body(request, model("minimax-h3-ref"), 1, "webm", std::nullopt);
  // Blanks are removed before the limit of four is applied. The other way round, the blank would
  // use up a place and "r4" would be lost. "r5" is over the limit and is dropped silently.
  EXPECT_EQ((*refs)["ref_images"], Json::array({"r1", "r2", "r3", "r4"}));
  // A list holding only blanks is the same as an empty one.
  request.ref_images = {""};
  EXPECT_EQ(video_job_body(request, model("minimax-h3-ref"), 1, "webm", std::nullopt).error(),
            "MiniMax-H3 多图参考视频 需要至少上传一张参考图片");
}

}  // namespace
}  // namespace quillark
