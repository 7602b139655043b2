// Program update through the test host, as the page drives it: the signed download from a local server
// with its progress, cancel, failures and refusals; the installer's checks; and the whole road with the
// real model server running: the installer starts, the host stops the engine and ends with 0, and the
// installer outlives it.
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "engine/engine_record.h"
#include "platform/signature.h"
#include "settings/settings.h"
#include "settings/settings_file.h"
#include "support/gguf_writer.h"
#include "support/local_server.h"
#include "support/temp_dir.h"
#include "support/testhost_client.h"
#include "util/file_read.h"
#include "util/json.h"

namespace quillark {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

constexpr const char* kRefused = "下载新版本失败：安装包签名校验失败，已删除";

// The maker's release server: files by path, a body that never ends, a failing path.
class ReleaseServer {
 public:
  ReleaseServer() {
    server_.http().Get("/slow/setup.sh", [this](const httplib::Request&, httplib::Response& res) {
      testing::slow_body(server_, res, std::string(4096, 's'), std::chrono::milliseconds(40));
    });
    server_.http().Get("/fail/setup.sh", [](const httplib::Request&, httplib::Response& res) {
      res.status = 500;
      res.set_content("broken", "text/plain");
    });
    server_.http().Get(R"(/rel/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex_);
      auto found = files_.find(req.matches[1]);
      if (found == files_.end()) {
        res.status = 404;
        return;
      }
      res.set_content(found->second, "application/octet-stream");
    });
    server_.start();
  }

  void put(const std::string& name, const std::string& bytes) {
    std::lock_guard lock(mutex_);
    files_[name] = bytes;
  }
  void remove(const std::string& name) {
    std::lock_guard lock(mutex_);
    files_.erase(name);
  }
  std::string url(const std::string& path) const { return server_.url(path); }
  std::vector<testing::SeenRequest> requests() const { return server_.requests(); }

 private:
  testing::LocalServer server_;
  std::mutex mutex_;
  std::map<std::string, std::string> files_;
};

// The test host with the maker's key, collecting events while it waits for replies.
class Host {
 public:
  Host(const fs::path& root, const std::string& key)
      : client_(testing::TestHostOptions{
            .root = root, .env = {{"QUILLARK_TEST_UPDATE_KEY", key}}, .limit = std::chrono::seconds(60)}) {}

  int send(const std::string& cmd, Json args) {
    const int id = next_id_++;
    client_.send(Json{{"id", id}, {"cmd", cmd}, {"args", std::move(args)}}.dump());
    return id;
  }
  Json call(const std::string& cmd, Json args) { return wait_reply(send(cmd, std::move(args))); }

  // The reply to `id`; the lines before it are kept as events (or other replies).
  Json wait_reply(int id) {
    for (;;) {
      if (auto found = replies_.find(id); found != replies_.end()) return found->second;
      if (!read_more()) return Json();
    }
  }
  // Waits for a "download-progress" event with `status`; false when none came.
  bool wait_progress(const std::string& status) {
    for (std::size_t i = 0;; ++i) {
      for (; i < events_.size(); ++i) {
        if (events_[i]["payload"].value("status", "") == status) return true;
      }
      if (!read_more()) return false;
      --i;
    }
  }
  std::vector<Json> progress() const {
    std::vector<Json> out;
    for (const Json& e : events_) {
      if (e["event"] == "download-progress") out.push_back(e["payload"]);
    }
    return out;
  }
  // The place of the reply to `id` among every line, to order it against events.
  std::size_t line_of(int id) const { return reply_lines_.at(id); }
  std::size_t line_of_progress(const std::string& status) const {
    for (const Json& e : events_) {
      if (e["payload"].value("status", "") == status) return e["line"].get<std::size_t>();
    }
    return SIZE_MAX;
  }

  testing::TestHostClient& client() { return client_; }

 private:
  bool read_more() {
    std::vector<Json> lines = client_.wait_lines(seen_ + 1);
    if (lines.size() <= seen_) return false;
    for (; seen_ < lines.size(); ++seen_) {
      Json line = lines[seen_];
      if (line.contains("event")) {
        line["line"] = seen_;
        events_.push_back(line);
      } else if (line["id"].is_number_integer()) {
        replies_[line["id"].get<int>()] = line;
        reply_lines_[line["id"].get<int>()] = seen_;
      }
    }
    return true;
  }

  testing::TestHostClient client_;
  int next_id_ = 1;
  std::size_t seen_ = 0;
  std::vector<Json> events_;
  std::map<int, Json> replies_;
  std::map<int, std::size_t> reply_lines_;
};

class UpdateHost : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = make_signing_key();
    ASSERT_TRUE(made) << made.error();
    key_ = *made;
  }

  fs::path folder() const { return root_ / "cache" / "Quillark" / "update"; }

  std::string sign(const std::string& bytes, const SigningKey& key) {
    const fs::path file = scratch_.write("to-sign", bytes);
    auto signature = sign_file(file, key.secret_hex);
    EXPECT_TRUE(signature) << signature.error();
    return signature.value_or("");
  }
  // Serves `name` signed with the maker's key.
  void publish(const std::string& name, const std::string& bytes) {
    server_.put(name, bytes);
    server_.put(name + ".sig", sign(bytes, key_));
  }

  testing::TempDir root_holder_;
  fs::path root_ = root_holder_.path();
  testing::TempDir scratch_;
  SigningKey key_;
  ReleaseServer server_;
};

TEST_F(UpdateHost, DownloadsTheSignedInstallerWithProgressIntoThePrivateFolder) {
  const std::string installer = "#!/bin/sh\n" + std::string(3 << 20, '#') + "\n";
  publish("Quillark-3.2.1.sh", installer);
  Host host(root_, key_.public_hex);
  const Json reply = host.call("download_update", {{"url", server_.url("/rel/Quillark-3.2.1.sh?channel=stable")}});
  ASSERT_TRUE(reply.contains("ok")) << reply.dump();
  const fs::path path = folder() / "Quillark-3.2.1.sh";
  EXPECT_EQ(reply["ok"], path.string());
  EXPECT_EQ(read_whole_file(path), installer);

  struct stat st {};
  ASSERT_EQ(::stat(folder().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  // The signature was asked for beside the file, the query kept.
  bool asked = false;
  for (const auto& r : server_.requests()) asked = asked || r.target == "/rel/Quillark-3.2.1.sh.sig?channel=stable";
  EXPECT_TRUE(asked);

  const std::vector<Json> progress = host.progress();
  ASSERT_FALSE(progress.empty());
  for (const Json& p : progress) {
    EXPECT_EQ(p["id"], "update");
    EXPECT_EQ(p["route"], "更新");
  }
  EXPECT_EQ(progress.back()["status"], "done");

  // A second download of the same name fetches the file again instead of keeping the earlier one.
  publish("Quillark-3.2.1.sh", "#!/bin/sh\necho newer\n");
  const Json again = host.call("download_update", {{"url", server_.url("/rel/Quillark-3.2.1.sh")}});
  ASSERT_TRUE(again.contains("ok")) << again.dump();
  EXPECT_EQ(read_whole_file(path), "#!/bin/sh\necho newer\n");
  EXPECT_TRUE(host.client().finish());
}

TEST_F(UpdateHost, AnInstallerWithoutTheMakersSignatureIsRefusedAndDeleted) {
  const std::string installer = "#!/bin/sh\necho installing\n";
  auto other = make_signing_key();
  ASSERT_TRUE(other);
  struct Case {
    const char* name;
    std::optional<std::string> signature;  // nullopt: no ".sig" on the server
    std::string served;                    // what the server gives as the installer
  };
  const Case cases[] = {
      {"unsigned.sh", std::string(), installer},
      {"tampered.sh", sign(installer, key_), installer + "rm -rf ~\n"},
      {"other-key.sh", sign(installer, *other), installer},
      {"no-sig.sh", std::nullopt, installer},
  };
  Host host(root_, key_.public_hex);
  for (const Case& c : cases) {
    server_.put(c.name, c.served);
    if (c.signature) server_.put(std::string(c.name) + ".sig", *c.signature);
    const Json reply = host.call("download_update", {{"url", server_.url(std::string("/rel/") + c.name)}});
    EXPECT_EQ(reply.value("err", ""), kRefused) << c.name << " " << reply.dump();
    EXPECT_FALSE(fs::exists(folder() / c.name)) << c.name;
    EXPECT_FALSE(fs::exists(folder() / (std::string(c.name) + ".sig"))) << c.name;
  }
  EXPECT_TRUE(host.client().finish());
}

TEST_F(UpdateHost, AnUnconfiguredKeyRefusesEveryInstaller) {
  publish("setup.sh", "#!/bin/sh\n");
  Host host(root_, "");
  EXPECT_EQ(host.call("download_update", {{"url", server_.url("/rel/setup.sh")}}).value("err", ""), kRefused);
  EXPECT_TRUE(host.client().finish());
}

TEST_F(UpdateHost, CancelSecondCallFailureAndBadAddresses) {
  Host host(root_, key_.public_hex);
  const int slow = host.send("download_update", {{"url", server_.url("/slow/setup.sh")}});
  ASSERT_TRUE(host.wait_progress("downloading"));
  // While it runs a second call is refused and the first stays cancellable.
  EXPECT_EQ(host.call("download_update", {{"url", server_.url("/rel/other.sh")}}).value("err", ""),
            "下载新版本失败：已经在下载了");
  EXPECT_EQ(host.call("cancel_download", {{"id", "update"}}), (Json{{"id", 3}, {"ok", nullptr}}));
  const Json cancelled = host.wait_reply(slow);
  EXPECT_EQ(cancelled.value("err", ""), "下载新版本失败：已取消");
  EXPECT_LT(host.line_of_progress("cancelled"), host.line_of(slow)) << "no \"cancelled\" record before the answer";

  const Json failed = host.call("download_update", {{"url", server_.url("/fail/setup.sh")}});
  EXPECT_THAT(failed.value("err", ""), StartsWith("下载新版本失败："));
  EXPECT_THAT(failed.value("err", ""), Not(HasSubstr("签名")));
  EXPECT_FALSE(fs::exists(folder() / "setup.sh"));

  const std::size_t events = host.progress().size();
  for (const char* url : {"HTTPS://dl.example/setup.sh", "ftp://dl.example/setup.sh", ""}) {
    EXPECT_EQ(host.call("download_update", {{"url", url}}).value("err", ""), "更新地址不对") << url;
  }
  EXPECT_EQ(host.progress().size(), events);
  EXPECT_TRUE(host.client().finish());
}

TEST_F(UpdateHost, APlantedLinkInPlaceOfTheFolderIsRefused) {
  const fs::path planted = scratch_.path() / "planted";
  fs::create_directories(planted);
  fs::create_directories(folder().parent_path());
  fs::create_directory_symlink(planted, folder());
  publish("setup.sh", "#!/bin/sh\n");
  Host host(root_, key_.public_hex);
  const Json reply = host.call("download_update", {{"url", server_.url("/rel/setup.sh")}});
  EXPECT_THAT(reply.value("err", ""), StartsWith("下载新版本失败：更新文件夹不能用："));
  EXPECT_TRUE(fs::is_empty(planted));
  EXPECT_THAT(host.call("install_update", {{"path", (folder() / "setup.sh").string()}}).value("err", ""),
              StartsWith("安装包不见了"));
  EXPECT_TRUE(host.client().finish());
}

TEST_F(UpdateHost, InstallStartsOnlyASignedRegularFileOfTheFolder) {
  const std::string installer = "#!/bin/sh\ntouch '" + (scratch_.path() / "ran").string() + "'\n";
  publish("setup.sh", installer);
  Host host(root_, key_.public_hex);
  ASSERT_TRUE(host.call("download_update", {{"url", server_.url("/rel/setup.sh")}}).contains("ok"));

  // The same signed pair outside the folder, a folder, a link to the signed file, a missing file, an
  // unsigned file and a file changed after its download.
  const fs::path outside = scratch_.write("setup.sh", installer);
  fs::copy_file(folder() / "setup.sh.sig", scratch_.path() / "setup.sh.sig");
  fs::create_directory(folder() / "dir.sh");
  fs::create_symlink(outside, folder() / "link.sh");
  fs::copy_file(folder() / "setup.sh.sig", folder() / "link.sh.sig");
  std::ofstream(folder() / "bare.sh") << installer;
  std::ofstream(folder() / "changed.sh") << installer << "# changed\n";
  fs::copy_file(folder() / "setup.sh.sig", folder() / "changed.sh.sig");

  const std::pair<fs::path, std::string> cases[] = {
      {outside, "启动安装程序失败：安装包不在更新文件夹里"},
      {folder() / "dir.sh", "启动安装程序失败：安装包不是普通文件"},
      {folder() / "link.sh", "启动安装程序失败：安装包是一个链接"},
      {folder() / "gone.sh", "安装包不见了，请重新下载"},
      {folder() / "bare.sh", "启动安装程序失败：找不到安装包的签名文件"},
      {folder() / "changed.sh", "启动安装程序失败：安装包签名校验失败"},
      {folder() / "..", "启动安装程序失败：安装包不在更新文件夹里"},
  };
  for (const auto& [path, error] : cases) {
    EXPECT_EQ(host.call("install_update", {{"path", path.string()}}).value("err", ""), error) << path;
  }
  // Nothing ran and the program is still there.
  EXPECT_FALSE(fs::exists(scratch_.path() / "ran"));
  EXPECT_TRUE(host.call("get_settings", Json::object()).contains("ok"));
  EXPECT_TRUE(host.client().finish());
}

// ---- The whole road, with the real model server ----

std::string env_or(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::string(v) : fallback;
}
fs::path engine_cache() {
  return env_or("QUILLARK_TEST_ENGINE_DIR", env_or("HOME", "/root") + "/.cache/quillark-test");
}
fs::path server_program() {
  return env_or("QUILLARK_LLAMA_SERVER", (engine_cache() / "build/bin/llama-server").string());
}
fs::path vocab_file() {
  return env_or("QUILLARK_VOCAB_GGUF", (engine_cache() / "llama.cpp/models/ggml-vocab-llama-spm.gguf").string());
}

// Whether a live (not zombie) process has `needle` in its command line.
bool process_with_argument(const std::string& needle) {
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::string cmdline = read_whole_file(entry.path() / "cmdline").value_or("");
    if (cmdline.find(needle) == std::string::npos) continue;
    const std::string stat = read_whole_file(entry.path() / "stat").value_or("");
    const auto close = stat.rfind(')');
    if (close != std::string::npos && stat.size() > close + 2 && stat[close + 2] == 'Z') continue;
    return true;
  }
  return false;
}

TEST_F(UpdateHost, InstallStopsTheEngineEndsWithZeroAndTheInstallerOutlivesTheProgram) {
  if (!fs::exists(server_program()) || !fs::exists(vocab_file())) {
    const std::string why = "no llama-server at " + server_program().string() + " (run scripts/test-engine)";
    if (env_or("CI", "") == "true") FAIL() << why;
    GTEST_SKIP() << why;
  }
  const fs::path model = root_ / "models" / "tester__tiny" / "tiny-F32.gguf";
  fs::create_directories(model.parent_path());
  testing::write_tiny_llama(model, vocab_file(), {.layers = 2, .width = 64, .context = 512});
  const fs::path data = root_ / "data";
  EngineRecordOptions engine{data / "Quillark" / "engines", std::nullopt};
  fs::create_directories(engine.engines_dir);
  ASSERT_TRUE(write_engine_info(EngineInfo{"b0000", "cpu", server_program().string()}, engine));
  Settings settings = default_settings();
  settings.models_dir = (root_ / "models").string();
  settings.port = static_cast<std::uint16_t>(24600 + ::getpid() % 200);
  settings.custom_args[model.string()] = "-t 2";
  ASSERT_TRUE(save_settings_file(settings, DataDirs{std::nullopt, data}));

  Host host(root_, key_.public_hex);
  const Json started = host.call("start_model", {{"path", model.string()}});
  ASSERT_TRUE(started.contains("ok")) << started.dump();
  ASSERT_TRUE(process_with_argument(model.string()));

  // The installer waits until the program's process is gone (reaped), then writes where it ran: the
  // marker shows it outlived the program.
  const fs::path marker = scratch_.path() / "marker";
  publish("setup.sh", "#!/bin/sh\nwhile kill -0 " + std::to_string(host.client().pid()) +
                          " 2>/dev/null; do sleep 0.05; done\npwd > '" + marker.string() + "'\n");
  const Json downloaded = host.call("download_update", {{"url", server_.url("/rel/setup.sh")}});
  ASSERT_TRUE(downloaded.contains("ok")) << downloaded.dump();
  const int install = host.send("install_update", {{"path", downloaded["ok"]}});
  EXPECT_EQ(host.wait_reply(install), (Json{{"id", install}, {"ok", nullptr}}));

  auto status = host.client().finish();
  ASSERT_TRUE(status && status->has_value()) << "the host did not end";
  EXPECT_EQ(**status, (ExitStatus{0, 0}));
  EXPECT_FALSE(process_with_argument(model.string())) << "llama-server outlived the program";

  std::string ran;
  for (int i = 0; i < 500 && ran.empty(); ++i) {
    ran = read_whole_file(marker).value_or("");
    if (ran.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(ran, fs::current_path().string() + "\n");
}

}  // namespace
}  // namespace quillark
