// The user's extra server arguments: the split as a table, the merge with the launcher's options, the
// number rule, and `set_custom_args` with the settings file.
#include "server/custom_args.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/app_state.h"
#include "settings/settings_file.h"
#include "support/temp_dir.h"
#include "util/file_read.h"

namespace quillark {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Args = std::vector<std::string>;

// Each row is split once and both result lists are compared whole, so order and repeats count.
// `removed` holds option names only: the value that goes out with an option appears in neither
// list, as with 9000 in "--port=9000 8080".
TEST(SplitCustomArgs, Table) {
  struct Case {
    std::string text;
    Args kept;
    Args removed;
  };
  const std::vector<Case> cases = {
      {"", {}, {}},
      {"  -c   8192  ", {"-c", "8192"}, {}},
      {"-a \"\" -b", {"-a", "", "-b"}, {}},
      {"--lora \"C:\\My Models\\x.gguf\" -t 4", {"--lora", "C:\\My Models\\x.gguf", "-t", "4"}, {}},
      {"\"it's here\" 'say \"hi\"'", {"it's here", "say \"hi\""}, {}},
      {"pre\"fix in\"side", {"prefix inside"}, {}},
      {"--alias \"never closed", {"--alias", "never closed"}, {}},
      {"a\u3000b\u00a0c\td\ne", {"a", "b", "c", "d", "e"}, {}},  // full-width and other Unicode spaces
      {"--port=9000 8080", {"8080"}, {"--port"}},
      {"--host 0.0.0.0 -ngl 99", {"-ngl", "99"}, {"--host"}},
      {"--host -ngl 99", {"-ngl", "99"}, {"--host"}},
      {"-m C:\\m.gguf -c 4096", {"-c", "4096"}, {"-m"}},
      {"--model", {}, {"--model"}},
      {"-mu http://x -hf o/r --hf-repo o/r --model-url u --port \"\" -x",
       {"-x"},
       {"-mu", "-hf", "--hf-repo", "--model-url", "--port"}},
      {"--port 1 --port 2", {}, {"--port", "--port"}},
      {"--api-key secret -t 2 --api-key-file=/tmp/k", {"-t", "2"}, {"--api-key", "--api-key-file"}},
      {"LLAMA-SERVER -c 1", {"-c", "1"}, {}},
      {"\"C:\\Program Files\\llama\\Llama-Server.EXE\" -ngl 5", {"-ngl", "5"}, {}},
      {"-c 1 /opt/llama/llama-server", {"-c", "1"}, {}},
      {"llama-server.exe", {}, {}},
      {"--ctx-size 8192 -ngl 99 -c 1", {"--ctx-size", "8192", "-ngl", "99", "-c", "1"}, {}},
      {"-M x --Port 9", {"-M", "x", "--Port", "9"}, {}},  // option names compare exactly
  };
  for (const Case& c : cases) {
    const SplitArgs split = split_custom_args(c.text);
    EXPECT_EQ(split.kept, c.kept) << c.text;
    EXPECT_EQ(split.removed, c.removed) << c.text;
  }
}

// The whole text must be a number: an optional single sign, digits with an optional point, and an
// exponent that needs digits on both sides ("e5" and "1e" both fail). Infinity and NaN words count
// in any letter case. The rule matters for tokens that start with "-", where "-1" has to be told
// from an option such as "-ngl".
TEST(CustomArgNumbers, WhatCountsAsANumber) {
  for (const char* yes : {"1", "-1", "+2.5", "-.5", "3.", "1e5", "-1E-3", "inf", "-Infinity", "NaN", "+nan"}) {
    EXPECT_TRUE(is_number_text(yes)) << yes;
  }
  for (const char* no : {"", "-", ".", "e5", "1e", "--1", "0x10", "1 ", "-ngl", "infinit", "1.2.3"}) {
    EXPECT_FALSE(is_number_text(no)) << no;
  }
}

// The merge keeps the launcher's options in their order, leaves out those the user also gives, and
// puts the user's arguments unchanged at the end.
TEST(MergeCustomArgs, Table) {
  // The list mixes options that take a value with bare switches such as "--jinja" and "--no-mmap",
  // so a merge that dropped a fixed number of tokens per option would damage a neighbour.
  const Args launcher = {"-ngl", "999", "--n-cpu-moe", "4",     "-c", "8192",      "-np",  "1",
                         "-fa",  "on",  "--jinja",     "--fit", "on", "--fit-ctx", "4096", "--no-mmap"};
  struct Case {
    Args custom;
    Args merged;
  };
  // Options match by meaning, not spelling: "--mmap" pushes out "--no-mmap", and "-ncmoe" pushes
  // out "--n-cpu-moe" with its 4. "-ncmoe" also takes "--fit on --fit-ctx 4096" away, whereas
  // "-fa=off" and "-t" leave the fit options in place.
  const std::vector<Case> cases = {
      {{}, launcher},
      {{"--ctx-size", "4096"},  // an alias replaces "-c"; "-c" is managed, so the fit options go too
       {"-ngl", "999", "--n-cpu-moe", "4", "-np", "1", "-fa", "on", "--jinja", "--no-mmap", "--ctx-size", "4096"}},
      {{"--mmap"},
       {"-ngl", "999", "--n-cpu-moe", "4", "-c", "8192", "-np", "1", "-fa", "on", "--jinja", "--fit", "on", "--fit-ctx",
        "4096", "--mmap"}},
      {{"-fa=off", "-t", "8"},
       {"-ngl", "999", "--n-cpu-moe", "4", "-c", "8192", "-np", "1", "--jinja", "--fit", "on", "--fit-ctx", "4096",
        "--no-mmap", "-fa=off", "-t", "8"}},
      {{"-ncmoe", "2"}, {"-ngl", "999", "-c", "8192", "-np", "1", "-fa", "on", "--jinja", "--no-mmap", "-ncmoe", "2"}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(merge_custom_args(launcher, c.custom), c.merged) << ::testing::PrintToString(c.custom);

  // A negative number is a value: dropping the option drops it too.
  EXPECT_EQ(merge_custom_args({"--temp", "-0.5", "--x"}, {"--temp", "1"}), (Args{"--x", "--temp", "1"}));
  // An option with "=" stands alone; one followed by another option has no value.
  EXPECT_EQ(merge_custom_args({"-c=4", "8", "--jinja", "-np"}, {"-c", "1", "-np", "2"}),
            (Args{"8", "--jinja", "-c", "1", "-np", "2"}));
  // The name ends at the first "=", so "--override-tensor=exps=CPU" is looked up as
  // "--override-tensor". "--fit-ctx" is not managed itself, although a managed option removes it.
  EXPECT_TRUE(has_managed_args({"x", "--override-tensor=exps=CPU"}));
  EXPECT_FALSE(has_managed_args({"-np", "2", "--fit-ctx"}));
}

// Gives each test a fresh store and a data folder inside a temporary directory, then compares the
// settings held in memory with those written to disk.
class SetCustomArgs : public ::testing::Test {
 protected:
  SetCustomArgs() : store_(Settings{}) { dirs_.app_data = dir_ / "appdata"; }

  std::map<std::string, std::string> in_memory() const {
    return store_.read([](const Settings& s) { return s.custom_args; });
  }
  // A settings file that does not exist reads as an empty map, so callers can compare without
  // checking for the file first.
  std::map<std::string, std::string> stored() const {
    auto text = read_whole_file(dir_ / "appdata/Quillark/settings.json");
    return text ? read_settings_text(*text)->custom_args : std::map<std::string, std::string>{};
  }

  testing::TempDir dir_;
  SettingsStore store_;
  DataDirs dirs_;
};

// What is saved is the user's text with only its outer blanks trimmed, the full-width space
// included. "--port 9000" and "-m x" therefore stay in the settings, and the reply merely names
// them as options that will not be used.
TEST_F(SetCustomArgs, StoresTheTrimmedTextAndReportsRemovedOptions) {
  Result<Json> reply = set_custom_args(store_, "/m/a.gguf", "\u3000 -c 8192 --port 9000 -m x \n", dirs_);
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(*reply, Json::parse(R"(["--port", "-m"])"));
  const std::map<std::string, std::string> expected = {{"/m/a.gguf", "-c 8192 --port 9000 -m x"}};
  EXPECT_EQ(in_memory(), expected);
  EXPECT_EQ(stored(), expected);

  // Blank text erases the model's entry instead of storing an empty string, in memory and in the
  // file alike.
  reply = set_custom_args(store_, "/m/a.gguf", " \t ", dirs_);
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, Json::array());
  EXPECT_THAT(in_memory(), IsEmpty());
  EXPECT_THAT(stored(), IsEmpty());
}

// The data folder's path leads to a regular file, so nothing can be created beneath it and the
// save fails. The memory copy must then stay as it was, or the two would disagree.
TEST_F(SetCustomArgs, AFailedSaveChangesNothing) {
  dir_.write("blocker", "x");
  DataDirs bad;
  bad.app_data = dir_ / "blocker";
  Result<Json> reply = set_custom_args(store_, "/m/a.gguf", "-c 1", bad);
  ASSERT_FALSE(reply);
  EXPECT_THAT(reply.error(), ::testing::HasSubstr("(os error"));
  EXPECT_THAT(in_memory(), IsEmpty());
}

}  // namespace
}  // namespace quillark
