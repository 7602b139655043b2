// The image engine's record over real files: the folders, the exact text, what the reader takes, the
// missing server, and the re-rooting of a moved portable installation.
#include "imagegen/engine/image_engine_record.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "util/file_read.h"

namespace quillark {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Each test gets its own folder with a server file already on disk but no record, so a test that
// needs a record stores or writes one itself.
class ImageEngineRecord : public ::testing::Test {
 protected:
  ImageEngineRecord() {
    dirs_ = DataDirs{std::nullopt, dir_ / "share"};
    // The options are derived from `dirs_`, so `dirs_` has to be assigned first.
    options_ = image_engine_record_options(dirs_);
    // Only the presence of this file matters: no test here starts it.
    server_ = dir_.write("share/Quillark/engines/sd/master-1a2b3c4-cpu/bin/sd-server", "#!/bin/sh\n");
  }

  // Spelled out instead of asked from `image_engine_dir`, so a change of the folder layout fails
  // the tests.
  fs::path record() const { return dir_ / "share/Quillark/engines/sd/engine.json"; }

  TempDir dir_;
  DataDirs dirs_;
  EngineRecordOptions options_;
  fs::path server_;
};

TEST_F(ImageEngineRecord, FoldersAreMadeOnFirstUseBesideTheChatEngine) {
  // The fixture's folder already holds `engines/sd` because of its server file, so only an
  // untouched one can show the folder being made.
  TempDir fresh;
  const DataDirs dirs{std::nullopt, fresh / "share"};
  // This call creates the folder that the next check looks for, so the two cannot be swapped.
  EXPECT_EQ(image_engine_dir(dirs), fresh / "share/Quillark/engines/sd");
  EXPECT_TRUE(fs::is_directory(fresh / "share/Quillark/engines/sd"));
  // Nothing recorded yet: no record and null.
  EXPECT_EQ(read_image_engine_info(image_engine_record_options(dirs)), std::nullopt);
  EXPECT_EQ(image_engine_status(image_engine_record_options(dirs)), Json(nullptr));

  // The chat engine's record one folder up is not the image engine's.
  fresh.write("share/Quillark/engines/engine.json",
              R"({"tag": "b1", "variant": "cpu", "server_path": ")" + server_.string() + R"("})");
  // The chat record is complete and its server exists, so only its location can keep it from being
  // read.
  EXPECT_EQ(read_image_engine_info(image_engine_record_options(dirs)), std::nullopt);
}

TEST_F(ImageEngineRecord, WrittenByteExactReadBackAndReported) {
  const ImgEngine info{"master-1a2b3c4", "cpu", server_.string()};
  const std::string text = write_image_engine_info(info);
  // The text is fixed down to the key order, the two-space indent and the absence of a final line
  // break.
  EXPECT_EQ(text, "{\n  \"tag\": \"master-1a2b3c4\",\n  \"variant\": \"cpu\",\n  \"server_path\": \"" +
                      server_.string() + "\"\n}");
  // Backslashes are escaped as JSON needs: `C:\sd` is stored as `C:\\sd`.
  EXPECT_EQ(write_image_engine_info({"t", "cuda", "C:\\sd\\sd-server.exe"}),
            "{\n  \"tag\": \"t\",\n  \"variant\": \"cuda\",\n  \"server_path\": \"C:\\\\sd\\\\sd-server.exe\"\n}");

  ASSERT_TRUE(store_image_engine_info(info, options_));
  EXPECT_EQ(read_whole_file(record()), text);
  EXPECT_EQ(read_image_engine_info(options_), info);
  // The status holds the same three keys in the same order as the file, here dumped without white
  // space.
  EXPECT_EQ(image_engine_status(options_).dump(),
            R"({"tag":"master-1a2b3c4","variant":"cpu","server_path":")" + server_.string() + "\"}");
}

TEST_F(ImageEngineRecord, WhatTheReaderTakes) {
  const std::string path = server_.string();
  struct Case {
    const char* what;
    std::string text;
    bool read;
  };
  // An accepted text must yield tag "t", variant "cpu" and the fixture's server, so a new accepted
  // row has to use these values.
  const std::vector<Case> cases = {
      {"a fourth key, another order",
       "{\"server_path\": \"" + path + "\", \"x\": {\"y\": 1}, \"variant\": \"cpu\", \"tag\": \"t\"}", true},
      {"white space around", " \n{\"tag\": \"t\", \"variant\": \"cpu\", \"server_path\": \"" + path + "\"}\n ", true},
      {"the array form", "[\"t\", \"cpu\", \"" + path + "\"]", false},
      {"empty file", "", false},
      {"white space only", " \n\t", false},
      {"empty object", "{}", false},
      {"tag is a number", "{\"tag\": 7, \"variant\": \"cpu\", \"server_path\": \"" + path + "\"}", false},
      {"repeated key", "{\"tag\": \"t\", \"tag\": \"t\", \"variant\": \"cpu\", \"server_path\": \"" + path + "\"}",
       false},
      {"text after the brace", "{\"tag\": \"t\", \"variant\": \"cpu\", \"server_path\": \"" + path + "\"} {}", false},
      {"not UTF-8", "{\"tag\": \"\xc3\", \"variant\": \"cpu\", \"server_path\": \"" + path + "\"}", false},
      {"server gone", R"({"tag": "t", "variant": "cpu", "server_path": ")" + (dir_ / "gone/sd-server").string() + "\"}",
       false},
  };
  for (const Case& c : cases) {
    dir_.write("share/Quillark/engines/sd/engine.json", c.text);
    // The same options serve every case, so each call must look at the file again and not at an
    // earlier result.
    const std::optional<ImgEngine> read = read_image_engine_info(options_);
    EXPECT_EQ(read.has_value(), c.read) << c.what;
    if (read) {
      EXPECT_EQ(*read, (ImgEngine{"t", "cpu", path})) << c.what;
    }
    // Reading never rewrites a record whose path stands.
    EXPECT_EQ(read_whole_file(record()), c.text) << c.what;
  }
}

TEST_F(ImageEngineRecord, MovedPortableInstallationIsRerootedAndWrittenBack) {
  TempDir root;
  // With the first folder set, the data lives in `QuillarkData` under it, and the second one plays
  // no part.
  const DataDirs portable{root.path(), dir_ / "unused"};
  const EngineRecordOptions options = image_engine_record_options(portable);
  const fs::path moved = root.write("QuillarkData/engines/sd/t-vulkan/sd-server", "#!/bin/sh\n");
  // Equal to `moved` from `QuillarkData` on; only the part before it differs.
  const std::string stale = "/media/old-stick/Quillark/QuillarkData/engines/sd/t-vulkan/sd-server";
  root.write("QuillarkData/engines/sd/engine.json",
             "{\"tag\": \"t\", \"extra\": 1, \"variant\": \"vulkan\", \"server_path\": \"" + stale + "\"}");

  // This read also rewrites the record, so it must come before the check of the file.
  EXPECT_EQ(read_image_engine_info(options), (ImgEngine{"t", "vulkan", moved.string()}));
  // The rewritten file is the writer's plain three-key text, so the "extra" key is gone.
  EXPECT_EQ(read_whole_file(root / "QuillarkData/engines/sd/engine.json"),
            write_image_engine_info({"t", "vulkan", moved.string()}));
}

}  // namespace
}  // namespace quillark
