// `install_engine`, `engine_check` and `engine_status` through the dispatcher, against a local release
// server that serves GitHub-shaped lists, the mirror's releases.json, a line's list and a real archive:
// the `llama-server` of scripts/test-engine packed as a Linux release.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "app/app_state.h"
#include "archive_writer.h"
#include "commands/dispatch.h"
#include "download/finalise.h"
#include "download/progress.h"
#include "engine/engine_commands.h"
#include "engine/engine_record.h"
#include "settings/settings_file.h"
#include "settings/settings_store.h"
#include "support/local_server.h"
#include "support/release_server.h"
#include "support/temp_dir.h"
#include "util/file_read.h"

namespace quillark {
namespace {

namespace fs = std::filesystem;
using testing::file_entry;
using testing::folder_entry;
using ::testing::HasSubstr;
using testing::link_entry;
using testing::LocalServer;
using ::testing::StartsWith;
using testing::TempDir;

// Records every event; `on_event` runs on the emitting thread.
class RecordingHost final : public CommandHost {
 public:
  // The event is stored before the hook runs, so a hook that looks at `events()` finds it there.
  void emit(std::string_view name, Json payload) override {
    std::function<void(const Json&)> hook;
    {
      std::lock_guard lock(mutex_);
      events_.push_back(payload);
      // Copied under the lock and called after it is released. A hook may start another command
      // that emits in turn, and the mutex is not recursive, so calling it here could deadlock.
      hook = on_event;
    }
    (void)name;
    if (hook) hook(payload);
  }
  // Returns a copy, so callers can go through it without the lock while a worker thread still
  // emits.
  std::vector<Json> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // Takes no lock itself because `events()` does; locking here as well would deadlock. It relies
  // on recorded events carrying a `status`.
  std::vector<Json> with_status(const std::string& status) const {
    std::vector<Json> out;
    for (const Json& e : events()) {
      if (e["status"] == status) out.push_back(e);
    }
    return out;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
  }
  // Set it before the command starts: `emit` reads it under the mutex, but the assignment in a
  // test takes no lock.
  std::function<void(const Json&)> on_event;

 private:
  mutable std::mutex mutex_;
  std::vector<Json> events_;
};

// The real engine packed as a Linux release archive: a top folder, the server, and a library with its
// version links (the test build is static, so they are only there to be kept).
std::string engine_archive(const std::string& top, const std::string& server_bytes) {
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  TempDir dir;
  // Split in two because `E` is a hex digit: written as one literal, the escape would swallow it.
  // The last two bytes mark a 64-bit, little-endian ELF file.
  std::string lib =
      "\x7f"
      "ELF\x02\x01";
  // Pads up to offset 18, where an ELF header keeps its machine number.
  lib.resize(18, '\0');
  // 0x3e is x86-64, low byte first. The length is given because the second byte is zero and would
  // end a C string. The padding after it fills the 64 bytes of a 64-bit header.
  lib += std::string("\x3e\x00", 2);
  lib.resize(64, '\0');
  testing::write_archive(
      dir / "a.tar.gz",
      {folder_entry(top + "/"), file_entry(top + "/llama-server", server_bytes, 0755),
       file_entry(top + "/libggml-base.so.0.0.1", lib), link_entry(top + "/libggml-base.so.0", "libggml-base.so.0.0.1"),
       link_entry(top + "/libggml-base.so", "libggml-base.so.0")},
      false);
  // Read into memory before `dir` goes out of scope and removes the file.
  return *read_whole_file(dir / "a.tar.gz");
}

// `file_sha256` takes a path, so the bytes pass through a temporary file.
std::string sha256_of(const std::string& bytes) {
  TempDir dir;
  return *file_sha256(dir.write("f", bytes));
}

// The name carries what the tests expect back: tag b1, variant cpu, and a build for x64 Ubuntu.
const char* kArchive = "llama-b1-bin-ubuntu-x64.tar.gz";

// The real engine is packed once for the suite; each test then gets its own release server, data
// folder and dispatcher. Sources, server addresses and hardware are all replaced, so neither the
// network nor the machine decides a result.
class EngineInstall : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const char* server = std::getenv("QUILLARK_LLAMA_SERVER");
    // Leaves the pointer null. The decision to skip or fail is left to `SetUp`, which runs for
    // each test.
    if (server == nullptr || !fs::exists(server)) return;
    real_archive_ = new std::string(engine_archive("llama-b1", *read_whole_file(server)));
  }

  void SetUp() override {
    if (real_archive_ == nullptr) {
      const char* ci = std::getenv("CI");
      // On CI a missing engine is a failure, so these tests cannot silently drop out; elsewhere
      // they are skipped. Both macros return from the function, so nothing below runs without an
      // archive.
      if (ci != nullptr && std::string(ci) == "true") GTEST_FAIL() << "QUILLARK_LLAMA_SERVER missing";
      GTEST_SKIP() << "no real engine (scripts/test-engine)";
    }
    // A copy per test, because one test replaces it with another build.
    archive_ = *real_archive_;
    releases_.set_file(kArchive, archive_);
    releases_.start();
    Settings settings;
    // No line by default, which leaves GitHub and the mirror; `use_line` adds the third source.
    settings.accel_lines = {};
    // Entries that a successful install has to clear and a failed or cancelled one has to keep.
    settings.safe_levels = {{"/m/a.gguf", 2}};
    settings.no_fit = {"/m/a.gguf"};
    state_ = std::make_unique<AppState>(settings);
    options_.origins = {releases_.github_api(), releases_.github_web(), releases_.modelscope()};
    options_.dirs = DataDirs{std::nullopt, dir_ / "data"};
    options_.servers.resolve = [](const std::string&) -> Result<std::vector<std::string>> {
      return std::vector<std::string>{"127.0.0.2", "127.0.0.1"};
    };
    // A fixed answer, so the variant is "cpu" whatever graphics card the test machine has.
    options_.hardware.probe = [] {
      HardwareInfo hw;
      hw.backend = "cpu";
      return hw;
    };
    attach_engine_commands(registry_, options_);
    attach_download_commands(registry_);
    dispatcher_ = std::make_unique<Dispatcher>(*state_, host_, registry_);
  }

  // The list of a release with one archive, as each source shows it.
  std::string release_list(const std::string& tag, const std::string& name, std::size_t size,
                           const std::optional<std::string>& sha) const {
    return testing::ReleaseServer::release_list(tag, {releases_.asset_json(tag, name, size, sha)});
  }

  void use_line() {
    // A failed `ASSERT` here leaves only this helper; the test that called it goes on.
    ASSERT_TRUE(update_settings(state_->settings, *options_.dirs, [&](Settings& s) {
      s.accel_lines = {releases_.line()};
      return true;
    }));
  }

  // Blocks until the responder fires. The promise is local, so a hook may call this again from the
  // emitting thread while an outer call is still waiting.
  Result<Json> call(const std::string& name, Json args = Json::object()) {
    std::promise<Result<Json>> answer;
    auto future = answer.get_future();
    EXPECT_TRUE(dispatcher_->dispatch_command(name, std::move(args),
                                              Responder([&](Result<Json> r) { answer.set_value(std::move(r)); })));
    return future.get();
  }

  fs::path engines() const { return dir_ / "data/Quillark/engines"; }
  std::optional<EngineInfo> record() const { return read_engine_info({engines(), std::nullopt}); }
  int requests_to(const std::string& prefix) const { return releases_.requests_to(prefix); }
  std::vector<std::string> hidden_entries() const {
    std::vector<std::string> out;
    // Throws when the engines folder does not exist, so use it only after an install has created
    // it.
    for (const auto& e : fs::directory_iterator(engines())) {
      if (e.path().filename().string().starts_with(".")) out.push_back(e.path().filename());
    }
    return out;
  }

  // Null means no real engine was found. The archive is kept until the process ends, as later
  // tests copy from it.
  static std::string* real_archive_;
  std::string archive_;
  // Has to stay above `data_home_`, whose initialiser uses it; members are built in the order they
  // are declared.
  TempDir dir_;
  // `engine_status` reads the process's data folder: the same one here.
  testing::ScopedEnv data_home_{"XDG_DATA_HOME", (dir_ / "data").string()};
  testing::ReleaseServer releases_{"ggml-org/llama.cpp"};
  std::unique_ptr<AppState> state_;
  EngineCommandOptions options_;
  RecordingHost host_;
  CommandRegistry registry_;
  std::unique_ptr<Dispatcher> dispatcher_;
};

std::string* EngineInstall::real_archive_ = nullptr;

TEST_F(EngineInstall, FallsBackOverSourcesAndServersThenChecksTheRealEngine) {
  use_line();
  releases_.set_github_list("[]", {429});
  releases_.set_mirror_list("[]");
  // The only list with a release. It has no digest, so the size is all that it says about the
  // file.
  releases_.set_line_list(release_list("b1", kArchive, archive_.size(), std::nullopt));
  // The archive is missing at GitHub and at the mirror too, although their lists gave nothing: the
  // download still tries them first, in order.
  releases_.set_mode("github", "missing");
  releases_.set_mode("mirror", "missing");

  Result<Json> reply = call("install_engine", Json{{"force", nullptr}});
  ASSERT_TRUE(reply) << reply.error();
  // Folder of tag and variant first, then the top folder inside the archive, which is kept.
  const std::string server = (engines() / "b1-cpu/llama-b1/llama-server").string();
  EXPECT_EQ(reply->dump(), Json({{"tag", "b1"}, {"variant", "cpu"}, {"server_path", server}}).dump());
  EXPECT_EQ(record(), (EngineInfo{"b1", "cpu", server}));
  // The link arrives as a link with its relative target, not as a copy of the library.
  EXPECT_EQ(fs::read_symlink(engines() / "b1-cpu/llama-b1/libggml-base.so"), "libggml-base.so.0");
  EXPECT_FALSE(fs::exists(engines() / "downloads" / kArchive));
  EXPECT_TRUE(hidden_entries().empty());

  // Downloads: GitHub (404), the mirror (404), the line's first server (nothing listens on 127.0.0.2),
  // its second server.
  EXPECT_EQ(requests_to("/web/"), 1);
  EXPECT_EQ(requests_to("/ms/models/varnostel/llama.cpp-releases/resolve/master/llama.cpp/b1/"), 1);
  EXPECT_EQ(requests_to("/gh/"), 1);
  const auto done = host_.with_status("done");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0]["route"], "镜像 · 线路1 · 服务器2");
  EXPECT_EQ(done[0]["id"], "engine");
  EXPECT_TRUE(host_.with_status("error").empty());
  EXPECT_TRUE(settings_snapshot(*state_).safe_levels.empty());
  EXPECT_TRUE(settings_snapshot(*state_).no_fit.empty());

  Result<Json> check = call("engine_check");
  ASSERT_TRUE(check) << check.error();
  // The real engine is a CPU build, so the check has to say no to the GPU and yet not call the
  // result unknown.
  EXPECT_EQ((*check)["gpu_ok"], false) << check->dump();
  EXPECT_EQ((*check)["unknown"], false) << check->dump();
  // The made-up library passes as well, because its header names the same processor as the server.
  EXPECT_EQ((*check)["bad_arch"], Json::array());
  EXPECT_EQ(call("engine_status")->dump(), reply->dump());
}

TEST_F(EngineInstall, EverySourceFailingIsOneText) {
  use_line();
  // Three different faults, one per source: an HTTP error, JSON that breaks off after its first
  // character, and a valid list without releases. The text has to give each its own reason, in the
  // order they were tried.
  releases_.set_github_list("[]", {403});
  releases_.set_mirror_list("{");
  releases_.set_line_list("[]");
  Result<Json> reply = call("install_engine");
  ASSERT_FALSE(reply);
  EXPECT_THAT(reply.error(),
              StartsWith("获取 llama.cpp 版本失败（GitHub 官方：HTTP 403（GitHub 接口访问次数超限）；"
                         "国内源（免费）：解析版本信息失败：EOF while parsing an object at line 1 column 1；"
                         "镜像 · 线路1：没有版本信息）。可以稍后再试，或用「手动导入引擎」"));
  const auto errors = host_.with_status("error");
  // One event for the whole failure, with the same text as the reply, and not one per source.
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0]["message"], reply.error());
  EXPECT_EQ(errors[0]["id"], "engine");
  EXPECT_FALSE(settings_snapshot(*state_).safe_levels.empty());  // kept after a failure
}

TEST_F(EngineInstall, DigestFromGitHubRefusesWrongFilesAndTheNextSourceServes) {
  use_line();
  const std::string sha = sha256_of(archive_);
  // The first list fails; the digest look-up then succeeds.
  releases_.set_github_list(release_list("b1", kArchive, archive_.size(), sha), {500, 200});
  // The release is found here but without a digest, so only the second answer from GitHub can show
  // that a file is wrong.
  releases_.set_mirror_list(release_list("b1", kArchive, archive_.size(), std::nullopt));
  releases_.set_mode("github", "corrupt");
  releases_.set_mode("mirror", "corrupt");

  Result<Json> reply = call("install_engine");
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ((*reply)["tag"], "b1");
  // One request per source: a file with the wrong digest is not fetched again from the same place,
  // the next source takes over.
  EXPECT_EQ(requests_to("/web/"), 1);
  EXPECT_EQ(requests_to("/ms/models/varnostel/llama.cpp-releases/resolve/master/llama.cpp/b1/"), 1);
  EXPECT_EQ(requests_to("/gh/"), 1);  // server 1 refused the connection
  EXPECT_TRUE(host_.with_status("error").empty());

  // Without the right file anywhere the routes' errors make the text.
  releases_.set_mode("line", "corrupt");
  // Sets the answers up anew, 500 and then 200, because the first install already went through
  // them.
  releases_.set_github_list(release_list("b1", kArchive, archive_.size(), sha), {500, 200});
  // b1 is installed by now and would simply be kept; `force` is what makes it download again.
  reply = call("install_engine", Json{{"force", true}});
  ASSERT_FALSE(reply);
  EXPECT_THAT(reply.error(),
              StartsWith("引擎下载失败（GitHub 官方：" + std::string(kSha256Mismatch) + "；国内源（免费）："));
  // The first server fails on the connection, whose wording is left open; only its label and place
  // in the text are checked.
  EXPECT_THAT(reply.error(), HasSubstr("；镜像 · 线路1 · 服务器1："));
  EXPECT_THAT(reply.error(),
              HasSubstr("；镜像 · 线路1 · 服务器2：" + std::string(kSha256Mismatch) + "）。可以用「手动导入引擎」"));
  EXPECT_EQ(record()->tag, "b1");  // the installed engine stays
}

TEST_F(EngineInstall, KeepsTheSameBuildReinstallsWithForceAndRefusesAnotherProcessor) {
  releases_.set_github_list(release_list("b1", kArchive, archive_.size(), sha256_of(archive_)));
  ASSERT_TRUE(call("install_engine"));
  const fs::path folder = engines() / "b1-cpu";
  // The first install cleared the fall-backs, so a new one is set to show that keeping the same
  // build clears them too.
  ASSERT_TRUE(update_settings(state_->settings, *options_.dirs, [](Settings& s) {
    s.no_spec = {"/m/b.gguf"};
    return true;
  }));

  // The same build: kept, nothing downloaded, the fall-backs cleared all the same.
  const int downloads = requests_to("/web/");
  Result<Json> kept = call("install_engine");
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_EQ(requests_to("/web/"), downloads);
  EXPECT_TRUE(settings_snapshot(*state_).no_spec.empty());

  // With force: a fresh unpack takes the folder's place.
  TempDir scratch;
  // A file that no archive contains. It would survive an unpack over the old folder, so its
  // absence later proves the folder was replaced.
  fs::copy_file(scratch.write("marker", "m"), folder / "marker");
  ASSERT_TRUE(call("install_engine", Json{{"force", true}}));
  // Exactly one more: the archive is fetched again and not taken from an earlier download.
  EXPECT_EQ(requests_to("/web/"), downloads + 1);
  EXPECT_FALSE(fs::exists(folder / "marker"));
  EXPECT_TRUE(fs::exists(folder / "llama-b1/llama-server"));
  EXPECT_TRUE(hidden_entries().empty());

  // A newer release built for ARM64: unpacked, refused, removed; the installed engine stays current.
  std::string arm =
      "\x7f"
      "ELF\x02\x01";
  arm.resize(18, '\0');
  // 0xb7 is the ELF machine number of ARM64, at the same offset 18 as in `engine_archive`.
  arm += std::string("\xb7\x00", 2);
  arm.resize(64, '\0');
  // Only the server is ARM64; the library packed with it stays x86-64. That is why the refusal
  // names `llama-server` alone.
  archive_ = engine_archive("llama-b2", arm);
  releases_.set_file("llama-b2-bin-ubuntu-x64.tar.gz", archive_);
  // The digest fits the file, so the download itself succeeds and the refusal can only come from
  // the processor check after the unpack.
  releases_.set_github_list(release_list("b2", "llama-b2-bin-ubuntu-x64.tar.gz", archive_.size(), sha256_of(archive_)));
  Result<Json> refused = call("install_engine");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "下载到的引擎文件架构不对（llama-server（ARM64）），已经删掉没有安装。请稍后重试，或换「Vulkan 版」");
  EXPECT_FALSE(fs::exists(engines() / "b2-cpu"));
  EXPECT_TRUE(hidden_entries().empty());
  EXPECT_EQ(record()->tag, "b1");
  EXPECT_TRUE(fs::exists(record()->server_path));
}

TEST_F(EngineInstall, CancelAnswersCancelledAndASecondInstallIsRefusedMeanwhile) {
  releases_.set_github_list(release_list("b1", kArchive, archive_.size(), std::nullopt));
  // Slows the download down, so the install is still running when the hook acts.
  releases_.set_mode("github", "slow");
  std::promise<Result<Json>> second;
  std::atomic<bool> fired{false};
  host_.on_event = [&](const Json& e) {
    // The status is tested first, so other events do not use up the flag. `exchange` then lets one
    // event through; a second `set_value` on the promise would throw.
    if (e["status"] != "downloading" || fired.exchange(true)) return;
    // Runs on the thread that emits for the first install and holds it up, so the second install
    // must be refused at once and not wait for the first to end.
    second.set_value(call("install_engine"));
    // Cancels only after the second answer is in, which guarantees that the second call met a
    // running install.
    cancel_download(state_->download_flags, "engine");
  };
  Result<Json> reply = call("install_engine");
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "已取消");
  EXPECT_EQ(second.get_future().get(), Result<Json>(Err("引擎正在安装")));
  // A cancelled install answers its caller with a text but sends no error event.
  EXPECT_TRUE(host_.with_status("error").empty());
  EXPECT_EQ(record(), std::nullopt);
  EXPECT_FALSE(settings_snapshot(*state_).safe_levels.empty());
}

TEST_F(EngineInstall, NoBuildForThisSystemNamesItsArchives) {
  // b3 has builds for other systems only. The second release does hold a fitting archive, but its
  // tag would lead out of the engines folder, so it must not be chosen.
  releases_.set_github_list(
      R"([{"tag_name": "b3", "assets": [)" + releases_.asset_json("b3", "llama-b3-bin-ubuntu-arm64.tar.gz", 1, {}) +
      "," + releases_.asset_json("b3", "llama-b3-bin-win-cpu-x64.zip", 1, {}) + "]}, " +
      R"({"tag_name": "../../x", "assets": [)" + releases_.asset_json("b4", kArchive, 1, {}) + "]}]");
  Result<Json> reply = call("install_engine");
  ASSERT_FALSE(reply);
  EXPECT_EQ(
      reply.error(),
      "在 llama.cpp 的发布页里没找到适合这台电脑的引擎包（b3 里对应本系统的包：llama-b3-bin-ubuntu-arm64.tar.gz）");
  // The choice fails on the list alone, before a download is tried.
  EXPECT_EQ(requests_to("/web/"), 0);
}

}  // namespace
}  // namespace quillark
