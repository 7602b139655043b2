// The rules of image and video jobs as tables: request reading, seeds, pictures, engine replies.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include "imagegen/jobs/image_job.h"
#include "imagegen/jobs/video_job.h"
#include "imagegen/jobs/video_job_slot.h"
#include "support/temp_dir.h"
#include "util/file_read.h"
#include "util/text.h"

namespace quillark {
namespace {

// The 128-bit integer is a compiler extension, and __extension__ keeps pedantic builds from
// warning about it. The seed test needs it for nanosecond counts that do not fit 64 bits.
__extension__ typedef unsigned __int128 Wide;

// Fields left out take their defaults, here seed -1 and count 1, and unknown keys are ignored. The
// optional fields stay empty instead of getting a value, so later steps can tell "not given" from
// a number.
TEST(ImageJobRules, ReadsRequestWithDefaultsAndRefusals) {
  auto read = read_gen_request(Json::parse(R"({"prompt":"p","width":64,"height":32,"steps":1,"cfg_scale":7,)"
                                           R"("loras":[{"name":"a"}],"unknown":true})"));
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->seed, -1);
  EXPECT_EQ(read->count, 1u);
  EXPECT_EQ(read->negative_prompt, "");
  EXPECT_FALSE(read->ref_image);
  EXPECT_FALSE(read->strength);
  ASSERT_EQ(read->loras.size(), 1u);

  // The same request may come as an array, read by position: the seventh value is the seed and the
  // eleventh the strength. Null is accepted for the single picture in ninth place, and the array
  // may end before the last field.
  auto by_position = read_gen_request(Json::parse(R"(["p","n",1,2,3,4.5,9,2,null,["x"],0.3])"));
  ASSERT_TRUE(by_position) << by_position.error();
  EXPECT_EQ(by_position->seed, 9);
  EXPECT_FLOAT_EQ(*by_position->strength, 0.3f);

  // Leaving a field out and sending null are different: "seed" and "ref_images" have defaults when
  // absent but refuse null. The largest float is about 3.4e38, so 1e39 and -4e38 are both out of
  // range.
  const std::pair<std::string, std::string> refused[] = {
      {R"({"width":1,"height":1,"steps":1,"cfg_scale":1})", "missing field `prompt`"},
      {R"({"prompt":"p","width":1.5,"height":1,"steps":1,"cfg_scale":1})",
       "invalid type: floating point `1.5`, expected u32"},
      {R"({"prompt":"p","width":-1,"height":1,"steps":1,"cfg_scale":1})", "invalid value: integer `-1`, expected u32"},
      {R"({"prompt":"p","width":1,"height":1,"steps":1,"cfg_scale":1,"seed":null})",
       "invalid type: null, expected i64"},
      {R"({"prompt":"p","width":1,"height":1,"steps":1,"cfg_scale":1,"ref_images":null})",
       "invalid type: null, expected a sequence"},
      {R"("text")", "invalid type: string \"text\", expected struct GenRequest"},
      // Numbers a float cannot hold are refused here: taken as infinity they would go into the
      // history as null, and the whole history would no longer load.
      {R"({"prompt":"p","width":1,"height":1,"steps":1,"cfg_scale":1e39})",
       "invalid value: floating point `1" + std::string(39, '0') + ".0`, expected f32"},
      {R"({"prompt":"p","width":1,"height":1,"steps":1,"cfg_scale":1,"strength":-4e38})",
       "invalid value: floating point `-4" + std::string(38, '0') + ".0`, expected f32"},
  };
  for (const auto& [json, error] : refused) EXPECT_EQ(read_gen_request(Json::parse(json)).error(), error) << json;
}

TEST(ImageJobRules, Seeds) {
  // Any seed from 0 up is used unchanged, so 0 does not mean "random". Only a negative one is
  // replaced by a seed made from the time.
  EXPECT_EQ(job_seed(0, 1'700'000'000, 5), 0);
  EXPECT_EQ(job_seed(7, 1'700'000'000, 5), 7);
  // A clock set before 1970 gives a negative time, for which the seed is simply 1.
  EXPECT_EQ(job_seed(-1, -5, 0), 1);
  // 1.7e18 ns fits 64 bits; 2e19 ns does not: the remainder must come from the full 128-bit count.
  EXPECT_EQ(job_seed(-1, 1'700'000'000, 123), static_cast<std::int64_t>((1'700'000'000'000'000'123ULL) % 2147483647));
  // The cast comes first so that the multiplication itself runs in 128 bits. The count is
  // 20000000000000000009, while 64 bits end at 18446744073709551615; a wrapped value would leave a
  // different remainder.
  const Wide wide = static_cast<Wide>(20'000'000'000ULL) * 1'000'000'000u + 9;
  EXPECT_EQ(job_seed(-1, 20'000'000'000, 9), static_cast<std::int64_t>(wide % 2147483647u));
  // The real clock gives no fixed result, so only the range is checked: a remainder of 2147483647
  // is at most 2147483646.
  const auto drawn = job_seed_now(-1);
  EXPECT_GE(drawn, 0);
  EXPECT_LE(drawn, 2147483646);
}

TEST(ImageJobRules, BatchPicturesAndStrength) {
  // The batch is held between 1 and 4, so a count of 0 still makes one picture.
  EXPECT_EQ(job_batch_size(0), 1u);
  EXPECT_EQ(job_batch_size(3), 3u);
  EXPECT_EQ(job_batch_size(9), 4u);

  GenRequest request;
  request.ref_image = "";
  request.ref_images = {"", "a", "b", "c", "d", "e"};
  // The single picture comes first, then the list; blanks are skipped and the result is cut at
  // four. With "first" set, "d" is the one that no longer fits.
  EXPECT_EQ(job_pictures(request), (std::vector<std::string>{"a", "b", "c", "d"}));
  request.ref_image = "first";
  EXPECT_EQ(job_pictures(request), (std::vector<std::string>{"first", "a", "b", "c"}));

  // No strength means 0.6, and a given one is held between 0.05 and 1.
  EXPECT_FLOAT_EQ(job_denoising_strength(std::nullopt), 0.6f);
  EXPECT_FLOAT_EQ(job_denoising_strength(0.01f), 0.05f);
  EXPECT_FLOAT_EQ(job_denoising_strength(3.0f), 1.0f);
  EXPECT_FLOAT_EQ(job_denoising_strength(0.4f), 0.4f);
}

TEST(ImageJobRules, ReplyReading) {
  using Texts = std::vector<std::string_view>;
  EXPECT_EQ(read_image_reply(R"({"images":["a","b"],"info":{}})")->images(), (Texts{"a", "b"}));
  // A reply may also be an array by position, whose first element is the list of pictures.
  EXPECT_EQ(read_image_reply(R"([["a"]])")->images(), (Texts{"a"}));
  EXPECT_TRUE(read_image_reply(R"({"images":[]})")->images().empty());
  // A picture of MiBs reads whole, left in the body; the texts stay valid when the reply is moved,
  // and a fault after it keeps its place.
  const std::string big = "data:image/png;base64," + std::string(3 << 20, 'Q');
  const std::string body = R"({"images":[")" + big + R"(", "b\u00e9"]})";
  auto reply = read_image_reply(body);
  ASSERT_TRUE(reply) << reply.error();
  const ImageReply moved = std::move(*reply);
  EXPECT_EQ(moved.images(), (Texts{big, "b\xC3\xA9"}));
  // The opening {"images":[" is 12 characters long, so the first text starts at offset 12 of the
  // body and was not copied. The body must therefore outlive the reply.
  EXPECT_EQ(moved.images()[0].data(), body.data() + 12);
  const std::string wrong = R"({"images":[")" + big + R"(", 5]})";
  // Columns count from 1. The text ends in "5]}", so the 5 stands at the size minus 2.
  EXPECT_EQ(read_image_reply(wrong).error(),
            "invalid type: integer `5`, expected a string at line 1 column " + std::to_string(wrong.size() - 2));
  // A missing field is known only when the object closes, so the place is the closing brace,
  // character 11. A duplicate is reported at the end of the second key, character 21.
  EXPECT_EQ(read_image_reply(R"({"other":1})").error(), "missing field `images` at line 1 column 11");
  EXPECT_EQ(read_image_reply(R"({"images":[],"images":[]})").error(), "duplicate field `images` at line 1 column 21");
  EXPECT_EQ(read_image_reply(R"({"images":[]} x)").error(), "trailing characters at line 1 column 15");
  EXPECT_EQ(read_image_reply(R"({"images":[1]})").error(),
            "invalid type: integer `1`, expected a string at line 1 column 12");
}

TEST(ImageJobRules, PictureDecoding) {
  const std::string png = "\x89PNG\r\n";
  const std::string b64 = encode_base64(png);
  EXPECT_EQ(*decode_reply_picture(b64), png);
  EXPECT_EQ(*decode_reply_picture("data:image/png;base64," + b64), png);
  // White space around the encoded data is dropped, after the data prefix as well as at the end.
  EXPECT_EQ(*decode_reply_picture("data:image/png;base64,\n " + b64 + " \r\n"), png);
  // 44 is the code of a comma: a text with several commas is refused instead of being cut at the
  // last one.
  EXPECT_EQ(decode_reply_picture("a,b,c").error(), "Invalid symbol 44, offset 1.");
  EXPECT_FALSE(decode_reply_picture("not base64!"));
}

TEST(ImageJobRules, PicturesAreWrittenPieceByPieceAfterTheWholeCheck) {
  testing::TempDir dir;
  // More than one piece of the decoder, with a length that needs padding.
  std::string picture(200'001, '\0');
  // The fixed seed gives the same bytes on every run. They cover the whole byte range, zeros
  // included, so a writer that stopped at a zero byte would fail here.
  std::mt19937 random(7);
  for (char& c : picture) c = static_cast<char>(random());
  const std::string url = "data:image/png;base64,\n" + encode_base64(picture) + " ";

  auto first = save_reply_picture(dir / "Quillark_1_1.png", url);
  ASSERT_TRUE(first) << first.error().text;
  EXPECT_EQ(*first, dir / "Quillark_1_1.png");
  EXPECT_EQ(read_whole_file(*first), picture);
  auto second = save_reply_picture(dir / "Quillark_1_1.png", encode_base64("x"));
  ASSERT_TRUE(second);
  // The number goes before the extension, so the file keeps its type. The path returned is the one
  // really used, and callers must take it instead of the one they asked for.
  EXPECT_EQ(*second, dir / "Quillark_1_1-2.png");  // never replaced

  // A fault near the end is found before any file is made, with the decoder's own text.
  std::string damaged = encode_base64(picture);
  // The asterisk is not a base64 character. Placed ten characters from the end, it lies behind
  // data that would already be on disk if writing began before the whole text was checked.
  damaged[damaged.size() - 10] = '*';
  auto refused = save_reply_picture(dir / "bad.png", damaged);
  ASSERT_FALSE(refused);
  // This flag separates bad picture data from a failed write, the case tested next, where it is
  // false and the text is the system's own.
  EXPECT_TRUE(refused.error().damaged);
  EXPECT_EQ(refused.error().text, decode_reply_picture(damaged).error());
  EXPECT_FALSE(std::filesystem::exists(dir / "bad.png"));

  // Saving does not create missing folders.
  auto unwritable = save_reply_picture(dir / "no-such-folder" / "a.png", url);
  ASSERT_FALSE(unwritable);
  EXPECT_FALSE(unwritable.error().damaged);
  EXPECT_EQ(unwritable.error().text, "No such file or directory (os error 2)");
}

TEST(ImageJobRules, ExcerptCountsCharactersNotBytes) {
  std::string body;
  for (int i = 0; i < 1000; ++i) body += "画";
  const std::string cut = body_excerpt(body, 300);
  // Each of these characters takes three bytes in UTF-8, so 300 of them are 900 bytes and no
  // character is cut in half.
  EXPECT_EQ(cut.size(), 900u);
  EXPECT_EQ(body_excerpt("short", 300), "short");
  // The literal is split because "\xffcd" would be read as one hex number. The byte 0xFF is never
  // valid in UTF-8; it is replaced by U+FFFD, three bytes long, and counts as one character, so
  // the limit of 3 ends right after it.
  EXPECT_EQ(body_excerpt("ab\xff"
                         "cd",
                         3),
            "ab\xEF\xBF\xBD");
}

TEST(ImageJobRules, ModelLabelsAndFileNames) {
  EXPECT_EQ(job_model_label("Z-Image Turbo", "Q4_K"), "Z-Image Turbo Q4_K");
  EXPECT_EQ(job_model_label("Z-Image Turbo", "local:my.gguf"), "Z-Image Turbo my.gguf");
  // The prefix is removed as often as it repeats at the start, but text like it further in stays,
  // as the next line shows.
  EXPECT_EQ(job_model_label("M", "local:local:x.gguf"), "M x.gguf");
  EXPECT_EQ(job_model_label("M", "Q8_0 local:"), "M Q8_0 local:");
  EXPECT_EQ(picture_file_name(1700000000123, 2), "Quillark_1700000000123_2.png");
  EXPECT_EQ(video_file_name(5, "webp"), "Quillark_5.webp");
}

TEST(VideoJobRules, ReadsRequest) {
  auto read = read_video_request(Json::parse(R"({"prompt":"p","width":64,"height":64,"steps":2,"frames":9,)"
                                             R"("init_image":null,"ref_images":["a"]})"));
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->seed, -1);
  EXPECT_FALSE(read->init_image);
  // The number of frames has no default, unlike the seed, so leaving it out is an error.
  EXPECT_EQ(read_video_request(Json::parse(R"({"prompt":"p","width":1,"height":1,"steps":1})")).error(),
            "missing field `frames`");
  EXPECT_EQ(read_video_request(Json::parse("3")).error(), "invalid type: integer `3`, expected struct VideoRequest");
}

TEST(VideoJobRules, FrameClamp) {
  // The range is 1 to 481 with both ends allowed; values outside move to the nearer end.
  EXPECT_EQ(clamp_video_frames(0), 1u);
  EXPECT_EQ(clamp_video_frames(33), 33u);
  EXPECT_EQ(clamp_video_frames(481), 481u);
  EXPECT_EQ(clamp_video_frames(1000), 481u);
}

TEST(VideoJobRules, Submissions) {
  using Kind = VideoSubmit::Kind;
  // One engine answer and its reading; webm tells whether the refused or accepted attempt asked
  // for WebM.
  struct Case {
    long status;
    const char* body;
    bool webm;
    Kind kind;
    const char* text;
  };
  // A 400 to a WebM request asks for a second try with WebP, while the same status to a WebP
  // request is final, so there is at most one retry. An accepted status still fails without a
  // usable id, whether blank, a number or absent. For the error text an outer "message" goes
  // before the one nested in "error", and a body that is not JSON leaves the reason blank.
  const Case cases[] = {
      {202, R"({"id":"job-1"})", true, Kind::accepted, "job-1"},
      {200, R"({"id":"j"})", false, Kind::accepted, "j"},
      {202, R"({"id":""})", true, Kind::failed, "视频引擎没有返回任务编号"},
      {202, R"({"id":7})", true, Kind::failed, "视频引擎没有返回任务编号"},
      {202, "{}", true, Kind::failed, "视频引擎没有返回任务编号"},
      {400, R"({"error":"no webm"})", true, Kind::retry_webp, ""},
      {400, R"({"error":"bad"})", false, Kind::failed, "提交视频任务失败（HTTP 400）：bad"},
      {500, R"({"error":"boom"})", true, Kind::failed, "提交视频任务失败（HTTP 500）：boom"},
      {500, R"({"error":{"message":"inner"},"message":"outer"})", true, Kind::failed,
       "提交视频任务失败（HTTP 500）：outer"},
      {503, "<html>", true, Kind::failed, "提交视频任务失败（HTTP 503）："},
  };
  for (const Case& c : cases) {
    const VideoSubmit got = read_video_submit(c.status, c.body, c.webm);
    EXPECT_EQ(got.kind, c.kind) << c.status << " " << c.body;
    EXPECT_EQ(got.text, c.text) << c.status << " " << c.body;
  }
}

TEST(VideoJobRules, Polls) {
  using Kind = VideoPoll::Kind;
  // Anything not understood, even a body that is not JSON, counts as still waiting, so one garbled
  // answer does not end a running job. Only the three final states stop the polling.
  const std::pair<const char*, Kind> cases[] = {
      {R"({"status":"queued"})", Kind::waiting},
      {R"({"status":"running"})", Kind::waiting},
      {R"({"status":3})", Kind::waiting},
      {"{}", Kind::waiting},
      {"oops", Kind::waiting},
      {R"({"status":"completed","result":{"b64_json":""}})", Kind::completed},
      {R"({"status":"cancelled"})", Kind::cancelled},
      {R"({"status":"failed"})", Kind::failed},
  };
  for (const auto& [body, kind] : cases) EXPECT_EQ(read_video_poll(body).kind, kind) << body;
  EXPECT_EQ(read_video_poll(R"({"status":"failed","error":{"message":"oom"}})").error, "视频生成失败：oom");
  // The reason is read only from a "message" inside "error". A plain string there gives the text
  // for an unknown reason, unlike in a refused submission, where it is used.
  EXPECT_EQ(read_video_poll(R"({"status":"failed","error":"plain"})").error, "视频生成失败：未知原因");
  // A finished job without a result is still read as completed with a null result;
  // read_video_output then refuses the null, as tested below.
  EXPECT_TRUE(read_video_poll(R"({"status":"completed"})").result.is_null());
}

TEST(VideoJobRules, Outputs) {
  const std::string webm = "\x1a\x45\xdf\xa3 video";
  const std::string b64 = encode_base64(webm);
  auto plain = read_video_output(Json{{"b64_json", "\n " + b64 + "\n"}});
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_EQ(plain->bytes, webm);
  EXPECT_EQ(plain->extension, "webm");
  EXPECT_FALSE(plain->frame_count);

  auto webp = read_video_output(Json{{"b64_json", b64}, {"output_format", "webp"}, {"frame_count", 9}, {"fps", 16}});
  EXPECT_EQ(webp->extension, "webp");
  EXPECT_EQ(webp->frame_count, 9u);
  EXPECT_EQ(webp->fps, 16u);
  // The extras are forgiving: an unknown format is saved as "webm", and a negative count or a
  // fractional rate is treated as not given instead of failing a finished video.
  auto other = read_video_output(Json{{"b64_json", b64}, {"output_format", "gif"}, {"frame_count", -1}, {"fps", 2.5}});
  EXPECT_EQ(other->extension, "webm");
  EXPECT_FALSE(other->frame_count);
  EXPECT_FALSE(other->fps);

  EXPECT_EQ(read_video_output(Json()).error(), "引擎没有返回视频数据");
  EXPECT_EQ(read_video_output(Json{{"b64_json", 5}}).error(), "引擎没有返回视频数据");
  // Unlike pictures, video data may not carry a data prefix. 58 is the code of the colon, found at
  // offset 4 right after "data".
  EXPECT_EQ(read_video_output(Json{{"b64_json", "data:video/webm;base64," + b64}}).error(),
            "视频数据损坏：Invalid symbol 58, offset 4.");
}

TEST(VideoJobRules, SlotIsClearedOnlyByItsOwnJob) {
  VideoJobSlot slot;
  begin_video_submit(slot);
  EXPECT_FALSE(end_video_submit(slot, VideoJob{8790, "second"}));
  // A late clean-up from an earlier job must not remove the one now running. Both the number and
  // the id have to match: the right id with 8791 also leaves the slot alone.
  clear_video_job(slot, VideoJob{8790, "first"});
  EXPECT_EQ(slot.get().job, (VideoJob{8790, "second"}));
  clear_video_job(slot, VideoJob{8791, "second"});
  EXPECT_TRUE(slot.get().job);
  clear_video_job(slot, VideoJob{8790, "second"});
  EXPECT_FALSE(slot.get().job);
}

// A cancel with no job and nothing submitted is forgotten; one that comes while a submission waits for
// its id reaches that job, once, and not a job submitted after.
TEST(VideoJobRules, ACancelDuringSubmissionReachesThatJobOnly) {
  // The order of calls is begin, then perhaps a cancel, then end. The result of end_video_submit
  // tells the caller whether it must now cancel the job it has just been given.
  VideoJobSlot slot;
  cancel_video(slot);
  begin_video_submit(slot);
  EXPECT_FALSE(end_video_submit(slot, VideoJob{8790, "job-1"}));
  clear_video_job(slot, VideoJob{8790, "job-1"});  // ended: a cancel now names no job, so none is sent

  // The cancel arrives between begin and end, before any id exists, so it is remembered and handed
  // over by end. It is then used up: "job-3" ends with false.
  begin_video_submit(slot);
  cancel_video(slot);
  EXPECT_TRUE(end_video_submit(slot, VideoJob{8790, "job-2"}));
  clear_video_job(slot, VideoJob{8790, "job-2"});
  begin_video_submit(slot);
  EXPECT_FALSE(end_video_submit(slot, VideoJob{8790, "job-3"}));
  clear_video_job(slot, VideoJob{8790, "job-3"});

  begin_video_submit(slot);
  cancel_video(slot);
  // Without a job the remembered cancel is dropped, not kept for later, so "job-4" is not
  // cancelled by a request meant for the refused one.
  EXPECT_FALSE(end_video_submit(slot, std::nullopt));  // refused by the engine: nothing to cancel
  begin_video_submit(slot);
  EXPECT_FALSE(end_video_submit(slot, VideoJob{8790, "job-4"}));
}

}  // namespace
}  // namespace quillark
