// Model downloads against local servers: the fake hub plays the hub, ModelScope and a download line,
// the fault server a mirror that drops mid-file. The route driver's fall-back and passes, the command's
// answers and events, and the vision component fetch.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <thread>

#include "app/app_state.h"
#include "commands/dispatch.h"
#include "download/files.h"
#include "download/progress.h"
#include "fault_server.h"
#include "model_download/model_download_commands.h"
#include "support/fake_hub.h"
#include "support/gguf_writer.h"
#include "support/temp_dir.h"
#include "util/file_read.h"

namespace quillark {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FakeHub;
using testing::FakeReply;
using testing::FakeSibling;

// Runs download_model_files, fetch_mmproj and download_with_routes against servers on the loopback
// address, with no public host involved. The base fixture publishes a model and a projector on
// hub_, points the settings at it as a download line and shortens the waits; the derived fixtures
// add a mirror that breaks off, or a model already on disk. A test makes its call and then
// compares up to three things: the returned path or error text, the requests hub_ has logged, and
// the progress events kept by the recording host. Settings and network status must be in place
// before the call, because they decide the route order.
constexpr std::uint64_t MiB = 1024 * 1024;

// A GGUF file of `size` bytes (the model-file check wants "GGUF" and at least 1 MiB) whose header says
// `architecture` and, for a model, its embedding length; for a projector, its output size.
std::string gguf_file(std::size_t size, const std::string& architecture, std::uint32_t embedding) {
  testing::GgufWriter w(3);
  w.str("general.architecture", architecture);
  if (architecture == "clip") {
    // The second dimension is what the projector check reads as output size; it has to equal the
    // model's embedding length for the pair to fit.
    w.tensor("mm.0.weight", {1152, embedding});
  } else {
    w.u32(architecture + ".embedding_length", embedding);
  }
  std::string bytes = w.bytes();
  // The subtraction is unsigned, so `size` must not be below the header's length. The fill is
  // seeded with the size: two files of one size and like headers differ only in the header values.
  bytes += testing::pattern_bytes(size - bytes.size(), static_cast<unsigned>(size));
  return bytes;
}

// Keeps the events a command emits so that a test can count them by status. The mutex is needed
// because the cancel test runs a download on a second thread while the main thread makes its own
// call; records() hands out copies, so no reference into the list outlives the lock.
class RecordingHost final : public CommandHost {
 public:
  void emit(std::string_view name, Json payload) override {
    std::lock_guard lock(mutex_);
    events_.emplace_back(std::string(name), std::move(payload));
  }
  std::vector<Json> records(const std::string& status) const {
    std::lock_guard lock(mutex_);
    std::vector<Json> out;
    for (const auto& [name, payload] : events_) {
      // The name is compared first, so "status" is looked up only in progress payloads.
      if (name == kDownloadProgressEvent && payload["status"] == status) out.push_back(payload);
    }
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, Json>> events_;
};

// Shared set-up: one repository on hub_, one temporary home and an AppState that saves nothing.
// home_ is declared first and so destroyed last, after everything that may still use a path below
// it.
class ModelDownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    model_ = gguf_file(3 * MiB, "llama", 4096);
    // A size stands in one of two fields, the other being nullopt, so both ways of listing it are
    // covered. The two Q8_0 entries are listed with 5 bytes but get no content, so picking one by
    // mistake cannot pass for the right file.
    hub_.set_repo("owner/name", {{"sub/Model-Q4_K_M.gguf", std::nullopt, model_.size()},
                                 {"Model-Q8_0.gguf", 5, std::nullopt},
                                 {"mmproj-Model-Q8_0.gguf", 5, std::nullopt},
                                 {"mmproj-Model-F16.gguf", projector_.size(), std::nullopt}});
    hub_.set_file("owner/name", "sub/Model-Q4_K_M.gguf", model_);
    hub_.set_file("owner/name", "mmproj-Model-F16.gguf", projector_);

    Settings settings = default_settings();
    settings.models_dir = (home_ / "models").string();
    settings.accel_lines = {hub_.base()};
    settings.hf_mirror = "off";
    change([&](Settings& s) { s = settings; });
    // Checked: the hub is down, so the line is the first route.
    state_.net_status.set({false, true, true, true});

    // Nothing listens on the closed port, so the hub, mirror and ModelScope origins refuse at
    // once. That leaves the line at hub_.base() as the one live server, for the listing as well as
    // for the files.
    const std::string nowhere = "http://127.0.0.1:" + std::to_string(testing::closed_port());
    options_.api.origins = {nowhere, "hub.short", nowhere, nowhere};
    options_.api.total_timeout = 5s;
    options_.driver.origins = options_.api.origins;
    // With no volumes given, no mount leads the folder and the disk check passes, however full the
    // machine running the test is.
    options_.driver.volumes = [](const fs::path&) { return std::vector<MountSpace>{}; };
    // Failed passes are followed by pauses; a step of 1 ms keeps tests that go through them short.
    options_.driver.pause_step = 1ms;
    options_.driver.timings.connect_timeout = 2000ms;
    options_.driver.timings.min_response_timeout = 1000ms;
    options_.driver.timings.response_timeout_unit = 20ms;
    options_.driver.timings.body_stall = 2000ms;
    options_.driver.timings.progress_interval = 20ms;
  }

  Result<std::string> download(const std::string& quant = "Q4_K_M", bool vision = false) {
    return download_model_files(state_, host_, "owner/name", quant, vision, options_);
  }
  // The slash of the repository name becomes "__"; fetch_mmproj later reads the repository back
  // from this folder name.
  fs::path folder() const { return home_ / "models" / "owner__name"; }
  // Changes the settings in memory (the test's state writes no file).
  void change(const std::function<void(Settings&)>& fn) {
    // A failed ASSERT leaves only this helper, not the test that called it.
    ASSERT_TRUE(update_settings(state_.settings, DataDirs{}, [&](Settings& s) {
      fn(s);
      return true;
    }));
  }
  std::size_t file_requests() const {
    std::size_t n = 0;
    // Hub, line and ModelScope file addresses all contain "/resolve/" while the listing does not,
    // so listings are left out of the count. Each comparison adds 0 or 1.
    for (const auto& r : hub_.requests()) n += r.target.find("/resolve/") != std::string::npos;
    return n;
  }

  testing::TempDir home_;
  std::string model_;
  std::string projector_ = gguf_file(MiB + 100, "clip", 4096);
  FakeHub hub_;
  // The second argument is the save function; it reports success without touching the disk.
  AppState state_{default_settings(), [](const Settings&, const DataDirs&) { return Result<void>{}; }};
  RecordingHost host_;
  ModelDownloadOptions options_;
};

TEST_F(ModelDownloadTest, LandsFlatInTheRepositoryFolderAndASecondCallTransfersNothing) {
  // The quantisation is given in lower case, yet the path below has the repository's own spelling
  // and has lost its "sub/" folder.
  auto path = download("q4_k_m", true);
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(*path, (folder() / "Model-Q4_K_M.gguf").string());
  EXPECT_EQ(read_whole_file(*path), model_);
  EXPECT_EQ(read_whole_file(folder() / "mmproj-Model-F16.gguf"), projector_);
  const std::size_t fetched = file_requests();
  // One request for the model and one for the projector: neither file is fetched in several
  // pieces.
  EXPECT_EQ(fetched, 2u);

  auto again = download("q4_k_m", true);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, *path);
  EXPECT_EQ(file_requests(), fetched);
  // Two is the total over both calls.
  EXPECT_EQ(host_.records("done").size(), 2u);
  EXPECT_TRUE(host_.records("error").empty());
}

// An exact match, ignoring case, beats containment; among groups that merely contain the text, the
// first in the list wins.
TEST(QuantGroupChoice, ExactInAnyCaseThenContainment) {
  const std::vector<QuantGroup> groups = {{"Q4_K_S", {}, 1}, {"Q4_K_M", {}, 2}, {"q8_0", {}, 3}};
  // "Q4_K" equals no group but is contained in the first two, so Q4_K_S is taken. The empty text
  // is contained in every name and gives the first group as well. "Q5" is contained in none, which
  // is answered with nullptr.
  const std::pair<const char*, const char*> cases[] = {{"q4_k_m", "Q4_K_M"}, {"Q8_0", "q8_0"},  {"Q4_K", "Q4_K_S"},
                                                       {"", "Q4_K_S"},       {"K_M", "Q4_K_M"}, {"Q5", nullptr}};
  for (const auto& [quant, want] : cases) {
    const QuantGroup* got = choose_quant_group(groups, quant);
    EXPECT_EQ(got ? got->quant : "(none)", want ? want : "(none)") << quant;
  }
}

TEST(PlaceFiles, FlatInTheFolderAndNeverTwoOnOneName) {
  // Only the last path component reaches the destination, while `file` keeps the full repository
  // path because the download address is built from it.
  auto placed = place_files("o/n", {{"a/b/M-00001-of-00002.gguf", 1}, {"M-00002-of-00002.gguf", 2}}, "/m/o__n");
  ASSERT_TRUE(placed);
  EXPECT_EQ((*placed)[0].destination, "/m/o__n/M-00001-of-00002.gguf");
  EXPECT_EQ((*placed)[0].file, "a/b/M-00001-of-00002.gguf");
  EXPECT_EQ((*placed)[1].destination, "/m/o__n/M-00002-of-00002.gguf");

  // Both paths end in M.gguf, so the second file would land on the first. The whole placement is
  // refused, and the error names both paths.
  auto twice = place_files("o/n", {{"x/M.gguf", 1}, {"y/M.gguf", 2}}, "/m/o__n");
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error(), "仓库里有两个文件都叫 M.gguf，不能放进同一个文件夹：x/M.gguf 和 y/M.gguf");
  // A last component of ".." would lead out of the folder, and "x/" leaves no file name at all;
  // neither can be placed.
  EXPECT_FALSE(place_files("o/n", {{"x/..", 1}}, "/m/o__n"));
  EXPECT_FALSE(place_files("o/n", {{"x/", 1}}, "/m/o__n"));
}

TEST_F(ModelDownloadTest, MissingQuantisationAndBadRepositoryAreErrors) {
  auto missing = download("Q5_K_M");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "这个仓库里没有 Q5_K_M 量化的文件");
  // The failure is both returned and emitted once. Its id is the repository and the requested
  // quantisation joined by a colon, the same form cancel_download takes.
  ASSERT_EQ(host_.records("error").size(), 1u);
  EXPECT_EQ(host_.records("error")[0]["id"], "owner/name:Q5_K_M");

  // The repository name becomes a folder name, so one with a ".." part is refused with its own
  // text.
  auto bad = download_model_files(state_, host_, "../name", "Q4_K_M", false, options_);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "仓库名不对：../name");
}

TEST_F(ModelDownloadTest, CancelAnswersCancelledWithoutAnErrorAndARunningIdIsRefused) {
  // The stalled body holds the first download open, which gives the second call a running id to
  // collide with and the cancel something to interrupt.
  FakeReply stall;
  stall.kind = FakeReply::Kind::stall_body;
  stall.stall = 10s;
  // Files asked for through a download line have "/hf" in front of the repository path; the script
  // must name that form to take effect.
  hub_.script("/hf/owner/name/resolve/main/sub/Model-Q4_K_M.gguf", stall);
  // Written by the thread and read only after join(), so it needs no lock.
  Result<std::string> first = Err("not run");
  std::thread running([&] { first = download(); });
  while (file_requests() == 0) std::this_thread::sleep_for(5ms);

  // The loop above has seen a file request, so the first download is under way by now and this
  // call meets its id.
  auto second = download();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), kDownloadRunning);

  cancel_download(state_.download_flags, "owner/name:Q4_K_M");
  running.join();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error(), "已取消");
  // A cancel is returned as a failure to the caller but sends no "error" event.
  EXPECT_TRUE(host_.records("error").empty());
}

// A mirror that drops the connection after 1 MiB of the model file.
class FallBackTest : public ModelDownloadTest {
 protected:
  // The base set-up must run first, since it writes the settings and origins that are changed
  // here.
  void SetUp() override {
    ModelDownloadTest::SetUp();
    mirror_.set_content("/owner/name/resolve/main/sub/Model-Q4_K_M.gguf", model_);
    mirror_.set_handler([this](const testing::FaultRequest& req, std::size_t) {
      testing::FaultReply reply = mirror_.serve(req);
      // Applies to every reply of the mirror, so it could never deliver the 3 MiB model in one
      // answer.
      reply.drop_after = MiB;
      return reply;
    });
    change([](Settings& s) { s.hf_mirror = ""; });
    // With this status the mirror stands before the line. ModelScope still points at the closed
    // port, fails its probe and gets no route.
    state_.net_status.set({false, true, true, true});
    // Only the driver's origins change. The listing keeps its own, so the mirror receives nothing
    // but file requests, and the test can expect exactly one.
    options_.driver.origins.mirror = mirror_.url("");
  }

  testing::FaultServer mirror_;
};

TEST_F(FallBackTest, ARouteDroppingMidFileIsContinuedByTheNext) {
  auto path = download();
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(read_whole_file(*path), model_);
  // The line asked only for what the mirror had not delivered.
  std::vector<std::string> ranges;
  for (const auto& r : hub_.requests()) {
    // A request without a Range header is kept as empty text, which makes the sscanf below fail
    // instead of passing unnoticed.
    if (r.target.find("/resolve/") != std::string::npos) ranges.push_back(r.header("Range").value_or(""));
  }
  ASSERT_EQ(ranges.size(), 1u);
  std::uint64_t from = 0;
  ASSERT_EQ(std::sscanf(ranges[0].c_str(), "bytes=%lu-", &from), 1) << ranges[0];
  // The mirror sends at most 1 MiB of the 3 MiB, so the line cannot start later than byte 1048576.
  // The lower bound is loose because bytes still in flight when the connection drops may be lost.
  EXPECT_GE(from, MiB / 2);
  EXPECT_LE(from, MiB);
  EXPECT_EQ(mirror_.request_count(), 1u);
  // The event names the route that finished the file, not the one that began it.
  EXPECT_EQ(host_.records("done").back()["route"], "高速下载 · 线路1");
}

TEST_F(FallBackTest, ARefusalEndsOnTheHubButMovesOnFromAMirror) {
  // A 403 from a mirror speaks for that mirror only, so the line is asked next and delivers.
  mirror_.set_handler([](const testing::FaultRequest&, std::size_t) {
    testing::FaultReply reply;
    reply.status = 403;
    reply.body = "denied";
    return reply;
  });
  auto moved_on = download();
  ASSERT_TRUE(moved_on) << moved_on.error();

  // The hub first (checked and reachable): its refusal is the answer, no other route is asked.
  fs::remove(folder() / "Model-Q4_K_M.gguf");
  state_.net_status.set({true, true, true, true});
  // hub_ now plays hub base and line at once, told apart by the "/hf" prefix. Only the hub's path
  // is scripted to refuse, so a wrong move to the line would succeed and show up here.
  change([&](Settings& s) { s.custom_mirror = hub_.base(); });
  hub_.script("/owner/name/resolve/main/sub/Model-Q4_K_M.gguf", FakeReply::status_only(403, "denied"));
  const std::size_t before = file_requests();
  auto refused = download();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "服务器拒绝下载：denied");
  EXPECT_EQ(file_requests(), before + 1);
}

TEST_F(ModelDownloadTest, ModelScopeOnlyWhenEveryFileProbesWell) {
  state_.net_status.set({false, true, false, true});
  // "off" would take away ModelScope along with the mirror, so the setting is cleared.
  change([](Settings& s) { s.hf_mirror = ""; });
  options_.driver.origins.modelscope = hub_.base();
  auto path = download("Q4_K_M", true);
  ASSERT_TRUE(path) << path.error();
  // hub_ serves both ModelScope and the line, so the label is what tells which route delivered.
  EXPECT_EQ(host_.records("done").back()["route"], "加速服务 2");

  // The projector missing on ModelScope: no ModelScope route, the line delivers.
  fs::remove_all(folder());
  // The model would still probe well; one file that does not is enough to drop the route for the
  // whole set.
  hub_.script("/models/owner/name/resolve/master/mmproj-Model-F16.gguf", FakeReply::status_only(404));
  path = download("Q4_K_M", true);
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(host_.records("done").back()["route"], "高速下载 · 线路1");
}

TEST(RouteDriver, FourPassesThenTheJoinedTexts) {
  const std::string nowhere = "http://127.0.0.1:" + std::to_string(testing::closed_port());
  testing::TempDir dir;
  Settings settings = default_settings();
  settings.hf_mirror = "off";
  // Both lines lead to a port nobody listens on. With the hub marked down and the mirror off they
  // are the only routes, so each pass fails on both.
  settings.accel_lines = {nowhere + "/a", nowhere + "/b"};
  RouteDriverOptions options;
  options.origins = {nowhere, "h", nowhere, nowhere};
  options.pause_step = 1ms;
  options.volumes = [](const fs::path&) { return std::vector<MountSpace>{}; };
  const std::vector<HubFile> files = {{"o/n", "M.gguf", 10, dir / "o__n" / "M.gguf"}};
  const auto cancel = make_cancel_flag();
  int records = 0;
  const ProgressSink sink = [&](DownloadProgress) { ++records; };

  auto failed = download_with_routes("o/n:Q", files, sink, settings, {false, true, true, true}, cancel, options);
  ASSERT_FALSE(failed);
  const std::string& text = failed.error();
  // The final text holds each route's label with its own failure, joined by "；", between a fixed
  // opening and a fixed ending.
  EXPECT_TRUE(text.starts_with("所有线路都下载失败：高速下载 · 线路1：")) << text;
  EXPECT_NE(text.find("；高速下载 · 线路2："), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with("。已下载的部分会保留，稍后再点下载会接着下")) << text;

  // No lines leaves no route at all. The list between the colon and the full stop is then empty,
  // but the call still ends with the usual error.
  settings.accel_lines.clear();
  auto no_route = download_with_routes("o/n:Q", files, sink, settings, {false, true, true, true}, cancel, options);
  EXPECT_EQ(no_route.error(), "所有线路都下载失败：。已下载的部分会保留，稍后再点下载会接着下");

  // A cancel during a pause ends the call at once with "已取消".
  options.pause_step = 200ms;
  // The flag is never lowered again, so it is also raised for the last call below.
  cancel->cancel();
  auto cancelled = download_with_routes("o/n:Q", files, sink, settings, {false, true, true, true}, cancel, options);
  EXPECT_EQ(cancelled.error(), "已取消");
  // Counted over the three calls above: routes that never connect report no progress.
  EXPECT_EQ(records, 0);

  // An empty file list succeeds although the flag is raised: having nothing to fetch wins over the
  // cancel.
  EXPECT_TRUE(download_with_routes("o/n:Q", {}, sink, settings, {}, cancel, options));
}

TEST(RouteDriver, NotEnoughRoomStopsBeforeAnyRequest) {
  testing::TempDir dir;
  Settings settings = default_settings();
  settings.accel_lines = {"http://127.0.0.1:1"};
  RouteDriverOptions options;
  // The mount is the asked folder itself, so it is sure to be the one that decides. It has 2^30
  // bytes free against the 3 * 2^30 needed, shown as 1.0 and 3.0 GB.
  options.volumes = [](const fs::path& folder) { return std::vector<MountSpace>{{folder.string(), 1ull << 30}}; };
  const std::vector<HubFile> files = {{"o/n", "M.gguf", 3ull << 30, dir / "o__n" / "M.gguf"}};
  auto failed = download_with_routes("o/n:Q", files, nullptr, settings, {}, make_cancel_flag(), options);
  EXPECT_EQ(failed.error(), "硬盘空间不够：需要 3.0 GB，模型目录所在盘只剩 1.0 GB。可以在设置里换一个模型目录。");
  // The folder is created before the room is checked, so it remains after the refusal.
  EXPECT_TRUE(fs::is_directory(dir / "o__n"));
}

// Starts from a model that is already on disk, at the place and with the size a download would
// have given it, so that only the projector is left to fetch.
class FetchMmprojTest : public ModelDownloadTest {
 protected:
  fs::path local_model() {
    fs::create_directories(folder());
    const fs::path path = folder() / "Model-Q4_K_M.gguf";
    // The temporary stream closes at the end of this statement, so the bytes are written before
    // the path is returned.
    std::ofstream(path, std::ios::binary) << model_;
    return path;
  }
};

TEST_F(FetchMmprojTest, HandImportedModelsAreAnsweredBeforeAnyRequest) {
  testing::TempDir elsewhere;
  fs::create_directories(elsewhere / "owner__name");
  // Three reasons to count as imported by hand: a well-formed folder outside the models directory,
  // a folder without "__", and one with two of them, where a__b__c could be split in two ways.
  // None of the files exists; the path alone decides.
  for (const fs::path& path :
       {elsewhere / "owner__name" / "Model-Q4_K_M.gguf", folder().parent_path() / "plain" / "M.gguf",
        folder().parent_path() / "a__b__c" / "M.gguf"}) {
    auto answer = fetch_mmproj(state_, host_, path, options_);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), kHandImported) << path;
  }
  EXPECT_TRUE(hub_.requests().empty());
}

TEST_F(FetchMmprojTest, FetchesTheF16ProjectorOnceAndChecksIt) {
  const fs::path model = local_model();
  auto answer = fetch_mmproj(state_, host_, model, options_);
  ASSERT_TRUE(answer) << answer.error();
  // F16 is taken although the Q8_0 projector comes first in the listing.
  EXPECT_EQ(*answer, (folder() / "mmproj-Model-F16.gguf").string());
  EXPECT_EQ(file_requests(), 1u);  // the model was present already

  auto again = fetch_mmproj(state_, host_, model, options_);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, *answer);
  EXPECT_EQ(file_requests(), 1u);
}

TEST_F(FetchMmprojTest, AMismatchKeepsTheFileAndNoProjectorMeansNoDownload) {
  // An output size of 2048 against the model's 4096. The length stays the same, so the download
  // itself completes and only the comparison of the two headers fails.
  projector_ = gguf_file(MiB + 100, "clip", 2048);
  hub_.set_repo("owner/name", {{"sub/Model-Q4_K_M.gguf", std::nullopt, model_.size()},
                               {"mmproj-Model-F16.gguf", projector_.size(), std::nullopt}});
  hub_.set_file("owner/name", "mmproj-Model-F16.gguf", projector_);
  const fs::path model = local_model();
  auto mismatch = fetch_mmproj(state_, host_, model, options_);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error(), kProjectorMismatch);
  EXPECT_TRUE(fs::exists(folder() / "mmproj-Model-F16.gguf"));

  // The mismatched projector is still in the folder, yet the answer follows the listing, which no
  // longer has one.
  hub_.set_repo("owner/name", {{"sub/Model-Q4_K_M.gguf", std::nullopt, model_.size()}});
  const std::size_t before = file_requests();
  auto none = fetch_mmproj(state_, host_, model, options_);
  ASSERT_FALSE(none);
  // The text opens with a fixed code, set off from the message by a bar.
  EXPECT_TRUE(none.error().starts_with("NO_MMPROJ|模型仓库 owner/name 里没有提供看图组件")) << none.error();
  EXPECT_EQ(file_requests(), before);
}

}  // namespace
}  // namespace quillark
