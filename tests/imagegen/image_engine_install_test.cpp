// `install_image_engine`, `import_image_engine_zip` and `image_engine_status` through the dispatcher:
// the installer against a local release server (GitHub, the mirror, a download line) carrying ZIP
// archives of a stand-in `sd-server` script, the import with scripted dialogs; the name rules as tables.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "app/app_state.h"
#include "commands/dispatch.h"
#include "download/finalise.h"
#include "download/progress.h"
#include "engine/archive_writer.h"
#include "engine/engine_record.h"
#include "engine/failed_imports.h"
#include "imagegen/engine/image_engine_import.h"
#include "imagegen/engine/image_engine_install.h"
#include "imagegen/image_engine_setup_commands.h"
#include "support/release_server.h"
#include "support/scripted_dialogs.h"
#include "support/temp_dir.h"
#include "util/file_read.h"

namespace quillark {
namespace {

namespace fs = std::filesystem;
using testing::ArchiveEntry;
using testing::file_entry;
using testing::folder_entry;
using ::testing::HasSubstr;
using testing::link_entry;
using testing::ReleaseServer;
using ::testing::StartsWith;
using testing::TempDir;

// ---- Name rules ----

Asset asset(std::string name) { return Asset{std::move(name), 1, "https://example.invalid/" + name, std::nullopt}; }

// Keeps the names in the given order, which matters because the choice tests rely on the position
// of releases and archives.
Release release(std::string tag, const std::vector<std::string>& names) {
  Release r{std::move(tag), {}};
  for (const std::string& name : names) r.assets.push_back(asset(name));
  return r;
}

TEST(ImageEngineBuildChoice, BackendsOverLinuxAndWindowsNames) {
  const std::string linux_cpu = "sd-master-5b7c9b3-bin-Linux-Ubuntu-24.04-x86_64.zip";
  const std::string linux_vulkan = "sd-master-5b7c9b3-bin-Linux-Ubuntu-24.04-x86_64-vulkan.zip";
  const std::string linux_cuda = "sd-master-5b7c9b3-bin-Linux-Ubuntu-24.04-x86_64-cuda.zip";
  const std::string linux_rocm = "sd-master-5b7c9b3-bin-Linux-Ubuntu-24.04-x86_64-rocm.zip";
  // The wanted cpu build comes after the runtime, rocm and vulkan archives, so taking the first
  // Linux name would give a wrong answer.
  const std::vector<std::string> linux_release = {"cudart-sd-bin-win-cu12-x64.zip", linux_rocm, linux_vulkan, linux_cpu,
                                                  "sd-master-5b7c9b3-bin-win-cpu-x64.zip"};
  // One row: the releases in list order, the requested backend and the system's name rules, then
  // the expected choice. An empty `name` means that no build may be chosen, and the variant is
  // then not checked.
  struct Case {
    const char* what;
    std::vector<Release> releases;
    std::string backend;
    ImageEngineAssets assets;
    std::optional<std::string> name;  // the chosen archive
    std::string variant;
    std::optional<std::string> cudart;
  };
  // Two rules meet in the rows. Within a release the choice falls back from cuda to vulkan to cpu;
  // across releases the first with any usable build wins. So with vulkan in t1 and cuda in t2, a
  // cuda request gets t1's vulkan build.
  const std::vector<Case> cases = {
      // clang-format off
      {"cpu: the plain build, not rocm or vulkan", {release("t", linux_release)}, "cpu", linux_image_engine_assets(),
       linux_cpu, "cpu", {}},
      {"metal counts as cpu", {release("t", linux_release)}, "metal", linux_image_engine_assets(), linux_cpu, "cpu", {}},
      // clang-format on
      {"vulkan", {release("t", linux_release)}, "vulkan", linux_image_engine_assets(), linux_vulkan, "vulkan", {}},
      {"cuda without a CUDA build falls to vulkan",
       {release("t", linux_release)},
       "cuda",
       linux_image_engine_assets(),
       linux_vulkan,
       "vulkan",
       {}},
      // clang-format off
      {"vulkan without one falls to cpu", {release("t", {linux_cpu, linux_cuda})}, "vulkan",
       linux_image_engine_assets(), linux_cpu, "cpu", {}},
      // clang-format on
      {"only rocm: none", {release("t", {linux_rocm})}, "cpu", linux_image_engine_assets(), {}, "", {}},
      {"a release without one is passed over",
       {release("t1", {"sd-t1-bin-win-cpu-x64.zip"}), release("t2", {linux_cpu})},
       "cpu",
       linux_image_engine_assets(),
       linux_cpu,
       "cpu",
       {}},
      {"windows cuda with its runtime; upper-case names count, a .ZIP runtime does not",
       {release("t", {"CUDART-SD-BIN-WIN-CU12-X64.ZIP", "cudart-SD-bin-win-cu12-x64.zip",
                      "SD-MASTER-BIN-WIN-CUDA12-X64.ZIP"})},
       "cuda",
       windows_image_engine_assets(),
       "SD-MASTER-BIN-WIN-CUDA12-X64.ZIP",
       "cuda",
       "cudart-SD-bin-win-cu12-x64.zip"},
      {"windows cuda: the first release's vulkan beats a later release's cuda",
       // clang-format off
       {release("t1", {"sd-t1-bin-win-vulkan-x64.zip"}), release("t2", {"sd-t2-bin-win-cuda12-x64.zip"})}, "cuda",
       windows_image_engine_assets(), "sd-t1-bin-win-vulkan-x64.zip", "vulkan", {}},
      {"not sd-, not .zip", {release("t", {"sdx-bin-win-cpu-x64.zip", "sd-bin-win-cpu-x64.7z"})}, "cpu",
       windows_image_engine_assets(), {}, "", {}},
      // clang-format on
  };
  for (const Case& c : cases) {
    const std::optional<ImageEngineBuild> build = choose_image_engine_build(c.releases, c.backend, c.assets);
    // Stops the test on a mismatch, because the lines below dereference both optionals. When
    // neither has a value the row is finished.
    ASSERT_EQ(build.has_value(), c.name.has_value()) << c.what;
    if (!build) continue;
    EXPECT_EQ(build->asset.name, *c.name) << c.what;
    EXPECT_EQ(build->variant, c.variant) << c.what;
    // Turns the optional asset into an optional name, so a missing runtime and an unexpected one
    // both show up as a difference.
    EXPECT_EQ(build->cudart ? std::optional(build->cudart->name) : std::nullopt, c.cudart) << c.what;
  }
}

TEST(ImageEngineImportNames, TagAndVariant) {
  struct Case {
    std::string name;
    std::string tag;
    std::string variant;
  };
  // The tag is the text between the `sd-` prefix and `-bin-`: `sd-x-bin-macos-arm64.zip` gives
  // `x`. A repeated `sd-` is dropped too. A tag of 39 characters is kept, while 40 or none gives
  // `manual`. A name without the prefix serves as the tag itself.
  const std::vector<Case> cases = {
      {"sd-master-5b7c9b3-bin-win-cuda12-x64.zip", "master-5b7c9b3", "cuda"},
      {"sd-master-5b7c9b3-bin-Linux-Ubuntu-24.04-x86_64-vulkan.zip", "master-5b7c9b3", "vulkan"},
      {"sd-master-5b7c9b3-bin-Linux-Ubuntu-24.04-x86_64.zip", "master-5b7c9b3", "cpu"},
      {"sd-sd-master-abc-bin-win-rocm-x64.zip", "master-abc", "rocm"},
      {"sd-x-bin-chip-x64.zip", "x", "rocm"},  // "hip" inside another word
      {"sd-x-bin-macos-arm64.zip", "x", "metal"},
      {"my-engine.zip", "my-engine.zip", "cpu"},
      {"sd-" + std::string(39, 'a') + "-bin-x.zip", std::string(39, 'a'), "cpu"},
      {"sd-" + std::string(40, 'a') + "-bin-x.zip", "manual", "cpu"},
      {"sd--bin-x.zip", "manual", "cpu"},
  };
  for (const Case& c : cases) {
    // Both rules are given the lower-cased file name without its folder, so `x86_64-Linux`
    // spellings and parent folders cannot affect the result.
    const std::string lower = lower_file_name(fs::path("/some/where") / c.name);
    EXPECT_EQ(image_archive_tag(lower), c.tag) << c.name;
    EXPECT_EQ(image_archive_variant(lower), c.variant) << c.name;
  }
  // A path ending in a slash has no file name, and the result is empty rather than the last
  // folder's name.
  EXPECT_EQ(lower_file_name("/some/where/"), "");
}

// ---- Through the commands ----

// Records every event and answers dialogs from a script.
class Host final : public CommandHost {
 public:
  // The event name is ignored; tests tell events apart by the payload's status and id. The hook is
  // copied under the lock but called after it is released, because a hook may start another
  // command whose events come back here, and std::mutex cannot be locked twice by one thread.
  void emit(std::string_view, Json payload) override {
    std::function<void(const Json&)> hook;
    {
      std::lock_guard lock(mutex_);
      events_.push_back(payload);
      hook = on_event;
    }
    if (hook) hook(payload);
  }
  Dialogs* dialogs() override { return &scripted; }
  // Returns copies in the order of arrival, so the result stays valid while further events are
  // recorded.
  std::vector<Json> with_status(const std::string& status) const {
    std::lock_guard lock(mutex_);
    std::vector<Json> out;
    for (const Json& e : events_) {
      if (e["status"] == status) out.push_back(e);
    }
    return out;
  }
  // Tests assign this without the lock, so it has to be set before the command whose events it
  // should see.
  std::function<void(const Json&)> on_event;
  testing::ScriptedDialogs scripted;

 private:
  // Mutable so that the const with_status() can lock it as well.
  mutable std::mutex mutex_;
  std::vector<Json> events_;
};

const char* kRepository = "leejet/stable-diffusion.cpp";
// No backend suffix in the name, so this is the plain cpu build.
const char* kCpuArchive = "sd-master-1a2b3c4-bin-Linux-Ubuntu-24.04-x86_64.zip";
const char* kCudaArchive = "sd-master-1a2b3c4-bin-Linux-Ubuntu-24.04-x86_64-cuda.zip";
const char* kCudart = "cudart-sd-bin-Linux-cu12-x86_64.zip";

// A stand-in server: it lists `devices` for "--list-devices".
std::string engine_script(const std::string& devices) {
  // For any other argument the test fails and the script runs on to `exit 0`. The device text sits
  // inside single quotes, so it must not contain one.
  return "#!/bin/sh\n[ \"$1\" = --list-devices ] && printf '%s\\n' '" + devices + "'\nexit 0\n";
}

// The archive is built in a temporary folder that is deleted on return; the bytes are read into
// the result before that happens.
std::string zip_bytes(const std::vector<ArchiveEntry>& entries) {
  TempDir dir;
  testing::write_archive(dir / "a.zip", entries, true);
  return *read_whole_file(dir / "a.zip");
}

// A release archive with the server below a top folder.
std::string engine_zip(const std::string& script = engine_script("Available devices:")) {
  // The server carries mode 0755 so that it can be run after unpacking. The library beside it lets
  // tests check that the whole folder arrives and not only the server.
  return zip_bytes({folder_entry("build/"), folder_entry("build/bin/"), file_entry("build/bin/sd-server", script, 0755),
                    file_entry("build/bin/libstable-diffusion.so", "lib")});
}

// A release archive whose server is the stand-in engine with its scenario beside it: its device
// listing stalls far past the probe's limit.
std::string stalling_engine_zip() {
  // A function that returns a value cannot use ASSERT, so the check only records the failure and
  // value_or keeps the code below from dereferencing an empty result.
  const auto fake = read_whole_file(QUILLARK_FAKE_SD);
  EXPECT_TRUE(fake) << QUILLARK_FAKE_SD;
  return zip_bytes({folder_entry("build/"), folder_entry("build/bin/"),
                    file_entry("build/bin/sd-server", fake.value_or(""), 0755),
                    file_entry("build/bin/fake-sd.json", R"({"devices_stall_ms": 30000})"),
                    file_entry("build/bin/libstable-diffusion.so", "lib")});
}

// file_sha256 works on a path, so the bytes go through a temporary file.
std::string sha256_of(const std::string& bytes) {
  TempDir dir;
  return *file_sha256(dir.write("f", bytes));
}

class ImageEngineSetup : public ::testing::Test {
 protected:
  // The server is started before its addresses are read into the options below.
  ImageEngineSetup() : releases_(kRepository) {
    releases_.start();
    state_ = std::make_unique<AppState>(Settings{});
    options_.dirs = DataDirs{std::nullopt, dir_ / "share"};
    options_.origins = {releases_.github_api(), releases_.github_web(), releases_.modelscope()};
    // Each name resolves to two addresses, of which only the second has the test server. A
    // download over the line therefore has to move on to the next address.
    options_.servers.resolve = [](const std::string&) -> Result<std::vector<std::string>> {
      return std::vector<std::string>{"127.0.0.2", "127.0.0.1"};
    };
    // Reads `backend_` each time it is called, so a test can still change the backend after the
    // fixture is built.
    options_.hardware.probe = [this] {
      HardwareInfo hw;
      hw.backend = backend_;
      return hw;
    };
    // The stalling engine waits 30,000 ms, twenty times this limit, so the probe ends by its limit
    // and not by the engine's answer.
    options_.probe.cuda_probe_limit = std::chrono::milliseconds(1500);
    // Counts the requests to stop the engine instead of stopping anything, so the import test can
    // tell which calls got that far.
    options_.stop_engine = [this] { ++stops_; };
    // 64 MiB, or 67,108,864 bytes.
    options_.limits.max_bytes = 64u << 20;
    attach_image_engine_setup_commands(registry_, options_);
    attach_download_commands(registry_);
    dispatcher_ = std::make_unique<Dispatcher>(*state_, host_, registry_);
  }

  // Adds the server as a download line, which the fixture leaves out by default. The ASSERT leaves
  // only this helper, so a failure here does not end the calling test.
  void use_line() {
    ASSERT_TRUE(update_settings(state_->settings, *options_.dirs, [&](Settings& s) {
      s.accel_lines = {releases_.line()};
      return true;
    }));
  }

  // The release `tag` with these archives (name → bytes) on every source that serves files.
  std::string publish(const std::string& tag, const std::vector<std::pair<std::string, std::string>>& files,
                      bool digests = false) {
    std::vector<std::string> assets;
    // The listed size is taken from the bytes being served, so the two agree. The digest is
    // computed only on request, since most tests need the release without one. Which sources show
    // the returned list is up to the caller.
    for (const auto& [name, bytes] : files) {
      releases_.set_file(name, bytes);
      assets.push_back(
          releases_.asset_json(tag, name, bytes.size(), digests ? std::optional(sha256_of(bytes)) : std::nullopt));
    }
    return ReleaseServer::release_list(tag, assets);
  }

  // Runs a command and waits for its answer, whichever thread gives it. The promise is captured by
  // reference, which holds because get() does not return before the value is set. The command must
  // be registered, or nothing would set it.
  Result<Json> call(const std::string& name) {
    std::promise<Result<Json>> answer;
    auto future = answer.get_future();
    EXPECT_TRUE(dispatcher_->dispatch_command(name, Json::object(),
                                              Responder([&](Result<Json> r) { answer.set_value(std::move(r)); })));
    return future.get();
  }

  fs::path sd() const { return dir_ / "share/Quillark/engines/sd"; }
  // Reads the record from disk, so it shows what a later start would find and not what the reply
  // claimed.
  std::optional<ImgEngine> record() const {
    return read_image_engine_info(image_engine_record_options(*options_.dirs));
  }
  // Entries starting with a dot stand for unfinished work, and tests expect none after an install
  // or a refusal. The folder must exist, as the iterator throws otherwise.
  std::vector<std::string> hidden_entries() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(sd())) {
      if (e.path().filename().string().starts_with(".")) out.push_back(e.path().filename());
    }
    return out;
  }
  // A chat engine whose folder holds the three CUDA 12 runtime libraries.
  void chat_engine_with_cuda_runtime() {
    const fs::path server = dir_.write("share/Quillark/engines/b1-cuda-12.4/llama-server", "#!/bin/sh\n");
    // Each file holds its own name as content, so a test can tell a borrowed library from one out
    // of a release archive. The .13 file is a decoy that must not be borrowed.
    for (const char* lib : {"libcudart.so.12", "libcublas.so.12", "libcublasLt.so.12", "libcudart.so.13"}) {
      dir_.write(std::string("share/Quillark/engines/b1-cuda-12.4/") + lib, lib);
    }
    ASSERT_TRUE(
        write_engine_info({"b1", "cuda-12.4", server.string()}, {dir_ / "share/Quillark/engines", std::nullopt}));
  }

  TempDir dir_;
  ReleaseServer releases_;
  std::string backend_ = "cpu";
  // Atomic because the command may call the stop function from another thread than the test's.
  std::atomic<int> stops_{0};
  std::unique_ptr<AppState> state_;
  ImageEngineSetupOptions options_;
  Host host_;
  CommandRegistry registry_;
  // Declared after the state, host and registry it is built from, so it is destroyed before them.
  std::unique_ptr<Dispatcher> dispatcher_;
};

TEST_F(ImageEngineSetup, FallsBackOverSourcesAndServersAndRecordsTheEngine) {
  use_line();
  const std::string list = publish("master-1a2b3c4", {{kCpuArchive, engine_zip()}});
  // GitHub refuses its list and the mirror's list holds only a chat engine release, so the release
  // can be learned from the line alone.
  releases_.set_github_list(list, {429});  // every time
  releases_.set_mirror_list(R"([{"tag_name": "b1", "assets": [{"name": "llama-b1-bin-win-cpu-x64.zip", "size": 1,
                                 "browser_download_url": "x"}]}])");
  releases_.set_line_list(list);
  // The archive is missing on GitHub and the mirror as well, so the download has its own walk
  // through the sources, separate from the one for the list.
  releases_.set_mode("github", "missing");
  releases_.set_mode("mirror", "missing");

  Result<Json> reply = call("install_image_engine");
  ASSERT_TRUE(reply) << reply.error();
  const std::string server = (sd() / "master-1a2b3c4-cpu/build/bin/sd-server").string();
  EXPECT_EQ(reply->dump(), Json({{"tag", "master-1a2b3c4"}, {"variant", "cpu"}, {"server_path", server}}).dump());
  // The record file must match the serialised engine exactly, and the status command must then
  // give the same answer as the install.
  EXPECT_EQ(read_whole_file(sd() / "engine.json"), write_image_engine_info({"master-1a2b3c4", "cpu", server}));
  EXPECT_EQ(call("image_engine_status")->dump(), reply->dump());
  EXPECT_TRUE(fs::exists(sd() / "master-1a2b3c4-cpu/build/bin/libstable-diffusion.so"));
  // The downloaded archive is removed once it has been unpacked.
  EXPECT_FALSE(fs::exists(sd() / "downloads" / kCpuArchive));
  EXPECT_TRUE(hidden_entries().empty());

  // Downloads: GitHub (404), the mirror (404), the line's first server (nothing on 127.0.0.2), its second.
  EXPECT_EQ(releases_.requests_to("/web/"), 1);
  EXPECT_EQ(releases_.requests_to(releases_.mirror_files() + "master-1a2b3c4/"), 1);
  EXPECT_EQ(releases_.requests_to("/gh/"), 1);
  const auto done = host_.with_status("done");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0]["route"], "镜像 · 线路1 · 服务器2");
  EXPECT_EQ(done[0]["id"], "sdengine");
  // A source that fails while a later one succeeds is not reported as an error.
  EXPECT_TRUE(host_.with_status("error").empty());
}

TEST_F(ImageEngineSetup, NoUsableListAndNoBuildAreOneText) {
  use_line();
  releases_.set_github_list("[]", {403});
  releases_.set_mirror_list(R"([{"tag_name": "b1", "assets": [{"name": "llama-b1-bin-win-cpu-x64.zip", "size": 1,
                                 "browser_download_url": "x"}]}])");
  releases_.set_line_list("{");
  Result<Json> reply = call("install_image_engine");
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(),
            "获取画图引擎版本失败（GitHub 官方：HTTP 403（GitHub 接口访问次数超限）；"
            "国内源（免费）：没有画图引擎的版本信息（镜像服务可能需要更新）；"
            "镜像 · 线路1：解析版本信息失败：EOF while parsing an object at line 1 column 1）");
  // Three sources failed, but they make one event whose message equals the command's own error.
  const auto errors = host_.with_status("error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0]["id"], "sdengine");
  EXPECT_EQ(errors[0]["message"], reply.error());

  // Image engine releases, none for this system; a hostile tag is dropped before anything uses it.
  releases_.set_github_list(R"([{"tag_name": "../../x", "assets": [)" + releases_.asset_json("x", kCpuArchive, 1) +
                            "]}, " + R"({"tag_name": "t", "assets": [)" +
                            releases_.asset_json("t", "sd-t-bin-win-cpu-x64.zip", 1) + "]}]");
  reply = call("install_image_engine");
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "发布页里没找到 Linux 版画图引擎");
  // With no fitting build the install ends before any archive is requested.
  EXPECT_EQ(releases_.requests_to("/web/"), 0);
  // Seen from the engine folder, `../../x` is share/Quillark/x, so this is where the dropped tag
  // would have pointed.
  EXPECT_FALSE(fs::exists(dir_ / "share/Quillark/x"));
}

TEST_F(ImageEngineSetup, SameBuildIsKeptAMissingServerReinstallsAndABadDigestKeepsTheEngine) {
  releases_.set_github_list(publish("master-1a2b3c4", {{kCpuArchive, engine_zip()}}, true));
  ASSERT_TRUE(call("install_image_engine"));
  ASSERT_EQ(releases_.requests_to("/web/"), 1);

  // Installed already: the record at once, nothing fetched, no event.
  const std::size_t events = host_.with_status("done").size();
  // The recorded tag and variant match the release and the server file exists, so the record is
  // the answer. The two counts below show that nothing was fetched or reported.
  Result<Json> kept = call("install_image_engine");
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_EQ(releases_.requests_to("/web/"), 1);
  EXPECT_EQ(host_.with_status("done").size(), events);

  // The server deleted by hand: fetched again into a fresh folder.
  const fs::path server = sd() / "master-1a2b3c4-cpu/build/bin/sd-server";
  fs::remove(server);
  TempDir scratch;
  // The marker is not part of the archive. Its absence after the reinstall shows that the folder
  // was replaced and not unpacked over.
  fs::copy_file(scratch.write("marker", "m"), sd() / "master-1a2b3c4-cpu/marker");
  ASSERT_TRUE(call("install_image_engine"));
  EXPECT_EQ(releases_.requests_to("/web/"), 2);
  EXPECT_TRUE(fs::exists(server));
  EXPECT_FALSE(fs::exists(sd() / "master-1a2b3c4-cpu/marker"));

  // A newer release whose archive every source serves wrong: refused by its digest on every route.
  const std::string list =
      publish("master-2b3c4d5", {{"sd-master-2b3c4d5-bin-Linux-Ubuntu-24.04-x86_64.zip", engine_zip()}}, true);
  releases_.set_github_list(list);
  // Both sources serve altered bytes while the list keeps the true digest, so each download
  // completes and is then refused.
  releases_.set_mode("github", "corrupt");
  releases_.set_mode("mirror", "corrupt");
  Result<Json> refused = call("install_image_engine");
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error(),
              StartsWith("画图引擎下载失败（GitHub 官方：" + std::string(kSha256Mismatch) + "；国内源（免费）："));
  EXPECT_EQ(host_.with_status("error").back()["message"], refused.error());
  EXPECT_FALSE(fs::exists(sd() / "master-2b3c4d5-cpu"));
  // The refused release left the earlier engine recorded, so a failed update does not take away a
  // working one.
  EXPECT_EQ(record()->tag, "master-1a2b3c4");
  EXPECT_TRUE(hidden_entries().empty());
}

TEST_F(ImageEngineSetup, CancelAnswersCancelledWithoutErrorAndASecondInstallIsRefused) {
  releases_.set_github_list(publish("master-1a2b3c4", {{kCpuArchive, engine_zip()}}));
  // Slow delivery keeps the first install running while the hook acts on its progress event.
  releases_.set_mode("github", "slow");
  std::promise<Result<Json>> second;
  std::atomic<bool> fired{false};
  host_.on_event = [&](const Json& e) {
    // The status is tested first, so other events do not use up the flag. After that only the
    // first downloading event passes; setting the promise a second time would throw.
    if (e["status"] != "downloading" || fired.exchange(true)) return;
    // Runs inside the first install's own event and waits there, which works because the second
    // install is refused at once. The cancel comes afterwards, so the first is sure to be still
    // running when the second asks.
    second.set_value(call("install_image_engine"));
    cancel_download(state_->download_flags, "sdengine");
  };
  Result<Json> reply = call("install_image_engine");
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "已取消");
  EXPECT_EQ(second.get_future().get(), Result<Json>(Err("画图引擎正在安装")));
  // A cancel is not a failure: the caller gets an answer, but no error event is sent and no record
  // is written.
  EXPECT_TRUE(host_.with_status("error").empty());
  EXPECT_EQ(record(), std::nullopt);
  EXPECT_EQ(releases_.requests_to("/ms/"), 0);  // no later source was tried
}

TEST_F(ImageEngineSetup, HostileArchiveLeavesNothingOutsideAndTheRecordAsItWas) {
  // A working engine comes first, so the test can show that the refused archive changes neither
  // its record nor the record's text.
  releases_.set_github_list(publish("master-1a2b3c4", {{kCpuArchive, engine_zip()}}));
  ASSERT_TRUE(call("install_image_engine"));
  const std::optional<ImgEngine> before = record();
  const std::string record_text = *read_whole_file(sd() / "engine.json");

  const fs::path outside = dir_ / "outside-target";
  // Two entries climb out with `..`, one after an inner folder, and two are links that lead
  // outside. The only `sd-server` is such a link, which does not count as a server, hence the
  // error expected below.
  const std::string hostile =
      zip_bytes({file_entry("../escaped", "x"), file_entry("top/../../escaped-too", "x"),
                 link_entry("sd-server", outside.string()), link_entry("top/lib", "../../../")});
  releases_.set_github_list(publish("master-9", {{"sd-master-9-bin-Linux-Ubuntu-24.04-x86_64.zip", hostile}}));
  Result<Json> reply = call("install_image_engine");
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "解压后没找到 sd-server");
  for (const fs::path& p :
       {sd() / "../escaped", sd() / "escaped", sd() / "escaped-too", dir_.path() / "escaped", outside}) {
    // symlink_status looks at the entry itself. A plain exists() follows links and would report
    // false for a dangling link that had been left behind.
    EXPECT_FALSE(fs::exists(fs::symlink_status(p))) << p;
  }
  EXPECT_FALSE(fs::exists(sd() / "master-9-cpu"));
  EXPECT_TRUE(hidden_entries().empty());
  EXPECT_EQ(record(), before);
  EXPECT_EQ(read_whole_file(sd() / "engine.json"), record_text);
}

TEST_F(ImageEngineSetup, CudaBuildBorrowsTheChatRuntimeAndFetchesItsOwnWhenTheProbeHangs) {
  backend_ = "cuda";
  chat_engine_with_cuda_runtime();
  const std::string cudart = zip_bytes({file_entry("libcudart.so.12", "from the release")});
  releases_.set_github_list(publish(
      "master-1a2b3c4",
      {{kCudaArchive, engine_zip(engine_script("CUDA0: NVIDIA GeForce RTX 4090 (24563 MiB)"))}, {kCudart, cudart}}));

  Result<Json> reply = call("install_image_engine");
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ((*reply)["variant"], "cuda");
  const fs::path bin = sd() / "master-1a2b3c4-cuda/build/bin";
  // The content equals the file name, which is how the chat engine's copies are marked.
  for (const char* lib : {"libcudart.so.12", "libcublas.so.12", "libcublasLt.so.12"}) {
    EXPECT_EQ(read_whole_file(bin / lib), lib);
  }
  EXPECT_FALSE(fs::exists(bin / "libcudart.so.13"));
  // The probe succeeded with the borrowed libraries, so the release's runtime archive was never
  // requested.
  EXPECT_EQ(releases_.requests_to(std::string("/web/") + kRepository + "/releases/download/master-1a2b3c4/" + kCudart),
            0);

  // A build whose device listing never ends: the probe gives up and the release's runtime is fetched.
  fs::remove(bin / "sd-server");
  releases_.set_file(kCudaArchive, stalling_engine_zip());
  reply = call("install_image_engine");
  ASSERT_TRUE(reply) << reply.error();
  // The fetched runtime replaces the borrowed library of the same name. Its archive holds just
  // that one, so libcublas.so.12 is still the chat engine's copy.
  EXPECT_EQ(read_whole_file(bin / "libcudart.so.12"), "from the release");
  EXPECT_EQ(read_whole_file(bin / "libcublas.so.12"), "libcublas.so.12");
  // The call log proves that the new server was really started with this argument, so the runtime
  // was fetched after a probe and not instead of one.
  EXPECT_THAT(read_whole_file(bin / "calls.log").value_or(""), ::testing::HasSubstr(R"(["--list-devices"])"));
  EXPECT_FALSE(fs::exists(sd() / "downloads" / kCudart));
  EXPECT_TRUE(host_.with_status("error").empty());
}

TEST_F(ImageEngineSetup, ImportByDialogAndAFailedImportKeepsTheWorkingEngine) {
  TempDir picks;
  // Writes the archive and returns it as a dialog would, with both a URI and a local path. The
  // import needs the local path; a choice without one counts as nothing chosen.
  auto pick = [&](const std::string& name, const std::string& bytes) {
    const fs::path p = picks.write(name, bytes);
    return ChosenLocation{"file://" + p.string(), p.string()};
  };
  const ChosenLocation vulkan = pick("sd-master-5b7c9b3-bin-Linux-Ubuntu-24.04-x86_64-vulkan.zip", engine_zip());

  // Cancelled, or nothing local: null, the engine not stopped.
  host_.scripted.file_answers = {{}, {ChosenLocation{"https://example.invalid/x.zip", std::nullopt}}, {vulkan}};
  EXPECT_EQ(call("import_image_engine_zip"), Result<Json>(Json(nullptr)));
  EXPECT_EQ(call("import_image_engine_zip"), Result<Json>(Json(nullptr)));
  EXPECT_EQ(stops_.load(), 0);

  Result<Json> reply = call("import_image_engine_zip");
  ASSERT_TRUE(reply) << reply.error();
  const std::string server = (sd() / "master-5b7c9b3-vulkan/build/bin/sd-server").string();
  EXPECT_EQ(reply->dump(), Json({{"tag", "master-5b7c9b3"}, {"variant", "vulkan"}, {"server_path", server}}).dump());
  EXPECT_EQ(record(), (ImgEngine{"master-5b7c9b3", "vulkan", server}));
  // Only the third call got as far as stopping the engine; the cancelled dialog and the choice
  // without a local path did not.
  EXPECT_EQ(stops_.load(), 1);
  const OpenFilesRequest& asked = host_.scripted.open_requests.back();
  EXPECT_EQ(asked.title, kImageArchivesTitle);
  EXPECT_TRUE(asked.multiple);
  ASSERT_EQ(asked.filters.size(), 1u);
  EXPECT_EQ(asked.filters[0].name, kImageArchivesFilterName);
  EXPECT_TRUE(fs::exists(picks / "sd-master-5b7c9b3-bin-Linux-Ubuntu-24.04-x86_64-vulkan.zip"));  // left alone

  // The same tag and variant without a server, then only a runtime archive: refused, engine kept.
  const std::string broken_name = "sd-master-5b7c9b3-bin-Linux-Ubuntu-24.04-x86_64-vulkan.zip";
  // The broken archive goes into its own folder because it has the same file name as the good one,
  // which must not be overwritten.
  host_.scripted.file_answers = {{pick("other/" + broken_name, zip_bytes({file_entry("readme.txt", "x")}))},
                                 {pick(kCudart, zip_bytes({file_entry("libcudart.so.12", "x")}))}};
  Result<Json> failed = call("import_image_engine_zip");
  EXPECT_EQ(failed,
            Result<Json>(Err(
                "这个压缩包里没有 sd-server，请确认下载的是 stable-diffusion.cpp 对应系统的发布包（sd-…-bin-…zip）")));
  EXPECT_EQ(call("import_image_engine_zip"),
            Result<Json>(Err("请选择 stable-diffusion.cpp 的发布包（文件名以 sd- 开头的 zip）")));
  // One stop from the successful import and one from each refusal: the engine is stopped before an
  // archive is judged.
  EXPECT_EQ(stops_.load(), 3);
  EXPECT_EQ(record(), (ImgEngine{"master-5b7c9b3", "vulkan", server}));
  // The broken archive had the same tag and variant, so it aimed at this very folder. The library
  // still being here shows that the old content was not cleared for it.
  EXPECT_TRUE(fs::exists(sd() / "master-5b7c9b3-vulkan/build/bin/libstable-diffusion.so"));
  EXPECT_TRUE(hidden_entries().empty());

  // A runtime archive picked first and a CUDA build second: the runtime lands beside the server, and the
  // chat engine's libraries are not borrowed.
  chat_engine_with_cuda_runtime();
  host_.scripted.file_answers = {{pick(kCudart, zip_bytes({file_entry("libcudart.so.12", "picked")})),
                                  pick("sd-master-5b7c9b3-bin-win-cuda12-x64.zip", engine_zip())}};
  reply = call("import_image_engine_zip");
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ((*reply)["variant"], "cuda");
  const fs::path bin = sd() / "master-5b7c9b3-cuda/build/bin";
  EXPECT_EQ(read_whole_file(bin / "libcudart.so.12"), "picked");
  // The chat engine has this library, so its absence shows that a picked runtime turns borrowing
  // off, even for files the picked archive lacks.
  EXPECT_FALSE(fs::exists(bin / "libcublas.so.12"));

  // A CUDA build alone borrows them.
  host_.scripted.file_answers = {{pick("sd-master-6-bin-win-cuda12-x64.zip", engine_zip())}};
  ASSERT_TRUE(call("import_image_engine_zip"));
  EXPECT_EQ(read_whole_file(sd() / "master-6-cuda/build/bin/libcublasLt.so.12"), "libcublasLt.so.12");
}

// Every refused package, as the main archive over the working engine's folder and as a runtime archive
// beside a good main one: the image engine's folder (the engine, its record, no leftovers) stays byte
// for byte the same.
TEST_F(ImageEngineSetup, RefusedPackagesLeaveTheWorkingImageEngineByteForByte) {
  TempDir picks;
  const std::string stem = "sd-master-5b7c9b3-bin-Linux-Ubuntu-24.04-x86_64-vulkan";
  const fs::path good = picks.write(stem + ".zip", engine_zip());
  const ChosenLocation good_pick{"file://" + good.string(), good.string()};
  host_.scripted.file_answers = {{good_pick}};
  ASSERT_TRUE(call("import_image_engine_zip"));
  // Taken once after the good import; each refused package is compared with this same state, so
  // even a small change left by one of them is caught.
  const auto before = testing::folder_snapshot(sd());

  const char* no_server =
      "这个压缩包里没有 sd-server，请确认下载的是 stable-diffusion.cpp 对应系统的发布包（sd-…-bin-…zip）";
  for (const testing::FailedImport& bad :
       testing::failed_imports(picks / "bad", stem, "sd-server", no_server, options_.limits)) {
    for (const bool runtime : {false, true}) {
      // An archive refused only for lacking a server proves nothing as a runtime archive, since a
      // runtime has no server anyway.
      if (runtime && bad.names_no_server) continue;
      SCOPED_TRACE(bad.label + (runtime ? " (runtime archive)" : ""));
      const ChosenLocation bad_pick{"file://" + bad.archive.string(), bad.archive.string()};
      if (runtime) {
        // The `cudart-` name makes the import take the file for a runtime archive. The ending
        // follows the original's type, as a zip or a compressed tar.
        const fs::path renamed =
            picks / "runtime" /
            (std::string("cudart-sd-bin-Linux-cu12-x86_64") + (bad.archive.extension() == ".zip" ? ".zip" : ".tar.gz"));
        fs::create_directories(renamed.parent_path());
        // Packages of the same type share one renamed path, so each copy has to overwrite the one
        // before.
        fs::copy_file(bad.archive, renamed, fs::copy_options::overwrite_existing);
        host_.scripted.file_answers = {{good_pick, ChosenLocation{"file://" + renamed.string(), renamed.string()}}};
      } else {
        host_.scripted.file_answers = {{bad_pick}};
      }
      Result<Json> reply = call("import_image_engine_zip");
      ASSERT_FALSE(reply);
      // Some errors carry details that differ from run to run or by system, so for these only the
      // start of the text is compared.
      if (bad.prefix) {
        EXPECT_THAT(reply.error(), StartsWith(bad.error));
      } else {
        EXPECT_EQ(reply.error(), bad.error);
      }
      // With a runtime archive the main one beside it is good, so this also shows that the good
      // half is not installed alone.
      EXPECT_EQ(testing::folder_snapshot(sd()), before);
    }
  }
}

}  // namespace
}  // namespace quillark
