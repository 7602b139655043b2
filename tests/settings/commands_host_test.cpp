// Every command of the settings and system area, called through the test host as the page calls them,
// with the host's data, config and application folders in a temporary home.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "app/system_commands.h"
#include "host_helpers.h"
#include "settings/settings.h"
#include "support/temp_dir.h"
#include "support/testhost_client.h"
#include "util/json.h"

namespace quillark {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::request;
using testing::TempDir;

// Each test lays out files in a temporary home, sends ordered requests to a test host and checks
// the replies together with the files left behind. The constructor stores complete settings first,
// so a host starts from known values. Requests in one call() see each other's effects, while a
// later call() sees what reached the disk. Commands that open something are observed through a
// recorder program registered as the desktop handler, whose output file has to be waited for. The
// data folder test at the end needs no host and passes its own opener.
class HostCommands : public ::testing::Test {
 protected:
  HostCommands() {
    // A complete settings file, so the start chooses no models folder on a real disk.
    Settings s = default_settings();
    s.models_dir = (home() / "models").string();
    testing::write_text(data() / "Quillark" / "settings.json", write_settings_text(s));
  }

  fs::path home() const { return temp_ / "home"; }
  fs::path data() const { return temp_ / "data"; }
  fs::path config() const { return temp_ / "config"; }

  // Runs one test host in this home, with no desktop session and system folders of its own, and gives
  // the replies by id, in request order.
  std::vector<Json> call(const std::vector<Json>& requests) {
    testing::TestHostOptions options;
    options.root = temp_.path();
    options.env = {{"XDG_DATA_DIRS", (temp_ / "system-share").string()},
                   {"XDG_CONFIG_DIRS", (temp_ / "system-config").string()},
                   {"DISPLAY", ""},
                   {"DBUS_SESSION_BUS_ADDRESS", ""}};
    return testing::call_testhost(requests, options).replies;
  }

  TempDir temp_;
};

TEST_F(HostCommands, SettingsCommands) {
  auto replies = call({
      request("get_settings"),
      request("save_settings", Json::parse(R"j({"settings": {"port": 9000, "hf_token": "hf_x", "autostart": true}})j")),
      request("save_settings", Json::parse(R"j({"settings": {"port": 8686.0}})j")),
      request("save_settings"),
      request("save_settings", Json::parse(R"j({"settings": "x"})j")),
      request("set_hf_mirror", Json::parse(R"j({"mode": "off"})j")),
      request("set_engine_cn", Json::parse(R"j({"mode": "ALL"})j")),
      request("set_engine_cn", Json::parse(R"j({"mode": 1})j")),
      request("get_settings"),
  });
  ASSERT_EQ(replies.size(), 9u);
  EXPECT_EQ(replies[0]["ok"]["port"], 8686);
  // The page receives the whole settings object, so adding or removing a setting changes this
  // count.
  EXPECT_EQ(replies[0]["ok"].size(), 28u);
  EXPECT_TRUE(replies[1]["ok"].is_null()) << replies[1].dump();
  // The number type is checked strictly: 8686.0 is refused although its value is whole, and the
  // port from the request before it stays in force.
  EXPECT_EQ(replies[2]["err"],
            "invalid args `settings` for command `save_settings`: invalid type: floating point `8686.0`, expected u16");
  EXPECT_EQ(replies[3]["err"],
            "invalid args `settings` for command `save_settings`: command save_settings missing required key settings");
  EXPECT_EQ(
      replies[4]["err"],
      "invalid args `settings` for command `save_settings`: invalid type: string \"x\", expected struct Settings");
  EXPECT_TRUE(replies[5]["ok"].is_null());
  EXPECT_TRUE(replies[6]["ok"].is_null());
  EXPECT_THAT(replies[7]["err"].get<std::string>(), HasSubstr("invalid args `mode` for command `set_engine_cn`"));
  const Json& now = replies[8]["ok"];
  EXPECT_EQ(now["port"], 9000);
  EXPECT_EQ(now["hf_token"], "hf_x");
  EXPECT_EQ(now["autostart"], false) << "autostart is owned by set_autostart";
  EXPECT_EQ(now["hf_mirror"], "off");
  // The mode "ALL" was answered with ok, yet the setting reads "free" afterwards, so a null ok
  // does not mean the text was stored as sent. A mode of the wrong type is an error instead.
  EXPECT_EQ(now["engine_cn"], "free");
  // The saved object did not contain models_dir, and the folder written by the constructor is
  // still there, so a partial save does not reset it.
  EXPECT_EQ(now["models_dir"], (home() / "models").string());

  auto file = read_settings_text(testing::read_text(data() / "Quillark" / "settings.json"));
  ASSERT_TRUE(file) << file.error();
  // What the page reads and what is on disk have to agree field by field, otherwise the next start
  // would show other settings.
  EXPECT_EQ(settings_to_json(*file), now);
}

// Texts the page stores are bounded (64 KB): a longer setting, model argument line, download line or
// provider key is refused with its name and nothing is written; a text at the bound is kept.
TEST_F(HostCommands, OverlongTextsAreRefusedAndNothingIsStored) {
  // The bound itself is 65536 bytes and still allowed; the other text is 1 MiB, sixteen times as
  // long, and so well beyond it.
  const std::string at_bound(64 * 1024, 'k');
  const std::string beyond(1 << 20, 'x');
  auto replies = call({
      request("save_settings", {{"settings", {{"hf_token", beyond}}}}),
      request("save_settings", {{"settings", {{"custom_args", {{"/m/a.gguf", beyond}}}}}}),
      request("set_custom_args", {{"path", "/m/a.gguf"}, {"args", beyond}}),
      request("api_save", {{"list", Json::array({{{"id", "p"},
                                                  {"name", "P"},
                                                  {"base_url", "https://p.test/v1"},
                                                  {"key", beyond},
                                                  {"models", Json::array()}}})}}),
      request("set_accel_nodes", {{"nodes", Json::array({{{"name", "n"}, {"url", beyond}}})}}),
      request("set_preferred_line", {{"url", "https://line.test"}, {"ip", beyond}}),
      request("save_settings", {{"settings", {{"hf_token", at_bound}}}}),
      request("get_settings"),
      request("api_list"),
  });
  // The message names the innermost key that holds the long text. For a nested map that is the
  // map's own key, here the model path and not custom_args, and for a list entry it is the field,
  // such as url.
  EXPECT_EQ(replies[0]["err"], "设置项 hf_token 太长（超过 64 KB），没有保存");
  EXPECT_EQ(replies[1]["err"], "设置项 /m/a.gguf 太长（超过 64 KB），没有保存");
  EXPECT_EQ(replies[2]["err"], "设置项 args 太长（超过 64 KB），没有保存");
  EXPECT_EQ(replies[3]["err"], "API 设置里的 key 太长（超过 64 KB），没有保存");
  EXPECT_EQ(replies[4]["err"], "设置项 url 太长（超过 64 KB），没有保存");
  EXPECT_EQ(replies[5]["err"], "设置项 ip 太长（超过 64 KB），没有保存");
  EXPECT_TRUE(replies[6]["ok"].is_null()) << replies[6].dump();
  EXPECT_EQ(replies[7]["ok"]["hf_token"], at_bound);
  // A refused save must leave no part behind, so the lists, the address and the provider list are
  // still empty although a later save in the same batch succeeded.
  EXPECT_TRUE(replies[7]["ok"]["custom_args"].empty());
  EXPECT_TRUE(replies[7]["ok"]["accel_nodes"].empty());
  EXPECT_EQ(replies[7]["ok"]["preferred_ip"], "");
  EXPECT_EQ(replies[8]["ok"], Json::array());
  // The refusal comes before the provider file is created, so not even an empty one is left.
  EXPECT_FALSE(fs::exists(data() / "Quillark" / "apis.json"));
}

TEST_F(HostCommands, PortableAndAutostart) {
  fs::path entry = config() / "autostart" / "Quillark.desktop";
  auto replies = call({
      request("is_portable"),
      request("get_autostart"),
      request("set_autostart", Json::parse(R"j({"on": true})j")),
      request("get_autostart"),
      request("set_autostart", Json::parse(R"j({"on": "true"})j")),
  });
  EXPECT_EQ(replies[0]["ok"], false);
  EXPECT_EQ(replies[1]["ok"], false);
  // set_autostart replies with the resulting state and not with null, so the page can show it
  // without asking again.
  EXPECT_EQ(replies[2]["ok"], true);
  EXPECT_EQ(replies[3]["ok"], true);
  EXPECT_EQ(replies[4]["err"],
            "invalid args `on` for command `set_autostart`: invalid type: string \"true\", expected a boolean");
  // The entry holds the program's path with links resolved, so the expected path has to be made
  // canonical before comparing.
  EXPECT_THAT(
      testing::read_text(entry),
      HasSubstr(std::string("Exec=\"") + fs::canonical(testing::testhost_program()).string() + "\" --autostart\n"));
  // The switch is kept in two places, the desktop entry and the settings file, and both have to
  // change together in each direction.
  EXPECT_THAT(testing::read_text(data() / "Quillark" / "settings.json"), HasSubstr("\"autostart\": true"));

  replies = call({request("set_autostart", Json::parse(R"j({"on": false})j")), request("get_autostart")});
  EXPECT_EQ(replies[0]["ok"], false);
  EXPECT_EQ(replies[1]["ok"], false);
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_THAT(testing::read_text(data() / "Quillark" / "settings.json"), HasSubstr("\"autostart\": false"));
}

TEST_F(HostCommands, OpenerRefusesAndReachesTheDefaultHandler) {
  // A recording handler registered as the default for web links and folders.
  fs::path recorder = temp_ / "bin" / "record-open";
  // The recorder writes its own path and its arguments to a file, which makes the opened target
  // visible without a browser or file manager. The desktop file and mimeapps.list below make it
  // the default in this home only.
  testing::write_recorder(recorder, temp_ / "opened");
  testing::write_text(data() / "applications" / "recorder.desktop",
                      "[Desktop Entry]\nType=Application\nName=Recorder\nExec=" + recorder.string() +
                          " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;inode/directory;\n");
  testing::write_text(config() / "mimeapps.list",
                      "[Default Applications]\nx-scheme-handler/https=recorder.desktop\n"
                      "x-scheme-handler/http=recorder.desktop\ninode/directory=recorder.desktop\n");
  fs::path folder = temp_ / "a folder";
  fs::create_directories(folder);

  const std::string refused = "只能打开 http、https、mailto 或 tel 链接";
  auto replies = call({
      request("open_url", Json::parse(R"j({"url": "file:///etc/passwd"})j")),
      request("open_url", Json::parse(R"j({"url": "javascript:alert(1)"})j")),
      request("open_url", Json::parse(R"j({"url": "/tmp"})j")),
      request("open_url", Json::parse(R"j({"url": "smb://host/share"})j")),
      request("open_path", Json::parse(R"j({"path": "/no/such/path"})j")),
      request("open_url", Json::parse(R"j({"url": "HTTPS://example.invalid/page?q=1"})j")),
      request("open_url", Json::parse(R"j({"url": "mailto:someone@example.invalid"})j")),
      request("open_url", Json::parse(R"j({"url": "tel:+10000000000"})j")),
      // GIO reads a C string: with the NUL it would open "https://example.invalid/a".
      request("open_url", Json::parse(R"j({"url": "https://example.invalid/a\u0000b"})j")),
  });
  // The scheme decides, so a plain path and a local file address are refused although both could
  // be opened on this machine. All four share one sentence, which names the permitted schemes.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(replies[i]["err"], refused) << i;
  EXPECT_FALSE(replies[4]["err"].get<std::string>().empty());
  EXPECT_TRUE(replies[5]["ok"].is_null()) << replies[5].dump();
  // No handler is registered for these: GIO's own error, not the refusal.
  EXPECT_NE(replies[6]["err"], refused);
  // mailto and tel pass the scheme test and fail later because no handler exists, so their error
  // must differ from the refusal.
  EXPECT_NE(replies[7]["err"], refused);
  EXPECT_TRUE(replies[6]["err"].is_string()) << replies[6].dump();
  EXPECT_EQ(replies[8]["err"], refused);
  // The upper-case scheme is accepted without regard to case, and the link reaches the handler
  // exactly as it was sent.
  EXPECT_THAT(testing::wait_for_lines(temp_ / "opened"),
              ElementsAre(recorder.string(), "HTTPS://example.invalid/page?q=1"));

  // The old record has to go first, or the wait below would find the link's lines and return
  // before the folder is opened.
  fs::remove(temp_ / "opened");
  replies = call({request("open_path", Json{{"path", folder.string()}})});
  EXPECT_TRUE(replies[0]["ok"].is_null()) << replies[0].dump();
  EXPECT_THAT(testing::wait_for_lines(temp_ / "opened"), ElementsAre(recorder.string(), folder.string()));
}

// A file that would start rather than show (an execute bit, a launcher entry, a link to one) is shown in
// its folder; documents and folders open themselves.
TEST_F(HostCommands, OpenPathRevealsWhatWouldStartAndOpensDocuments) {
  fs::path recorder = temp_ / "bin" / "record-open";
  testing::write_recorder(recorder, temp_ / "opened");
  // The recorder also claims launcher entries and shell scripts, so opening one of them directly
  // would be recorded with the file's own path and fail the comparison.
  testing::write_text(
      data() / "applications" / "recorder.desktop",
      "[Desktop Entry]\nType=Application\nName=Recorder\nExec=" + recorder.string() +
          " %u\nMimeType=inode/directory;text/plain;application/x-desktop;application/x-shellscript;\n");
  testing::write_text(config() / "mimeapps.list",
                      "[Default Applications]\ninode/directory=recorder.desktop\ntext/plain=recorder.desktop\n"
                      "application/x-desktop=recorder.desktop\napplication/x-shellscript=recorder.desktop\n");
  fs::path ws = temp_ / "ws";
  fs::create_directories(ws / "sub");
  // Running the script would create the file "ran", which makes an accidental start visible at the
  // end.
  testing::write_text(ws / "run.sh", "#!/bin/sh\ntouch \"" + (temp_ / "ran").string() + "\"\n");
  fs::permissions(ws / "run.sh", fs::perms::owner_exec, fs::perm_options::add);
  testing::write_text(ws / "sub" / "start.desktop", "[Desktop Entry]\nType=Application\nName=x\nExec=/bin/true\n");
  // The link has a harmless name and no hint of a script in it, so the decision has to follow the
  // link to its target.
  fs::create_symlink(ws / "run.sh", ws / "notes.txt.lnk");
  testing::write_text(ws / "notes.txt", "plain\n");

  // Each pair is the path asked for and the path the handler should get. The script, the launcher
  // entry and the link give their containing folder; the link gives the folder it lies in. The
  // text file and the folder are handed over unchanged.
  const std::vector<std::pair<fs::path, fs::path>> cases = {
      {ws / "run.sh", ws},        {ws / "sub" / "start.desktop", ws / "sub"},
      {ws / "notes.txt.lnk", ws}, {ws / "notes.txt", ws / "notes.txt"},
      {ws / "sub", ws / "sub"},
  };
  for (const auto& [asked, opened] : cases) {
    // Each case starts without a record and uses its own host, so lines from the previous case
    // cannot satisfy the wait.
    fs::remove(temp_ / "opened");
    auto replies = call({request("open_path", Json{{"path", asked.string()}})});
    EXPECT_TRUE(replies[0]["ok"].is_null()) << asked << " " << replies[0].dump();
    EXPECT_THAT(testing::wait_for_lines(temp_ / "opened"), ElementsAre(recorder.string(), opened.string())) << asked;
  }
  EXPECT_FALSE(fs::exists(temp_ / "ran"));
}

TEST_F(HostCommands, OpenDataDirReachesTheDefaultHandlerWithTheDataFolder) {
  fs::path recorder = temp_ / "bin" / "record-open";
  testing::write_recorder(recorder, temp_ / "opened");
  testing::write_text(data() / "applications" / "recorder.desktop",
                      "[Desktop Entry]\nType=Application\nName=Recorder\nExec=" + recorder.string() +
                          " %u\nMimeType=inode/directory;\n");
  testing::write_text(config() / "mimeapps.list", "[Default Applications]\ninode/directory=recorder.desktop\n");

  auto replies = call({request("open_data_dir")});
  EXPECT_TRUE(replies[0]["ok"].is_null()) << replies[0].dump();
  // The handler gets the Quillark folder inside the data folder, not the data folder itself.
  EXPECT_THAT(testing::wait_for_lines(temp_ / "opened"),
              ElementsAre(recorder.string(), (data() / "Quillark").string()));
}

// The folder handed to the opener in both modes, whatever the engine's folder: the portable data
// folder beside the executable, else the installed one; an opener's failure is the command's.
TEST(OpenDataDir, OpensThePortableOrInstalledDataFolder) {
  TempDir temp;
  std::vector<std::string> opened;
  // The opener is passed in as a function, so the chosen path can be collected here without
  // starting a desktop handler.
  auto record = [&](const std::string& path) -> Result<void> {
    opened.push_back(path);
    return {};
  };
  // The first member is the portable location and takes precedence when set, giving
  // app/QuillarkData; without it the second member is used, giving xdg/Quillark.
  EXPECT_TRUE(open_data_dir(DataDirs{temp.path() / "app", temp.path() / "xdg"}, record)->is_null());
  EXPECT_TRUE(open_data_dir(DataDirs{std::nullopt, temp.path() / "xdg"}, record)->is_null());
  EXPECT_THAT(opened, ElementsAre((temp.path() / "app" / "QuillarkData").string(),
                                  (temp.path() / "xdg" / "Quillark").string()));
  // Nothing in the test creates this folder, so the command has to do it before opening; a file
  // manager could not show a folder that does not exist.
  EXPECT_TRUE(fs::is_directory(temp.path() / "xdg" / "Quillark"));

  auto refused = open_data_dir(DataDirs{std::nullopt, temp.path() / "xdg"},
                               [](const std::string&) -> Result<void> { return Err(std::string("没有默认程序")); });
  ASSERT_FALSE(refused);
  // The opener's own text comes back unchanged, with no prefix added by the command.
  EXPECT_EQ(refused.error(), "没有默认程序");
}

}  // namespace
}  // namespace quillark
