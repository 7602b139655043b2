// pick_folder, save_text_file and save_image_file on a scripted dialog service and real files.
#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "settings/dialog_commands.h"
#include "support/scripted_dialogs.h"
#include "support/temp_dir.h"

namespace quillark {
namespace {

namespace fs = std::filesystem;

using testing::ScriptedDialogs;

// Runs the dialog commands with no real dialog: a test queues answers in `ScriptedDialogs`, calls
// a command, then checks the reply, the questions recorded in `asked` and the files in a temporary
// folder. This helper builds the answer for a local place, with both a URI and a path; a place
// without a path stands for a remote one, and an answer of nullopt is a cancel. The helpers for
// default names and data URLs are tested directly, without a dialog.
ChosenLocation at(const fs::path& p) { return {"file://" + p.string(), p.string()}; }

// Binary mode keeps the bytes as they are. A missing file also gives "", so the checks for empty
// files use `fs::file_size`, which throws if the file is not there.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

TEST(ImageDefaultName, FollowsTheSourceExtension) {
  struct Case {
    const char* file_name;
    const char* source;  // nullptr: no usable source
    const char* expected;
  };
  // The last suffix is replaced, so `x.tar.gz` becomes `x.tar.jpg`. A leading dot starts no
  // suffix, so `.profile` gains one. Names with no usable last part become `image`. An empty
  // extension differs from none: `/out/a.` gives `photo.`, while nullopt leaves the name alone,
  // even an empty one.
  const Case cases[] = {
      {"photo.png", "/out/img_01.webp", "photo.webp"},
      {"", "/out/a.jpg", "image.jpg"},
      {".profile", "/out/a.jpg", ".profile.jpg"},
      {"x.tar.gz", "/out/a.jpg", "x.tar.jpg"},
      {"dir/sub/shot.png", "/out/a.jpg", "shot.jpg"},  // the folder part is dropped
      {"..", "/out/a.jpg", "image.jpg"},
      {".", "/out/a.jpg", "image.jpg"},
      {"/", "/out/a.jpg", "image.jpg"},
      {"photo.png", "/out/picture", "photo.png"},  // source without an extension
      {"photo.png", "/out/.hidden", "photo.png"},  // only a leading dot
      {"photo.png", "/out/a.", "photo."},          // ending in a dot: empty extension
      {"photo.png", nullptr, "photo.png"},
      {"", nullptr, ""},
  };
  for (const Case& c : cases) {
    std::optional<std::string> ext = c.source ? source_extension(c.source) : std::nullopt;
    EXPECT_EQ(default_image_name(c.file_name, ext), c.expected) << c.file_name << " / " << (c.source ? c.source : "-");
  }
  EXPECT_EQ(source_extension("/out/.."), std::nullopt);
}

TEST(DataUrl, StrictBase64WithTheSystemsTexts) {
  EXPECT_EQ(decode_data_url("data:image/png;base64,aGk=").value(), "hi");
  EXPECT_EQ(decode_data_url("data:image/png;base64,").value(), "");
  EXPECT_EQ(decode_data_url("no comma").error(), "图片数据不完整");
  // Offsets count from after the comma: `aGk=` fills 0 to 3, so the newline, byte 10, is at 4.
  EXPECT_EQ(decode_data_url("x,aGk=\n").error(), "图片数据不完整：Invalid symbol 10, offset 4.");
  EXPECT_EQ(decode_data_url("x,aGk").error(), "图片数据不完整：Invalid padding");
  // `l` is 37, binary 100101, and its low two bits belong to no byte, so they must be zero; `k`,
  // 100100, passes.
  EXPECT_EQ(decode_data_url("x,aGl=").error(), "图片数据不完整：Invalid last symbol 108, offset 2.");
  // Five symbols leave one over after a group of four, and its 6 bits cannot make a byte.
  EXPECT_EQ(decode_data_url("x,aGkxa").error(), "图片数据不完整：Invalid input length: 5");
}

// GoogleTest builds a new fixture for each test, so the folder and the list of questions start
// empty.
class DialogCommands : public ::testing::Test {
 protected:
  testing::TempDir dir_;
  ScriptedDialogs dialogs_;
};

TEST_F(DialogCommands, CancelAnswersNullAndWritesNothing) {
  dialogs_.answers = {std::nullopt, std::nullopt, std::nullopt};
  EXPECT_EQ(pick_folder(dialogs_).value(), Json(nullptr));
  EXPECT_EQ(save_text_file(dialogs_, "a.txt", "text").value(), Json(nullptr));
  EXPECT_EQ(save_image_file(dialogs_, "a.png", "data:,aGk=", std::nullopt).value(), Json(nullptr));
  EXPECT_TRUE(fs::is_empty(dir_.path()));
  ASSERT_EQ(dialogs_.asked.size(), 3u);
  EXPECT_EQ(dialogs_.asked[0].first, "选择模型存放目录");
  EXPECT_EQ(dialogs_.asked[1], std::make_pair(std::string("保存代码"), std::string("a.txt")));
  EXPECT_EQ(dialogs_.asked[2].first, "保存图片");
}

TEST_F(DialogCommands, PickFolderAnswersThePathOrNullForANonLocalPlace) {
  dialogs_.answers = {at(dir_.path()), ChosenLocation{"sftp://host/x", std::nullopt}};
  EXPECT_EQ(pick_folder(dialogs_).value(), Json(dir_.path().string()));
  // Picking a remote folder answers null, just like a cancel; the save commands return an error
  // for such a place.
  EXPECT_EQ(pick_folder(dialogs_).value(), Json(nullptr));
}

TEST_F(DialogCommands, SaveTextWritesTheBytesAndTruncates) {
  // The inner braces close the stream, so the old text is on disk before the command runs. It is
  // longer than the new text, so a write without truncation would leave its tail behind.
  const fs::path target = dir_ / "chat.md";
  { std::ofstream(target) << "an older and much longer content"; }
  dialogs_.answers = {at(target), at(dir_ / "empty.txt")};
  EXPECT_EQ(save_text_file(dialogs_, "chat.md", "# 标题\r\nline").value(), Json(target.string()));
  EXPECT_EQ(slurp(target), "# 标题\r\nline");
  EXPECT_EQ(save_text_file(dialogs_, "e", "").value(), Json((dir_ / "empty.txt").string()));
  EXPECT_EQ(fs::file_size(dir_ / "empty.txt"), 0u);
}

TEST_F(DialogCommands, SaveFailuresAndNonLocalPlacesAreErrors) {
  dialogs_.answers = {at(dir_ / "missing-folder" / "x.txt"), ChosenLocation{"sftp://h/x", std::nullopt}};
  auto failed = save_text_file(dialogs_, "x.txt", "x");
  ASSERT_FALSE(failed);
  // `rfind` with position 0 matches just at the start, so this is a prefix check.
  EXPECT_EQ(failed.error().rfind("保存失败：", 0), 0u) << failed.error();
  EXPECT_NE(failed.error().find("os error 2"), std::string::npos) << failed.error();
  EXPECT_FALSE(save_text_file(dialogs_, "x.txt", "x"));
}

TEST_F(DialogCommands, SaveImageCopiesAUsableSourceByteForByte) {
  // The length 10 is given because the data holds a NUL, where a plain literal would end after
  // `RIFF`.
  const fs::path source = dir_ / "img_01.webp";
  { std::ofstream(source, std::ios::binary) << std::string("RIFF\0\x01WEBP", 10); }
  const fs::path target = dir_ / "typed-another.png";
  dialogs_.answers = {at(target)};
  // The data URL has no comma and would be refused if decoded, so success shows that the source
  // was copied instead.
  EXPECT_EQ(save_image_file(dialogs_, "photo.png", "no data url here", source.string()).value(), Json(target.string()));
  EXPECT_EQ(dialogs_.asked[0].second, "photo.webp");
  EXPECT_EQ(slurp(target), slurp(source));
}

TEST_F(DialogCommands, SaveImageOntoItsOwnSourceKeepsIt) {
  const fs::path source = dir_ / "img_01.webp";
  { std::ofstream(source, std::ios::binary) << std::string("RIFF\0\x01WEBP", 10); }
  dialogs_.answers = {at(source)};
  EXPECT_EQ(save_image_file(dialogs_, "photo.png", "", source.string()).value(), Json(source.string()));
  // Opening the target for writing first would empty the source before it was read. The expected
  // bytes are spelled out, as comparing the file with itself would prove nothing.
  EXPECT_EQ(slurp(source), std::string("RIFF\0\x01WEBP", 10));
}

TEST_F(DialogCommands, SaveImageDecodesTheDataUrlWithoutAUsableSource) {
  fs::create_directory(dir_ / "folder");
  // Four sources that cannot be used: none, an empty path, a folder and a missing file. Each falls
  // back to the data URL.
  for (std::optional<std::string> src : {std::optional<std::string>(), std::optional<std::string>(""),
                                         std::optional<std::string>((dir_ / "folder").string()),
                                         std::optional<std::string>((dir_ / "gone.jpg").string())}) {
    const fs::path target = dir_ / "out.png";
    dialogs_.answers = {at(target)};
    // The media type says PNG, the bytes are JPEG's: written unchanged.
    EXPECT_EQ(save_image_file(dialogs_, "pic.png", "data:image/png;base64,/9j/4A==", src).value(),
              Json(target.string()));
    EXPECT_EQ(slurp(target), std::string("\xff\xd8\xff\xe0", 4));
    // `gone.jpg` has an extension, yet the offered name stays `pic.png`: a source that cannot be
    // used does not affect the name.
    EXPECT_EQ(dialogs_.asked.back().second, "pic.png");
  }
  dialogs_.answers = {at(dir_ / "empty.png")};
  EXPECT_TRUE(save_image_file(dialogs_, "e.png", "data:image/png;base64,", std::nullopt));
  EXPECT_EQ(fs::file_size(dir_ / "empty.png"), 0u);
}

TEST_F(DialogCommands, SaveImageRefusesBrokenDataAndWritesNothing) {
  dialogs_.answers = {at(dir_ / "a.png"), at(dir_ / "b.png")};
  EXPECT_EQ(save_image_file(dialogs_, "a.png", "no comma", std::nullopt).error(), "图片数据不完整");
  EXPECT_EQ(save_image_file(dialogs_, "b.png", "data:,aGk=\n", std::nullopt).error(),
            "图片数据不完整：Invalid symbol 10, offset 4.");
  // The data must be decoded before the target is opened, or a refused image would leave an empty
  // file here.
  EXPECT_TRUE(fs::is_empty(dir_.path()));
}

}  // namespace
}  // namespace quillark
