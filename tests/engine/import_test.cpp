// `import_engine_dir` and `import_engine_zip` through the dispatcher with scripted dialogs; the name
// rules of release archives as tables; small scripts stand in for the engine's "--version".
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>
#include <vector>

#include "app/app_state.h"
#include "archive_writer.h"
#include "commands/dispatch.h"
#include "engine/engine_commands.h"
#include "engine/engine_import.h"
#include "failed_imports.h"
#include "settings/settings_store.h"
#include "support/temp_dir.h"
#include "support/testhost_client.h"
#include "support/zip_writer.h"
#include "util/file_read.h"

namespace quillark {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using testing::file_entry;
using testing::link_entry;
using testing::TempDir;

// Drives the engine import end to end inside a temporary folder. The fixture seeds settings with a
// fall-back entry, attaches the commands and queues dialog answers; `call` sends a command by name
// and blocks until its responder fires, after which a test compares the reply, the record on disk,
// the unpacked files and the fall-backs in the settings. Answers must be queued before the command
// that opens the dialog, because each dialog takes the front one. The name rules are checked
// without the fixture, and the last test runs a separate host process because it has to be killed.
constexpr const char* kNoServer = "这个压缩包里没有 llama-server，请确认下的是 llama.cpp 对应系统的发布包";

// Answers are used up front to back, one per dialog. A dialog with nothing queued gets an error
// instead of a repeated answer, so an unexpected extra dialog shows up as a failed command.
class ScriptedDialogs final : public Dialogs {
 public:
  Result<std::optional<ChosenLocation>> pick_folder(const std::string& title) override {
    // Recorded before the queue is looked at, so a dialog without an answer still leaves its
    // title.
    titles.push_back(title);
    if (folders.empty()) return Err("no answer left");
    auto next = folders.front();
    folders.erase(folders.begin());
    return next;
  }
  // An import that asked where to save would fail here with a text of its own.
  Result<std::optional<ChosenLocation>> save_file(const std::string&, const std::string&) override {
    return Err("not scripted");
  }
  Result<std::vector<ChosenLocation>> open_files(const OpenFilesRequest& request) override {
    requests.push_back(request);
    if (files.empty()) return Err("no answer left");
    auto next = files.front();
    files.erase(files.begin());
    return next;
  }
  // `std::nullopt` stands for a cancelled dialog, which differs from an empty queue.
  std::vector<std::optional<ChosenLocation>> folders;
  // One inner list per dialog: `{{}}` is a single dialog closed without a choice, `{}` is no
  // answer at all.
  std::vector<std::vector<ChosenLocation>> files;
  std::vector<std::string> titles;
  std::vector<OpenFilesRequest> requests;
};

// Drops events, since these tests judge replies and files only, and exposes the dialogs by value
// so a test can queue answers through `host_.scripted`.
class DialogHost final : public CommandHost {
 public:
  void emit(std::string_view, Json) override {}
  Dialogs* dialogs() override { return &scripted; }
  ScriptedDialogs scripted;
};

std::string ascii_lower_name(std::string s) {
  // The cast to `unsigned char` matters: `std::tolower` is undefined for negative values, which
  // bytes above 0x7f become where `char` is signed.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The URI is joined without percent-encoding. The second field is the path on disk; the tests
// leave it `std::nullopt` for a remote location such as sftp.
ChosenLocation local(const fs::path& p) { return {"file://" + p.string(), p.string()}; }

// The line goes to stderr and sits inside single quotes, so it must not contain one. With another
// first argument the script prints nothing and exits with 1.
std::string engine_script(const std::string& version_line) {
  return "#!/bin/sh\n[ \"$1\" = --version ] && echo '" + version_line + "' >&2\n";
}

// `options_` is filled completely before the commands are attached, and the dispatcher is built
// last from the state, the host and the registry.
class EngineImport : public ::testing::Test {
 protected:
  EngineImport() {
    Settings settings;
    // One entry to lose: a successful import clears it, a cancelled or refused one must leave it,
    // and `fallbacks_kept` tells the two apart.
    settings.safe_levels = {{"/m/a.gguf", 1}};
    state_ = std::make_unique<AppState>(settings);
    options_.dirs = DataDirs{std::nullopt, dir_ / "data"};
    options_.probe.version_limit = std::chrono::milliseconds(2000);
    // 64 MiB. The archives of `failed_imports` scale with it: the bomb unpacks to 256 MiB, the
    // sparse entry declares 16 MiB.
    options_.limits.max_bytes = 64u << 20;
    attach_engine_commands(registry_, options_);
    dispatcher_ = std::make_unique<Dispatcher>(*state_, host_, registry_);
  }

  // The responder writes into a local promise, and waiting on the future keeps that promise alive
  // until the answer arrives. The wait has no time limit and a second answer would throw, so a
  // command has to answer exactly once.
  Result<Json> call(const std::string& name) {
    std::promise<Result<Json>> answer;
    auto future = answer.get_future();
    EXPECT_TRUE(dispatcher_->dispatch_command(name, Json::object(),
                                              Responder([&](Result<Json> r) { answer.set_value(std::move(r)); })));
    return future.get();
  }

  // Follows from `options_.dirs`: the second folder given there, then `Quillark/engines`. Both
  // have to change together.
  fs::path engines() const { return dir_ / "data/Quillark/engines"; }
  // Read from disk on each call, so it shows what a command really stored; `std::nullopt` means no
  // engine is recorded.
  std::optional<EngineInfo> record() const { return read_engine_info({engines(), std::nullopt}); }
  bool fallbacks_kept() const { return !settings_snapshot(*state_).safe_levels.empty(); }

  fs::path server_in(const std::string& folder, const std::string& version_line) {
    const fs::path p = dir_.write(folder + "/llama-server", engine_script(version_line));
    // Sets the mode to 0700, so the script can be run as the server.
    fs::permissions(p, fs::perms::owner_all);
    return p;
  }

  fs::path archive(const std::string& name, const std::vector<testing::ArchiveEntry>& entries) {
    const fs::path p = dir_ / "downloads" / name;
    fs::create_directories(p.parent_path());
    // The ending picks the format: `.tar.gz`, `.tgz` and a bare `.gz` give a compressed TAR, other
    // names a ZIP. The name is lowered first so `.GZ` counts too.
    testing::write_archive(p, entries, !ascii_lower_name(name).ends_with("gz"));
    return p;
  }

  TempDir dir_;
  std::unique_ptr<AppState> state_;
  EngineCommandOptions options_;
  DialogHost host_;
  CommandRegistry registry_;
  std::unique_ptr<Dispatcher> dispatcher_;
};

TEST_F(EngineImport, FolderVariantsFromLibraryNames) {
  struct Case {
    std::vector<std::string> files;
    std::string variant;
  };
  // The order of the rules shows in the rows: 13 wins over 12 when both are there, a numbered CUDA
  // library wins over `libggml-cuda.so`, upper case matches, and 12.4 is cut to its major number.
  // With no GPU library the result is "cpu".
  const std::vector<Case> cases = {
      {{"libcublas.so.13", "libcublas.so.12"}, "cuda-13"},
      {{"LIBCUDART.SO.12.4", "libggml-cuda.so"}, "cuda-12"},
      {{"libggml-cuda.so"}, "cuda"},
      {{"libggml-vulkan.so"}, "vulkan"},
      {{"libggml-cpu.so"}, "cpu"},
  };
  for (const Case& c : cases) {
    // A fresh folder per row, since a library left from an earlier row could win over the one
    // under test.
    TempDir dir;
    for (const auto& f : c.files) dir.write("e/" + f, "x");
    EXPECT_EQ(folder_variant(dir / "e"), c.variant) << c.files[0];
  }
  TempDir dir;
  fs::create_directories(dir / "e/ggml-vulkan");  // a folder counts like a file
  // The Windows rows are passed in, so their rules are tested on this system too. The same folder
  // then gains a CUDA runtime, which takes precedence over the Vulkan entry.
  EXPECT_EQ(folder_variant(dir / "e", windows_variant_rows()), "vulkan");
  dir.write("e/cudart64_12.dll", "x");
  EXPECT_EQ(folder_variant(dir / "e", windows_variant_rows()), "cuda-12");
  // A folder that does not exist is no error here; it gives the same result as one without GPU
  // libraries.
  EXPECT_EQ(folder_variant(dir / "missing"), "cpu");
}

TEST_F(EngineImport, FolderThroughTheDialog) {
  // The line holds two numbers. The tag comes from the build, 4521, and not from the version
  // 0.4.0.
  const fs::path server = server_in("unpacked/build/bin", "version: 0.4.0 (build 4521, commit abc)");
  dir_.write("unpacked/build/bin/libggml-vulkan.so", "x");
  // The top folder is picked while the server lies two levels down, so the import has to search
  // for it and look for libraries beside it.
  host_.scripted.folders = {local(dir_ / "unpacked")};
  Result<Json> reply = call("import_engine_dir");
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->dump(), Json({{"tag", "b4521"}, {"variant", "vulkan"}, {"server_path", server.string()}}).dump());
  EXPECT_EQ(record(), (EngineInfo{"b4521", "vulkan", server.string()}));
  EXPECT_THAT(host_.scripted.titles, ElementsAre("选择已有的 llama.cpp 文件夹（里面要有 llama-server）"));
  EXPECT_FALSE(fallbacks_kept());
}

TEST_F(EngineImport, FolderCancelledMissingOrHanging) {
  // Three dialogs in turn: a cancelled one, a location without a local path, and a local folder
  // without a server. The first two answer null, a success without a result; only the third is an
  // error.
  host_.scripted.folders = {std::nullopt, ChosenLocation{"sftp://h/x", std::nullopt}, local(dir_ / "empty")};
  fs::create_directories(dir_ / "empty");
  EXPECT_EQ(call("import_engine_dir"), Json(nullptr));
  EXPECT_EQ(call("import_engine_dir"), Json(nullptr));
  EXPECT_EQ(call("import_engine_dir"),
            Result<Json>(Err("这个文件夹里没有 llama-server，请选 llama.cpp 解压后的那个文件夹")));
  EXPECT_EQ(record(), std::nullopt);
  EXPECT_TRUE(fallbacks_kept());

  // An executable that never ends is stopped; the tag is then "local". One without its exec bit gets it.
  const fs::path hanging = dir_.write("hang/llama-server", "#!/bin/sh\nexec sleep 600\n");
  // Calls the folder check directly with its own 200 ms limit. The script uses `exec`, so the
  // process stopped is `sleep` itself and not a shell that would leave it running.
  EngineImportOptions quick{{engines(), std::nullopt}, {}};
  quick.probe.version_limit = std::chrono::milliseconds(200);
  Result<EngineInfo> info = check_engine_folder(dir_ / "hang", quick);
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(info->tag, "local");
  EXPECT_EQ(info->variant, "cpu");
  EXPECT_TRUE((fs::status(hanging).permissions() & fs::perms::owner_exec) != fs::perms::none);
}

TEST(ArchiveNames, StemVariantAndTag) {
  struct Case {
    const char* name;
    const char* tag;
    const char* variant;
  };
  // A tag needs digits: in `llama-b-b12-…` the lone `b` is passed over and b12 is found. A number
  // at the very end of the stem (`llama-b4521.ZIP`) gives "manual". `cuda12` without a dash yields
  // "cuda", and macOS maps to "metal".
  const std::vector<Case> cases = {
      {"llama-b4521-bin-win-cuda-12.4-x64.zip", "b4521", "cuda-12.4"},
      {"llama-b4521-bin-win-vulkan-x64.zip", "b4521", "vulkan"},
      {"llama-b4521-bin-ubuntu-x64.tar.gz", "b4521", "cpu"},
      {"llama-b4521-bin-ubuntu-vulkan-x64.tgz", "b4521", "vulkan"},
      {"llama-bin-win-cpu-x64.zip", "manual", "cpu"},
      {"llama-b7-bin-win-cuda12-x64.zip", "b7", "cuda"},
      {"LLAMA-B4521-BIN-WIN-CUDA-12.4-X64.ZIP", "b4521", "cuda-12.4"},
      {"llama-b4521.ZIP", "manual", "cpu"},
      {"llama-b-b12-bin-macos-arm64.zip", "b12", "metal"},
      {"x.zip.zip.tar.gz", "manual", "cpu"},
  };
  for (const Case& c : cases) {
    // Both rules get the stem in lower case, which is why the upper-case row gives the same result
    // as the first.
    const std::string key = ascii_lower_name(archive_stem(c.name));
    EXPECT_EQ(archive_tag(key), c.tag) << c.name;
    EXPECT_EQ(archive_variant(key), c.variant) << c.name;
  }
  // Endings come off in a fixed order. Here `.tgz` goes and the `.tar.gz` it uncovers stays; in
  // the next line both `.zip` endings go and then `.tgz`.
  EXPECT_EQ(archive_stem("a.zip.tar.gz.tgz"), "a.zip.tar.gz");
  EXPECT_EQ(archive_stem("a.tgz.zip.zip"), "a");
}

TEST_F(EngineImport, ArchivesMainFirstThenRuntimeBesideIt) {
  const std::string version = engine_script("version: 4521 (abc)");
  // The library lies at the root of this package, while the server of the main package lies in
  // `build/bin`. That makes the place where it ends up meaningful.
  const fs::path runtime =
      archive("cudart-llama-bin-ubuntu-cuda-12.4-x64.tar.gz", {file_entry("libcudart.so.12", "rt")});
  const fs::path main =
      archive("llama-b4521-bin-ubuntu-cuda-12.4-x64.tar.gz", {file_entry("build/bin/llama-server", version, 0755)});

  // A runtime package alone, with no engine recorded: refused, nothing unpacked.
  host_.scripted.files = {{local(runtime)}};
  EXPECT_EQ(call("import_engine_zip"), Result<Json>(Err("请先导入主引擎包")));
  EXPECT_FALSE(fs::exists(engines() / "b4521-cuda-12.4"));

  // The runtime package is picked first on purpose: it can only go beside the server once the main
  // package is unpacked. The location without a local path is passed over without failing the
  // rest.
  host_.scripted.files = {{local(runtime), ChosenLocation{"sftp://h/x.zip", std::nullopt}, local(main)}};
  Result<Json> reply = call("import_engine_zip");
  ASSERT_TRUE(reply) << reply.error();
  // The folder is tag and variant joined by a dash, both read from the archive name; below it the
  // paths of the archive are kept.
  const fs::path server = engines() / "b4521-cuda-12.4/build/bin/llama-server";
  EXPECT_EQ(reply->dump(), Json({{"tag", "b4521"}, {"variant", "cuda-12.4"}, {"server_path", server.string()}}).dump());
  EXPECT_EQ(read_whole_file(engines() / "b4521-cuda-12.4/build/bin/libcudart.so.12"), "rt");
  EXPECT_TRUE(fs::exists(main));  // the chosen archives stay
  EXPECT_FALSE(fallbacks_kept());
  // A reference into `requests`. The next import appends to that vector and may move its elements,
  // so it is used only before the next `call`.
  const OpenFilesRequest& request = host_.scripted.requests.back();
  EXPECT_EQ(request.title, "选择从 GitHub 下载的 llama.cpp 发布包（Linux 版，.tar.gz 或 .zip）");
  ASSERT_EQ(request.filters.size(), 1u);
  EXPECT_EQ(request.filters[0].name, "llama.cpp 发布包");
  EXPECT_THAT(request.filters[0].patterns, ElementsAre("*.zip", "*.gz", "*.tgz"));
  EXPECT_TRUE(request.multiple);

  // Only a runtime package: it goes beside the recorded engine; the reply is the record.
  const fs::path second = archive("cudart-llama-bin-ubuntu-cuda-12.4-x64.zip", {file_entry("libcublas.so.12", "b")});
  host_.scripted.files = {{local(second)}};
  reply = call("import_engine_zip");
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ((*reply)["server_path"], server.string());
  EXPECT_EQ(read_whole_file(engines() / "b4521-cuda-12.4/build/bin/libcublas.so.12"), "b");
}

TEST_F(EngineImport, ArchivesTwoMainsCancelAndFailures) {
  // The version line "x" holds no build number, so the tags b1 and b2 come from the archive names.
  const fs::path first =
      archive("llama-b1-bin-ubuntu-x64.tar.gz", {file_entry("llama-server", engine_script("x"), 0755)});
  const fs::path second =
      archive("llama-b2-bin-ubuntu-vulkan-x64.zip", {file_entry("llama-server", engine_script("x"), 0755)});
  // The first dialog is closed without a choice, the second picks two main packages. Both get
  // unpacked, and the later one becomes the recorded engine.
  host_.scripted.files = {{}, {local(first), local(second)}};
  EXPECT_EQ(call("import_engine_zip"), Json(nullptr));
  EXPECT_TRUE(fallbacks_kept());
  Result<Json> reply = call("import_engine_zip");
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ((*reply)["server_path"], (engines() / "b2-vulkan/llama-server").string());
  EXPECT_TRUE(fs::exists(engines() / "b1-cpu/llama-server"));

  // The import above cleared the fall-backs. Without a new entry the last check of this test could
  // not tell "kept" from "already empty".
  ASSERT_TRUE(update_settings(state_->settings, *options_.dirs, [](Settings& s) {
    s.safe_levels = {{"/m/b.gguf", 3}};
    return true;
  }));
  const fs::path mac = archive("llama-b3-bin-macos-arm64.zip", {file_entry("build/bin/llama-cli", "x")});
  dir_.write("downloads/llama-b4-bin-ubuntu-x64.gz", *read_whole_file(first));  // a TAR by content only
  host_.scripted.files = {{local(mac)}, {local(dir_ / "downloads/llama-b4-bin-ubuntu-x64.gz")}};
  EXPECT_EQ(call("import_engine_zip"), Result<Json>(Err(kNoServer)));
  EXPECT_FALSE(fs::exists(engines() / "b3-metal"));  // nothing of the refused package stays
  // The name ends in a bare `.gz`, so the file is read as a ZIP although its bytes are a good TAR,
  // and the error is about a damaged ZIP.
  Result<Json> not_zip = call("import_engine_zip");
  ASSERT_FALSE(not_zip);
  EXPECT_THAT(not_zip.error(), ::testing::StartsWith("zip 文件损坏："));
  EXPECT_EQ(record()->tag, "b2");
  EXPECT_TRUE(fallbacks_kept());
}

// Every refused package, as a main package over the working engine's folder and as a runtime package
// into it: the engines folder (the engine, its record, no leftovers) stays byte for byte the same.
TEST_F(EngineImport, RefusedPackagesLeaveTheWorkingEngineByteForByte) {
  // Named like the main packages refused below, so each of those aims at the very folder this one
  // fills, `b1-cpu`.
  const fs::path good =
      archive("llama-b1-bin-ubuntu-x64.tar.gz",
              {file_entry("build/bin/llama-server", engine_script("x"), 0755),
               file_entry("build/bin/libggml.so.1", "lib"), link_entry("build/bin/libggml.so", "libggml.so.1")});
  host_.scripted.files = {{local(good)}};
  ASSERT_TRUE(call("import_engine_zip"));
  const auto before = testing::folder_snapshot(engines());
  // 511 is 0777 in decimal, the mode of a symbolic link on Linux. Checking one known entry proves
  // the snapshot is not empty before others are compared with it.
  ASSERT_EQ(before.at("b1-cpu/build/bin/libggml.so"), "511 link libggml.so.1");

  for (const testing::FailedImport& bad :
       testing::failed_imports(dir_ / "bad", "llama-b1-bin-ubuntu-x64", "llama-server", kNoServer, options_.limits)) {
    for (const bool runtime : {false, true}) {
      // A runtime package is not expected to hold a server, so this archive would be accepted in
      // that role. Five archives thus give nine refusals: five as main, four as runtime.
      if (runtime && bad.names_no_server) continue;
      SCOPED_TRACE(bad.label + (runtime ? " (runtime package)" : ""));
      fs::path picked = bad.archive;
      if (runtime) {
        // `extension()` returns only `.gz` for a `.tar.gz`, so the full ending is put back by
        // hand.
        const std::string ending = bad.archive.extension() == ".zip" ? ".zip" : ".tar.gz";
        // The bytes stay the same; the `cudart-` name alone turns them into a runtime package.
        picked = dir_ / "runtime" / ("cudart-llama-bin-ubuntu-cuda-12.4-x64" + ending);
        fs::create_directories(picked.parent_path());
        // Rounds with the same ending share one target name, so the copy has to replace the
        // earlier file.
        fs::copy_file(bad.archive, picked, fs::copy_options::overwrite_existing);
      }
      host_.scripted.files = {{local(picked)}};
      Result<Json> reply = call("import_engine_zip");
      ASSERT_FALSE(reply);
      if (bad.prefix) {
        EXPECT_THAT(reply.error(), ::testing::StartsWith(bad.error));
      } else {
        EXPECT_EQ(reply.error(), bad.error);
      }
      EXPECT_EQ(testing::folder_snapshot(engines()), before);
    }
  }
}

// A kill -9 while a package is unpacked: the working engine is untouched, and the next start removes
// the half-unpacked folder.
TEST(EngineImportHost, KillDuringTheUnpackLeavesTheEngineAndTheNextStartSweeps) {
  TempDir root;
  const fs::path engines = root / "data/Quillark/engines";
  const fs::path good = root / "llama-b1-bin-ubuntu-x64.tar.gz";
  testing::write_archive(good, {file_entry("llama-server", engine_script("x"), 0755), file_entry("libggml.so", "lib")},
                         false);
  // The dialog answer goes out first, so it is in place when the command opens the dialog. The
  // outer array lists dialogs, the inner one the files chosen in it.
  auto import = [&](testing::TestHostClient& host, const fs::path& archive) {
    host.send(Json({{"id", "d"}, {"dialogs", Json::array({Json::array({archive.string()})})}}).dump());
    host.send(R"({"id": 1, "cmd": "import_engine_zip"})");
  };
  {
    // The braces end this host before the snapshot is taken.
    testing::TestHostClient host({.root = root.path()});
    import(host, good);
    ASSERT_EQ(host.wait_lines(2).at(1).value("id", Json()), 1) << host.wait_lines(2).at(1).dump();
  }
  const auto before = testing::folder_snapshot(engines);

  // Large enough to be caught mid-way: 64 files of 4 MiB.
  std::vector<testing::ZipEntry> entries = {{.name = "llama-server", .data = engine_script("y")}};
  // Zeros keep the archive small on disk while the unpack still has 256 MiB to write.
  for (int i = 0; i < 64; ++i) entries.push_back({.name = "lib" + std::to_string(i) + ".so", .zeros = 4u << 20});
  const fs::path big = root / "big/llama-b1-bin-ubuntu-x64.zip";
  testing::write_bytes(big, testing::write_zip(entries));
  {
    testing::TestHostClient host({.root = root.path()});
    import(host, big);
    bool caught = false;
    // Up to 20000 looks with 500 µs between them, so at least 10 seconds pass before the test
    // gives up.
    for (int i = 0; i < 20000 && !caught; ++i) {
      for (const std::string& name : testing::hidden_entries(engines)) {
        std::error_code ec;
        // The folder may vanish between the listing and this look; the error code turns that into
        // "not caught" instead of an exception.
        const auto unpacked = std::distance(fs::directory_iterator(engines / name, ec), fs::directory_iterator());
        // Two entries in the fresh folder mean the first is behind and more are to come, so the
        // kill lands in the middle of the unpack.
        caught = caught || (name.starts_with(".b1-cpu.new-") && !ec && unpacked >= 2);
      }
      if (!caught) std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    ASSERT_TRUE(caught) << "the unpack was never seen under way";
    host.kill();
  }
  EXPECT_FALSE(testing::hidden_entries(engines).empty());  // the kill left the fresh folder
  std::map<std::string, std::string> after = testing::folder_snapshot(engines);
  // Keys are paths relative to the engines folder, so this drops the leftover folder and
  // everything in it; the rest must equal the earlier snapshot.
  std::erase_if(after, [](const auto& entry) { return entry.first.starts_with(".b1-cpu.new-"); });
  EXPECT_EQ(after, before);

  // A plain status request is enough: starting the host does the sweep. The comparison below is
  // unfiltered, so a leftover would fail it.
  testing::call_testhost({testing::request("engine_status", Json::object())}, {.root = root.path()});
  EXPECT_EQ(testing::folder_snapshot(engines), before);
}

}  // namespace
}  // namespace quillark
