// Which font families fontconfig serves, against a private fontconfig configuration: one face copied
// from the system's fonts and aliases of each binding.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "platform/shell/font_families.h"
#include "support/temp_dir.h"

namespace quillark {
namespace {

constexpr const char* kFace = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";  // "DejaVu Sans"

struct ConfigFree {
  void operator()(FcConfig* c) const { FcConfigDestroy(c); }
};

TEST(FontconfigServesFamily, AnInstalledFaceOrAStrongAliasOnly) {
  testing::TempDir dir;
  std::filesystem::create_directories(dir / "fonts");
  std::filesystem::copy_file(kFace, dir / "fonts" / "face.ttf");
  const std::string xml =
      "<?xml version=\"1.0\"?><fontconfig>"
      "<dir>" +
      (dir / "fonts").string() + "</dir><cachedir>" + (dir / "cache").string() +
      "</cachedir>"
      "<alias binding=\"strong\"><family>Strong Alias</family><prefer><family>DejaVu Sans</family></prefer></alias>"
      "<alias><family>Weak Alias</family><prefer><family>DejaVu Sans</family></prefer></alias>"
      "<alias binding=\"same\"><family>Same Alias</family><accept><family>DejaVu Sans</family></accept></alias>"
      "<match target=\"pattern\"><test name=\"lang\" compare=\"contains\"><string>ja</string></test>"
      "<test name=\"family\"><string>Japanese Alias</string></test>"
      "<edit name=\"family\" mode=\"append\" binding=\"strong\"><string>DejaVu Sans</string></edit></match>"
      "</fontconfig>";
  std::unique_ptr<FcConfig, ConfigFree> config(FcConfigCreate());
  ASSERT_TRUE(FcConfigParseAndLoadFromMemory(config.get(), reinterpret_cast<const FcChar8*>(xml.c_str()), FcTrue));
  ASSERT_TRUE(FcConfigBuildFonts(config.get()));

  struct Case {
    const char* family;
    const char* lang;
    bool served;
  };
  const Case cases[] = {
      {"DejaVu Sans", "en", true},    {"dejavu sans", "en", true},  // the face, in any letter case
      {"Segoe UI", "en", false},      {"Weak Alias", "en", false},  // absent; a weak alias only
      {"Strong Alias", "en", true},   {"Same Alias", "en", true},   // strong and "same" aliases
      {"Japanese Alias", "ja", true},                               // one for the language asked
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fontconfig_serves_family(c.family, c.lang, config.get()), c.served) << c.family << " / " << c.lang;
  }
}

}  // namespace
}  // namespace quillark
