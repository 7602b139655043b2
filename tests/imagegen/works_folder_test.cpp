// The works folder: the candidate list, the resolution over real folders (unwritable candidates are
// paths under a regular file, since the tests may run as root), and this process's places (the
// trimmed setting used at once, the XDG Pictures folder read afresh).
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "imagegen/works/works_folder.h"
#include "support/temp_dir.h"

namespace quillark {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

TEST(WorksFolder, CandidatesInOrder) {
  struct Case {
    WorksFolderPlaces places;
    std::vector<fs::path> expected;
  } cases[] = {
      {{"", std::nullopt, std::nullopt, "/d"}, {"/d/images"}},
      {{"", std::nullopt, fs::path("/p"), "/d"}, {"/p/Quillark", "/d/images"}},
      {{"my works", fs::path("/exe"), fs::path("/p"), "/d"}, {"my works", "/exe/images", "/p/Quillark", "/d/images"}},
      {{"/w", fs::path("/exe"), std::nullopt, "/d"}, {"/w", "/exe/images", "/d/images"}},
      {{"", std::nullopt, fs::path(), "/d"}, {"/d/images"}},
  };
  for (const Case& c : cases) EXPECT_EQ(images_dir_candidates(c.places), c.expected);
}

TEST(WorksFolder, ResolvesToTheFirstWritableCandidate) {
  TempDir temp;
  temp.write("file", "x");
  const fs::path blocked = temp / "file" / "under";  // cannot be created, not even by root
  const fs::path a = temp / "a" / "deep", b = temp / "b", c = temp / "c";
  struct Case {
    std::vector<fs::path> candidates;
    fs::path expected;
  } cases[] = {
      {{a, b, c}, a},
      {{temp / "file", b, c}, b},  // names a file
      {{blocked, blocked / "x", c}, c},
      {{blocked, blocked / "x", blocked / "images"}, blocked / "images"},  // none: the last, unchecked
  };
  for (const Case& c : cases) {
    const fs::path chosen = resolve_images_dir(c.candidates);
    EXPECT_EQ(chosen, c.expected);
    EXPECT_FALSE(fs::exists(chosen / kWorksProbeName));
  }
  EXPECT_TRUE(fs::is_directory(a));
  EXPECT_FALSE(fs::exists(blocked));
}

// Sets an environment variable for one test and puts the old value back.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(WorksFolder, ProcessPlacesFollowTheSettingAndThePicturesFolder) {
  TempDir temp;
  ScopedEnv home("HOME", (temp / "home").string());
  ScopedEnv config("XDG_CONFIG_HOME", (temp / "config").string());
  ScopedEnv data("XDG_DATA_HOME", (temp / "data").string());

  set_images_dir_override(" \t\n ");
  WorksFolderPlaces places = process_works_folder_places();
  EXPECT_EQ(places.override_folder, "");
  EXPECT_EQ(places.pictures, temp / "home" / "Pictures");
  EXPECT_EQ(places.data_folder, temp / "data" / "Quillark");
  EXPECT_EQ(resolve_images_dir(), temp / "home" / "Pictures" / "Quillark");

  // The user's folder file is read at every call.
  temp.write("config/user-dirs.dirs", "XDG_PICTURES_DIR=\"$HOME/Bilder\"\n");
  EXPECT_EQ(resolve_images_dir(), temp / "home" / "Bilder" / "Quillark");

  // A new setting counts at the next resolution; blanks around it do not count.
  set_images_dir_override("  " + (temp / "works").string() + " \n");
  EXPECT_EQ(resolve_images_dir(), temp / "works");
  set_images_dir_override("");
}

}  // namespace
}  // namespace quillark
