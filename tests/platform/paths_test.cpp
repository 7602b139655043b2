// The Pictures folder named by user-dirs.dirs: the accepted value forms, and what is skipped.
#include <gtest/gtest.h>

#include "platform/paths.h"

namespace quillark {
namespace {

// Feeds small user-dirs.dirs texts to user_dirs_entry with a fixed home folder and compares the
// path found. A leading $HOME becomes that folder, escaped quotes lose their backslash, and the
// later of two entries wins. Relative, unquoted and commented values give nothing, nor does a
// longer key that merely starts with the wanted one.
TEST(UserDirs, ReadsThePicturesEntry) {
  const std::filesystem::path home = "/home/ann";
  struct Case {
    const char* text;
    const char* expected;  // nullptr: none
  } cases[] = {
      {"XDG_PICTURES_DIR=\"$HOME/Bilder\"\n", "/home/ann/Bilder"},
      {"# comment\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_PICTURES_DIR=\"/srv/pics\"\n", "/srv/pics"},
      {"XDG_PICTURES_DIR=\"$HOME/My \\\"Pics\\\"\"", "/home/ann/My \"Pics\""},
      {"XDG_PICTURES_DIR=\"$HOME\"", "/home/ann"},
      {"XDG_PICTURES_DIR=\"relative/pics\"", nullptr},
      {"XDG_PICTURES_DIR=$HOME/Unquoted", nullptr},
      {"#XDG_PICTURES_DIR=\"/commented\"", nullptr},
      {"XDG_PICTURES_DIRS=\"/other/key\"", nullptr},
      {"XDG_PICTURES_DIR=\"/first\"\nXDG_PICTURES_DIR=\"/second\"\r\n", "/second"},
      {"", nullptr},
  };
  for (const Case& c : cases) {
    auto found = user_dirs_entry(c.text, "XDG_PICTURES_DIR", home);
    if (c.expected == nullptr) {
      EXPECT_FALSE(found) << c.text;
    } else {
      // The fallback makes a missing entry a readable mismatch.
      EXPECT_EQ(found.value_or("(none)"), std::filesystem::path(c.expected)) << c.text;
    }
  }
}

}  // namespace
}  // namespace quillark
