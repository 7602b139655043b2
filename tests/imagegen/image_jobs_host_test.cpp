// Image and video jobs through the test host against quillark-fake-sd started by `start_image`: the
// bodies the engine received, "image-progress" before the job's reply, the files and history records,
// every error text the double can provoke, both video formats, cancels and an engine killed mid-video.
#include <signal.h>

#include <gtest/gtest.h>
#include <stb_image.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "imagegen/engine/image_engine_record.h"
#include "imagegen/models/image_models.h"
#include "imagegen/models/image_paths.h"
#include "imagegen/works/works_history.h"
#include "settings/settings.h"
#include "settings/settings_file.h"
#include "support/temp_dir.h"
#include "support/testhost_client.h"
#include "util/text.h"

namespace quillark {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A file the launcher's format check takes for a model: "GGUF" and 1 MiB, sparse.
void write_model_file(const fs::path& path) {
  fs::create_directories(path.parent_path());
  {
    std::ofstream out(path, std::ios::binary);
    out << "GGUF";
  }
  fs::resize_file(path, 1u << 20);
}

// One test host whose image engine is the double, installed with a scenario, and whose models folder
// holds the files of the image model "z-image-turbo" and the video model "wan2.2-ti2v-5b".
class Host {
 public:
  // `works`: the works folder set in the settings (default <root>/works).
  explicit Host(const fs::path& root, std::optional<fs::path> works = std::nullopt)
      : root_(root), works_(works.value_or(root / "works")) {
    const fs::path data = root / "data";
    engine_dir_ = data / "Quillark" / "engines" / "sd" / "fake";
    fs::create_directories(engine_dir_);
    fs::copy_file(QUILLARK_FAKE_SD, engine_dir_ / "sd-server");
    fs::permissions(engine_dir_ / "sd-server", fs::perms::owner_all);
    scenario(Json::object());
    EXPECT_TRUE(store_image_engine_info(ImgEngine{"fake", "cpu", (engine_dir_ / "sd-server").string()},
                                        image_engine_record_options(DataDirs{std::nullopt, data})));

    Settings settings = default_settings();
    settings.models_dir = (root / "models").string();
    settings.images_dir = works_.string();
    EXPECT_TRUE(save_settings_file(settings, DataDirs{std::nullopt, data}));
    for (const char* id : {"z-image-turbo", "wan2.2-ti2v-5b"}) {
      const ImageModelDef& model = *image_model_def(id);
      write_model_file(model_file_path(settings.models_dir, model.id, model.quants.front().file));
      for (const ImagePartDef& part : model.parts) write_model_file(common_part_path(settings.models_dir, part.file));
    }
    client_.emplace(testing::TestHostOptions{
        .root = root, .env = {{"QUILLARK_TEST_VIDEO_POLL_MS", "50"}}, .limit = std::chrono::seconds(60)});
  }

  // Replaces the double's scenario: its job keys count from the next request on.
  void scenario(const Json& keys) { std::ofstream(engine_dir_ / "fake-sd.json", std::ios::trunc) << keys.dump(); }

  // Starts the engine on the first quantisation of `id`; the reply must be ready.
  void start(const std::string& id) {
    const Json reply = call("start_image", {{"id", id}, {"quant", image_model_def(id)->quants.front().quant}});
    ASSERT_TRUE(reply.contains("ok")) << reply.dump();
    ASSERT_EQ(reply["ok"]["ready"], true) << reply.dump();
  }

  Json call(const std::string& cmd, Json args = Json::object()) { return wait_reply(send(cmd, std::move(args))); }

  int send(const std::string& cmd, Json args = Json::object()) {
    const int id = next_id_++;
    client_->send(Json{{"id", id}, {"cmd", cmd}, {"args", std::move(args)}}.dump());
    return id;
  }

  // The reply to request `id`; every line before it is kept in `lines()`.
  Json wait_reply(int id) {
    for (std::size_t want = 1;; ++want) {
      const std::vector<Json> lines = client_->wait_lines(want);
      if (lines.size() < want) return Json();
      for (std::size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].contains("id") && lines[i]["id"] == id) {
          lines_ = lines;
          reply_at_ = i;
          return lines[i];
        }
      }
      want = lines.size();
    }
  }
  const std::vector<Json>& lines() const { return lines_; }

  // Waits for the first event `name` among all lines so far.
  void wait_event(const std::string& name) {
    for (std::size_t want = 1;; ++want) {
      const std::vector<Json> lines = client_->wait_lines(want);
      ASSERT_GE(lines.size(), want) << "no event " << name;
      for (const Json& line : lines) {
        if (line.value("event", "") == name) return;
      }
      want = lines.size();
    }
  }
  std::size_t reply_at() const { return reply_at_; }

  // The requests the double received so far, each {"method", "path", "body"}.
  std::vector<Json> engine_calls() const {
    std::vector<Json> calls;
    std::ifstream in(engine_dir_ / "calls.log");
    for (std::string line; std::getline(in, line);) {
      Json call = Json::parse(line);
      if (call.contains("method")) calls.push_back(std::move(call));
    }
    return calls;
  }
  // Waits until the double has received `count` requests for `path`.
  void wait_engine_calls(const std::string& path, std::size_t count) {
    for (int i = 0; i < 2000; ++i) {
      std::size_t seen = 0;
      for (const Json& call : engine_calls()) seen += call["path"] == path;
      if (seen >= count) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    FAIL() << "the engine never got " << count << " requests for " << path;
  }
  void clear_engine_calls() { fs::remove(engine_dir_ / "calls.log"); }

  // The process id of the running double.
  pid_t engine_pid() const {
    const std::string program = (engine_dir_ / "sd-server").string();
    for (const auto& entry : fs::directory_iterator("/proc")) {
      const std::string cmdline = read_file(entry.path() / "cmdline");
      if (cmdline.starts_with(program + '\0') && cmdline.find("--listen-port") != std::string::npos) {
        return static_cast<pid_t>(std::stol(entry.path().filename().string()));
      }
    }
    return -1;
  }

  fs::path works() const { return works_; }
  // The works history as the host stored it.
  Json history() const {
    return image_records_to_json(load_image_history(root_ / "data" / "Quillark" / "images.json"));
  }

  void finish() { ASSERT_TRUE(client_->finish()); }

 private:
  fs::path root_;
  fs::path works_;
  fs::path engine_dir_;
  std::optional<testing::TestHostClient> client_;
  int next_id_ = 1;
  std::vector<Json> lines_;
  std::size_t reply_at_ = 0;
};

Json picture_request(std::string prompt) {
  return {{"prompt", std::move(prompt)},
          {"negative_prompt", "blur"},
          {"width", 64},
          {"height", 64},
          {"steps", 2},
          {"cfg_scale", 7},
          {"seed", 7}};
}

Json video_request() {
  return {{"prompt", "waves"}, {"width", 64}, {"height", 64}, {"steps", 2}, {"frames", 9}, {"seed", 5}};
}

std::vector<fs::path> works_files(const fs::path& folder) {
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(folder)) files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  return files;
}

TEST(ImageJobsHost, PicturesReachFilesAndHistoryWithTheRequestUnchanged) {
  TempDir root;
  Host host(root.path());
  host.start("z-image-turbo");
  host.scenario({{"image_progress", {"|==        | 1/2 - 1.00it/s\r", "|==========| 2/2 - 1.00it/s\r"}}});

  const std::string prompt = "say \"hi\" $(touch /tmp/owned) `id`\nnext line ../../etc";
  Json request = picture_request(prompt);
  request["count"] = 3;
  const Json reply = host.call("generate_image", {{"req", request}});
  ASSERT_TRUE(reply.contains("ok")) << reply.dump();

  // Progress reached the page before the reply.
  std::vector<Json> progress;
  for (std::size_t i = 0; i < host.reply_at(); ++i) {
    if (host.lines()[i].value("event", "") == "image-progress") progress.push_back(host.lines()[i]["payload"]);
  }
  EXPECT_EQ(progress, (std::vector<Json>{Json::array({1, 2}), Json::array({2, 2})}));

  // The engine got the prompt byte for byte, in a JSON body.
  std::vector<Json> posts;
  for (const Json& call : host.engine_calls()) {
    if (call["path"] == "/sdapi/v1/txt2img") posts.push_back(Json::parse(call["body"].get<std::string>()));
  }
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0]["prompt"], prompt);
  EXPECT_EQ(posts[0]["batch_size"], 3);
  EXPECT_EQ(posts[0]["seed"], 7);

  // Three PNG files named by time and position only, and three records at the head of the history.
  const Json& records = reply["ok"];
  ASSERT_EQ(records.size(), 3u);
  const auto files = works_files(host.works());
  ASSERT_EQ(files.size(), 3u);
  const std::regex name(R"(Quillark_\d+_[123]\.png)");
  for (std::size_t i = 0; i < 3; ++i) {
    const Json& record = records[i];
    EXPECT_EQ(record["seed"], 7 + static_cast<int>(i));
    EXPECT_EQ(record["prompt"], prompt);
    EXPECT_EQ(record["kind"], "image");
    EXPECT_EQ(record["model"], "Z-Image Turbo " + image_model_def("z-image-turbo")->quants.front().quant);
    const fs::path path = record["path"].get<std::string>();
    EXPECT_EQ(path.parent_path(), host.works());
    EXPECT_TRUE(std::regex_match(path.filename().string(), name)) << path;
    EXPECT_EQ(read_file(path).substr(0, 4), "\x89PNG");
  }
  EXPECT_EQ(records[0]["time"], records[2]["time"]);
  EXPECT_EQ(host.history(), records);
  host.finish();
}

TEST(ImageJobsHost, ErrorTexts) {
  TempDir root;
  Host host(root.path());
  EXPECT_EQ(host.call("generate_image", {{"req", picture_request("p")}})["err"], "画图模型还没加载好");
  EXPECT_EQ(host.call("generate_video", {{"req", video_request()}})["err"], "视频模型还没加载好");
  host.start("z-image-turbo");

  const std::string long_body(1000, 'x');
  const std::pair<Json, std::string> cases[] = {
      {{{"image_reply", {{"status", 500}, {"body", long_body}}}}, "出图失败（HTTP 500）：" + long_body.substr(0, 300)},
      {{{"image_reply", {{"status", 200}, {"body", "<html>"}}}}, "出图结果解析失败：expected value at line 1 column 1"},
      {{{"image_reply", {{"status", 200}, {"body", {{"images", Json::array()}}}}}}, "引擎没有返回图片，请查看画图日志"},
      {{{"image_reply", {{"status", 200}, {"body", {{"images", {"@@"}}}}}}},
       "图片数据损坏：Invalid symbol 64, offset 0."},
  };
  for (const auto& [scenario, error] : cases) {
    host.scenario(scenario);
    EXPECT_EQ(host.call("generate_image", {{"req", picture_request("p")}})["err"], error) << scenario.dump();
  }
  host.scenario(Json::object());
  Json with_lora = picture_request("p");
  with_lora["loras"] = {{{"name", "missing"}}};
  EXPECT_EQ(host.call("generate_image", {{"req", with_lora}})["err"],
            "引擎没找到 LoRA「missing」。请确认它在 LoRA 文件夹里，然后重新启动画图 / 视频引擎再试");
  EXPECT_EQ(host.call("generate_video", {{"req", video_request()}})["err"], "当前加载的不是视频模型");
  const Json refused = host.call("generate_image", {{"req", {{"prompt", "p"}}}});
  EXPECT_EQ(refused["err"], "invalid args `req` for command `generate_image`: missing field `width`");

  // Nothing failed was kept.
  EXPECT_FALSE(fs::exists(host.works()) && !works_files(host.works()).empty());
  EXPECT_EQ(host.history(), Json::array());

  // The engine goes away while the job waits for its reply.
  host.scenario({{"image_progress", {"|=| 1/9 - 1.00it/s\r"}}, {"image_pause_ms", 5000}});
  const int pending = host.send("generate_image", {{"req", picture_request("p")}});
  host.wait_event("image-progress");
  host.call("stop_image");
  const Json lost = host.wait_reply(pending);
  EXPECT_TRUE(lost.value("err", "").starts_with("画图引擎没有响应：")) << lost.dump();
  host.finish();
}

// A folder whose path is `length` bytes long, made of names of at most 200 bytes.
fs::path folder_of_length(const fs::path& root, std::size_t length) {
  fs::path folder = root;
  while (folder.native().size() + 1 + 200 <= length - 12) folder /= std::string(200, 'w');
  folder /= std::string(length - folder.native().size() - 1, 'w');
  fs::create_directories(folder);
  return folder;
}

// A works folder that takes the probe's short name but not a result's longer one: the system's path
// limit (4,095 bytes) fails the result file after the folder was chosen as writable.
TEST(ImageJobsHost, AResultFileThatCannotBeWrittenNamesTheFolder) {
  TempDir root;
  const fs::path works = folder_of_length(root.path(), 4070);
  ASSERT_LE(works.native().size() + 1 + std::string(".quillark_write_test").size(), 4095u);
  ASSERT_GT(works.native().size() + 1 + std::string("Quillark_1700000000000.webm").size(), 4095u);
  Host host(root.path(), works);
  const std::string where = "File name too long (os error 36)（" + works.string() + "）。";

  host.start("z-image-turbo");
  const Json picture = host.call("generate_image", {{"req", picture_request("p")}});
  EXPECT_TRUE(picture.value("err", "").starts_with("保存图片失败：" + where)) << picture.dump().substr(0, 300);
  host.start("wan2.2-ti2v-5b");
  const Json video = host.call("generate_video", {{"req", video_request()}});
  EXPECT_TRUE(video.value("err", "").starts_with("保存视频失败：" + where)) << video.dump().substr(0, 300);

  EXPECT_TRUE(fs::is_empty(works));
  EXPECT_EQ(host.history(), Json::array());
  host.finish();
}

TEST(VideoJobsHost, WebmThenWebpAndErrorTexts) {
  TempDir root;
  Host host(root.path());
  host.start("wan2.2-ti2v-5b");

  // The engine refuses WebM: a second submission differing only in the format.
  host.scenario({{"video_formats", {"webp"}}});
  const Json reply = host.call("generate_video", {{"req", video_request()}});
  ASSERT_TRUE(reply.contains("ok")) << reply.dump();
  std::vector<Json> submissions;
  for (const Json& call : host.engine_calls()) {
    if (call["path"] == "/sdcpp/v1/vid_gen") submissions.push_back(Json::parse(call["body"].get<std::string>()));
  }
  ASSERT_EQ(submissions.size(), 2u);
  EXPECT_EQ(submissions[0]["output_format"], "webm");
  EXPECT_EQ(submissions[1]["output_format"], "webp");
  submissions[1]["output_format"] = "webm";
  EXPECT_EQ(submissions[0], submissions[1]);
  EXPECT_EQ(submissions[0]["seed"], 5);

  const Json& record = reply["ok"][0];
  const fs::path webp = record["path"].get<std::string>();
  EXPECT_TRUE(std::regex_match(webp.filename().string(), std::regex(R"(Quillark_\d+\.webp)"))) << webp;
  EXPECT_EQ(read_file(webp).substr(8, 4), "WEBP");
  EXPECT_EQ(record["kind"], "video");
  EXPECT_EQ(record["frames"], 9);
  EXPECT_EQ(record["fps"], image_model_def("wan2.2-ti2v-5b")->fps);
  EXPECT_EQ(record["seed"], 5);

  host.scenario(Json::object());
  const Json webm = host.call("generate_video", {{"req", video_request()}});
  ASSERT_TRUE(webm.contains("ok")) << webm.dump();
  EXPECT_EQ(read_file(webm["ok"][0]["path"].get<std::string>()).substr(0, 4), "\x1A\x45\xDF\xA3");
  EXPECT_EQ(host.history().size(), 2u);

  const std::pair<Json, std::string> cases[] = {
      {{{"vid_gen_reply", {{"status", 500}, {"body", {{"error", "boom"}}}}}}, "提交视频任务失败（HTTP 500）：boom"},
      {{{"video_formats", Json::array()}}, "提交视频任务失败（HTTP 400）：unsupported output_format"},
      {{{"vid_gen_reply", {{"status", 202}, {"body", {{"id", 7}}}}}}, "视频引擎没有返回任务编号"},
      {{{"video_jobs", {{{"end", "failed"}, {"error", {{"message", "oom"}}}}}}}, "视频生成失败：oom"},
      {{{"video_jobs", {{{"result", {{"fps", 1}}}}}}}, "引擎没有返回视频数据"},
      {{{"video_jobs", {{{"result", {{"b64_json", "@@"}}}}}}}, "视频数据损坏：Invalid symbol 64, offset 0."},
  };
  for (const auto& [scenario, error] : cases) {
    host.scenario(scenario);
    EXPECT_EQ(host.call("generate_video", {{"req", video_request()}})["err"], error) << scenario.dump();
  }
  EXPECT_EQ(host.history().size(), 2u);
  host.finish();
}

TEST(VideoJobsHost, CancelsTwoJobsAndAnEngineKilledMidVideo) {
  TempDir root;
  Host host(root.path());
  host.start("wan2.2-ti2v-5b");
  EXPECT_EQ(host.call("cancel_video")["ok"], nullptr);  // no job: nothing sent
  EXPECT_TRUE(host.engine_calls().empty() || host.engine_calls().back()["path"] != "/sdcpp/v1/jobs/job-1/cancel");

  // A job that runs until cancelled.
  host.scenario({{"video_jobs", {{{"end", "hang"}}}}});
  int job = host.send("generate_video", {{"req", video_request()}});
  host.wait_engine_calls("/sdcpp/v1/jobs/job-1", 1);
  EXPECT_EQ(host.call("cancel_video")["ok"], nullptr);
  EXPECT_EQ(host.wait_reply(job)["err"], "已取消");

  // Two jobs at once: the first ends on its own, the second is still the one a cancel reaches.
  // Plans count by submission over the engine's life: job-1 was the first.
  host.scenario({{"video_jobs", {{{"end", "hang"}}, {{"polls", 20}}, {{"end", "hang"}}}}});
  const int first = host.send("generate_video", {{"req", video_request()}});
  host.wait_engine_calls("/sdcpp/v1/jobs/job-2", 1);
  const int second = host.send("generate_video", {{"req", video_request()}});
  host.wait_engine_calls("/sdcpp/v1/jobs/job-3", 1);
  EXPECT_TRUE(host.wait_reply(first).contains("ok"));
  EXPECT_EQ(host.call("cancel_video")["ok"], nullptr);
  EXPECT_EQ(host.wait_reply(second)["err"], "已取消");

  // The engine dies under a job: the job explains it; nothing is written.
  host.scenario({{"video_jobs", {{{"end", "hang"}}}}});
  job = host.send("generate_video", {{"req", video_request()}});
  host.wait_engine_calls("/sdcpp/v1/jobs/job-4", 1);
  const pid_t engine = host.engine_pid();
  ASSERT_GT(engine, 0);
  ASSERT_EQ(::kill(engine, SIGSEGV), 0);
  const std::string died = host.wait_reply(job).value("err", "");
  EXPECT_TRUE(died.starts_with("视频引擎中途退出了（被信号 SIGSEGV 终止）：引擎崩溃（内存访问错误）")) << died;
  EXPECT_EQ(host.call("cancel_video")["ok"], nullptr);
  EXPECT_EQ(host.history().size(), 1u);
  host.finish();
}

// A stop pressed while the job is still being submitted (no job id yet) is not lost: the job is
// cancelled as soon as the engine names it.
TEST(VideoJobsHost, CancelDuringSubmissionReachesTheJob) {
  TempDir root;
  Host host(root.path());
  host.start("wan2.2-ti2v-5b");
  host.scenario({{"video_jobs", {{{"end", "hang"}}}}, {"vid_gen_pause_ms", 1000}});
  const int job = host.send("generate_video", {{"req", video_request()}});
  host.wait_engine_calls("/sdcpp/v1/vid_gen", 1);
  EXPECT_EQ(host.call("cancel_video")["ok"], nullptr);
  EXPECT_EQ(host.wait_reply(job)["err"], "已取消");
  EXPECT_EQ(host.history().size(), 0u);
  host.finish();
}

// The double's scenarios the page tests lean on: pictures of the asked size, paced step bars for pictures
// and video polls, and a real WebM that `read_image` takes as a video.
TEST(FakeSdScenarios, SizedPicturesStepBarsAndARealWebm) {
  TempDir root;
  Host host(root.path());
  host.start("z-image-turbo");
  host.scenario({{"image_size", "asked"}, {"image_steps", 4}});
  Json request = picture_request("sized");
  request["width"] = 96;
  request["height"] = 40;
  request["count"] = 2;
  const Json reply = host.call("generate_image", {{"req", request}});
  ASSERT_TRUE(reply.contains("ok")) << reply.dump();
  std::vector<std::string> pictures;
  for (const Json& record : reply["ok"]) {
    pictures.push_back(read_file(record["path"].get<std::string>()));
    int w = 0, h = 0, channels = 0;
    ASSERT_TRUE(stbi_info_from_memory(reinterpret_cast<const unsigned char*>(pictures.back().data()),
                                      static_cast<int>(pictures.back().size()), &w, &h, &channels));
    EXPECT_EQ(w, 96);
    EXPECT_EQ(h, 40);
  }
  ASSERT_EQ(pictures.size(), 2u);
  EXPECT_NE(pictures[0], pictures[1]);
  std::vector<Json> bars;
  for (std::size_t i = 0; i < host.reply_at(); ++i) {
    if (host.lines()[i].value("event", "") == "image-progress") bars.push_back(host.lines()[i]["payload"]);
  }
  EXPECT_EQ(bars,
            (std::vector<Json>{Json::array({1, 4}), Json::array({2, 4}), Json::array({3, 4}), Json::array({4, 4})}));

  host.call("stop_image");
  host.start("wan2.2-ti2v-5b");
  const std::size_t from = host.reply_at();
  host.scenario({{"video_file", QUILLARK_CLIP_WEBM}, {"video_jobs", {{{"polls", 3}, {"steps", 3}}}}});
  const Json video = host.call("generate_video", {{"req", video_request()}});
  ASSERT_TRUE(video.contains("ok")) << video.dump();
  const std::string path = video["ok"][0]["path"];
  EXPECT_EQ(read_file(path), read_file(QUILLARK_CLIP_WEBM));
  const Json data = host.call("read_image", {{"path", path}});
  ASSERT_TRUE(data.contains("ok")) << data.dump();
  EXPECT_TRUE(data["ok"].get<std::string>().starts_with("data:video/webm;base64,GkXfo"));
  bars.clear();
  for (std::size_t i = from; i < host.reply_at(); ++i) {
    if (host.lines()[i].value("event", "") == "image-progress") bars.push_back(host.lines()[i]["payload"]);
  }
  EXPECT_EQ(bars, (std::vector<Json>{Json::array({1, 3}), Json::array({2, 3}), Json::array({3, 3})}));
}

}  // namespace
}  // namespace quillark
