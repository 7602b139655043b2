// The works commands through the test host in a fresh home, as the page calls them: the works folder
// following the Pictures folder and then a saved setting, uploads read back, the history listed and
// deleted from, the folder opened by the default handler, and the picker without a window.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "imagegen/works/works_history.h"
#include "settings/host_helpers.h"
#include "support/host_home.h"
#include "util/text.h"

namespace quillark {
namespace {

namespace fs = std::filesystem;
using testing::request;

// A fresh home whose hosts see no display and only the home's own application and MIME defaults.
class HostWorks : public testing::HostHome {
 protected:
  HostWorks() {
    host_env_ = {{"XDG_DATA_DIRS", (temp_ / "system-share").string()},
                 {"XDG_CONFIG_DIRS", (temp_ / "system-config").string()},
                 {"DISPLAY", ""},
                 {"DBUS_SESSION_BUS_ADDRESS", ""}};
  }
};

TEST_F(HostWorks, EveryCommandInAFreshHome) {
  // A recording handler registered as the default for folders.
  const fs::path recorder = temp_ / "bin" / "record-open";
  testing::write_recorder(recorder, temp_ / "opened");
  testing::write_text(temp_ / "data" / "applications" / "recorder.desktop",
                      "[Desktop Entry]\nType=Application\nName=Recorder\nExec=" + recorder.string() +
                          " %u\nMimeType=inode/directory;\n");
  testing::write_text(config() / "mimeapps.list", "[Default Applications]\ninode/directory=recorder.desktop\n");

  const std::string png = "\x89PNG\r\n\x1a\n" + std::string(40, '\7');
  const std::string url = "data:image/png;base64," + encode_base64(png);
  const fs::path pictures = home() / "Pictures" / "Quillark";
  const fs::path works = temp_ / "my works";
  auto replies = call({
      request("images_dir_path"),
      request("image_history"),
      request("save_upload_image", {{"data", url}}),
      request("save_upload_image", {{"data", "data:image/png;base64,@@"}}),
      request("read_image", {{"path", temp_.path().string()}}),
      request("pick_image_files"),
      request("read_image"),
      request("save_settings", {{"settings", {{"images_dir", "  " + works.string() + " "}}}}),
      request("images_dir_path"),
      request("open_images_dir"),
  });
  EXPECT_EQ(replies[0]["ok"], pictures.string());
  EXPECT_EQ(replies[1]["ok"], Json::array());
  ASSERT_TRUE(replies[2]["ok"].is_string()) << replies[2].dump();
  const std::string uploaded = replies[2]["ok"];
  EXPECT_EQ(fs::path(uploaded).parent_path(), pictures / "uploads");
  EXPECT_EQ(replies[3]["err"], "图片数据损坏：Invalid symbol 64, offset 0.");
  EXPECT_EQ(replies[4]["err"], "读取图片失败：Is a directory (os error 21)");
  EXPECT_EQ(replies[5]["err"], "这个窗口没有文件对话框");
  EXPECT_TRUE(replies[6]["err"].get<std::string>().find("read_image") != std::string::npos) << replies[6].dump();
  EXPECT_EQ(replies[8]["ok"], works.string());  // the saved setting counts at once, without its blanks
  EXPECT_TRUE(replies[9]["ok"].is_null()) << replies[9].dump();
  EXPECT_EQ(testing::wait_for_lines(temp_ / "opened"), (std::vector<std::string>{recorder.string(), works.string()}));

  // A new host: the setting was stored. The history lists recorded works; deleting removes the
  // record, and the file only when it lies in the works folder.
  const fs::path inside = temp_.write("my works/Quillark_1_1.png", png);
  ImageRecord a;
  a.path = inside.string();
  a.prompt = "cat";
  a.model = "m";
  ImageRecord b = a;
  b.path = uploaded;  // now outside the works folder
  prepend_image_records(data() / "images.json", {a, b});
  replies = call({
      request("image_history"),
      request("read_image", {{"path", uploaded}}),
      request("delete_image", {{"path", inside.string()}}),
      request("delete_image", {{"path", uploaded}}),
      request("image_history"),
      request("delete_image", {{"path", 5}}),
  });
  EXPECT_EQ(replies[0]["ok"], image_records_to_json({a, b}));
  EXPECT_EQ(replies[1]["ok"], url);
  EXPECT_TRUE(replies[2]["ok"].is_null());
  EXPECT_TRUE(replies[3]["ok"].is_null());
  EXPECT_EQ(replies[4]["ok"], Json::array());
  EXPECT_TRUE(replies[5]["err"].is_string());
  EXPECT_FALSE(fs::exists(inside));
  EXPECT_TRUE(fs::exists(uploaded));
}

}  // namespace
}  // namespace quillark
