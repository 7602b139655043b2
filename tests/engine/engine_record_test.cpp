// The engine record over real files: the exact layout, what the reader accepts, the missing server
// file, the re-rooting of a moved portable installation, and the reset of the per-model fall-backs.
#include "engine/engine_record.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "app/app_state.h"
#include "support/temp_dir.h"
#include "util/file_read.h"

namespace quillark {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

class EngineRecord : public ::testing::Test {
 protected:
  EngineRecord() {
    options_.engines_dir = dir_ / "data/engines";
    server_ = dir_.write("data/engines/b7000-cpu/llama-server", "#!/bin/sh\n");
  }

  // Worked out anew on each call, so it follows a test that changes engines_dir.
  fs::path record() const { return options_.engines_dir / "engine.json"; }

  TempDir dir_;
  EngineRecordOptions options_;
  fs::path server_;
};

TEST_F(EngineRecord, WrittenByteExactAndReadBack) {
  // The quotes and the backslash need escaping in JSON. No file has this path, so the text is read
  // back with parse_engine_info; read_engine_info would report no engine.
  const EngineInfo info{"b7000", "cuda-12.4", server_.string() + "\\\"quoted\""};
  ASSERT_TRUE(write_engine_info(info, options_));
  // Pins the two-space indentation, the order of the keys and the absence of a final line break.
  EXPECT_EQ(read_whole_file(record()),
            "{\n  \"tag\": \"b7000\",\n  \"variant\": \"cuda-12.4\",\n  \"server_path\": \"" + server_.string() +
                "\\\\\\\"quoted\\\"\"\n}");
  EXPECT_EQ(parse_engine_info(*read_whole_file(record())), info);

  // This second write replaces the first record and names the real server file, which
  // read_engine_info requires.
  const EngineInfo real{"b7000", "cpu", server_.string()};
  ASSERT_TRUE(write_engine_info(real, options_));
  EXPECT_EQ(read_engine_info(options_), real);
  EXPECT_EQ(engine_status(options_),
            Json::parse(R"({"tag": "b7000", "variant": "cpu", "server_path": ")" + server_.string() + "\"}"));
  // No temporary file is left beside the record.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(options_.engines_dir)) names.push_back(e.path().filename().string());
  EXPECT_THAT(names, ::testing::UnorderedElementsAre("engine.json", "b7000-cpu"));
}

TEST_F(EngineRecord, WhatTheReaderAccepts) {
  const std::string path = server_.string();
  struct Case {
    const char* what;
    std::string text;
    bool read;
  };
  // Wherever a path is given it is the existing server file, so a refusal is due to the text and
  // not to a missing server.
  const std::vector<Case> cases = {
      {"keys in another order, extra key, spaces",
       "\n { \"server_path\" : \"" + path + "\", \"extra\": [1], \"variant\": \"cpu\", \"tag\": \"t\" } \n", true},
      {"array of three strings", "[\"t\", \"cpu\", \"" + path + "\"]", true},
      {"empty file", "", false},
      {"white space only", " \n\t ", false},
      {"no server_path", R"({"tag": "t", "variant": "cpu"})", false},
      {"byte-order mark", "\xEF\xBB\xBF{\"tag\": \"t\", \"variant\": \"cpu\", \"server_path\": \"" + path + "\"}",
       false},
      {"repeated key", "{\"tag\": \"t\", \"tag\": \"u\", \"variant\": \"cpu\", \"server_path\": \"" + path + "\"}",
       false},
      {"not a string", "{\"tag\": 7, \"variant\": \"cpu\", \"server_path\": \"" + path + "\"}", false},
      {"text after the value", "{\"tag\": \"t\", \"variant\": \"cpu\", \"server_path\": \"" + path + "\"} x", false},
      {"array of two", "[\"t\", \"cpu\"]", false},
      {"array of four", "[\"t\", \"cpu\", \"" + path + "\", \"x\"]", false},
      {"not UTF-8", "{\"tag\": \"\xff\", \"variant\": \"cpu\", \"server_path\": \"" + path + "\"}", false},
  };
  for (const Case& c : cases) {
    dir_.write("data/engines/engine.json", c.text);
    EXPECT_EQ(read_engine_info(options_).has_value(), c.read) << c.what;
  }
  fs::remove(record());
  EXPECT_EQ(read_engine_info(options_), std::nullopt);
  // No record shows up as JSON null, not as an empty object.
  EXPECT_EQ(engine_status(options_), Json(nullptr));
}

TEST_F(EngineRecord, AMissingServerFileMeansNoEngineAndKeepsTheRecord) {
  ASSERT_TRUE(write_engine_info({"b1", "vulkan", (dir_ / "gone/llama-server").string()}, options_));
  const auto before = read_whole_file(record());
  EXPECT_EQ(read_engine_info(options_), std::nullopt);
  // Reading reports no engine but must leave the file's bytes as they were.
  EXPECT_EQ(read_whole_file(record()), before);
}

TEST_F(EngineRecord, AMovedPortableInstallationIsReRooted) {
  // The installation was at /old/drive; it now lives in the test folder's "new" folder.
  const fs::path root = dir_ / "new";
  // The same relative path, QuillarkData/engines/b1-cpu/llama-server, exists below the new root,
  // which is what lets the old absolute path be mapped.
  const fs::path moved = dir_.write("new/QuillarkData/engines/b1-cpu/llama-server", "x");
  options_.engines_dir = root / "QuillarkData/engines";
  options_.portable_root = root;
  ASSERT_TRUE(write_engine_info({"b1", "cpu", "/old/drive/QuillarkData/engines/b1-cpu/llama-server"}, options_));

  const std::optional<EngineInfo> info = read_engine_info(options_);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->server_path, moved.string());
  // Reading also saves the corrected path, so the file itself is checked after read_engine_info
  // has run.
  EXPECT_EQ(parse_engine_info(*read_whole_file(record()))->server_path, moved.string());

  // Installed mode never rewrites a stored path.
  options_.portable_root.reset();
  // The record is written again because the read above replaced the old path in it.
  ASSERT_TRUE(write_engine_info({"b1", "cpu", "/old/drive/QuillarkData/engines/b1-cpu/llama-server"}, options_));
  EXPECT_EQ(read_engine_info(options_), std::nullopt);
  EXPECT_EQ(parse_engine_info(*read_whole_file(record()))->server_path,
            "/old/drive/QuillarkData/engines/b1-cpu/llama-server");
}

TEST_F(EngineRecord, EnginesFolderIsCreatedInTheDataFolder) {
  DataDirs dirs;
  dirs.app_data = dir_ / "xdg";
  // The call creates the folder as well as naming it; the next check relies on that.
  EXPECT_EQ(engines_dir(dirs), dir_ / "xdg/Quillark/engines");
  EXPECT_TRUE(fs::is_directory(dir_ / "xdg/Quillark/engines"));
}

TEST(ModelFallbacks, ResetOnlyWritesWhenThereIsSomethingToForget) {
  TempDir dir;
  DataDirs dirs;
  dirs.app_data = dir / "appdata";
  const fs::path file = dir / "appdata/Quillark/settings.json";
  SettingsStore store(Settings{});

  reset_model_fallbacks(store, dirs);
  // With nothing to forget, no settings file may appear.
  EXPECT_FALSE(fs::exists(file));

  // Each round fills just one of the three collections, the earlier rounds having left them empty,
  // so each must trigger the save on its own.
  for (int which = 0; which < 3; ++which) {
    ASSERT_TRUE(update_settings(store, dirs, [&](Settings& s) {
      if (which == 0) s.safe_levels["/m/a.gguf"] = 3;
      if (which == 1) s.no_fit.push_back("/m/a.gguf");
      if (which == 2) s.no_spec.push_back("/m/b.gguf");
      return true;
    }));
    // With the file gone, its presence after the reset can only come from the reset's own save.
    fs::remove(file);
    reset_model_fallbacks(store, dirs);
    ASSERT_TRUE(fs::exists(file)) << which;
    store.read([](const Settings& s) {
      EXPECT_TRUE(s.safe_levels.empty());
      EXPECT_TRUE(s.no_fit.empty());
      EXPECT_TRUE(s.no_spec.empty());
    });
  }
}

}  // namespace
}  // namespace quillark
