// The settings record written by hand and read back through its field table: a value with every field
// away from its default and awkward text in every string comes back unchanged, through the text, the
// page's value and the file the program writes and loads.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "settings/settings.h"
#include "settings/settings_file.h"
#include "support/awkward_text.h"
#include "support/temp_dir.h"
#include "util/file_read.h"
#include "util/json.h"

namespace quillark {
namespace {

namespace fs = std::filesystem;
using testing::awkward_name;
using testing::awkward_text;
using testing::TempDir;

// Every field set away from its default; `models` is the models folder (a real one: the save creates it).
Settings every_field_set(const fs::path& models) {
  const std::string a = awkward_text();
  Settings s;
  s.models_dir = models.string();
  s.accel_lines = {a, "https://line.example/" + awkward_name()};
  s.autostart = true;
  s.engine_cpu = true;
  s.comfy_dir = a;
  s.custom_mirror = a + "m";
  s.github_mirror = a + "g";
  s.hf_token = "hf_" + a;
  s.port = 65535;
  s.lan_access = true;
  s.perf_fa = "off" + a;
  s.perf_kv = "f16" + a;
  s.perf_spec = "draft" + a;
  s.auto_restart = false;
  s.gpu_devices = {a, "CUDA0"};
  s.imported = {a + ".gguf", "/m/b.gguf"};
  s.safe_levels = {{a, 255}, {"/m/b.gguf", 0}};
  s.no_fit = {a};
  s.no_spec = {a, ""};
  s.gpu_override = GpuOverride{a, a + "n", 7.999999999999999};
  s.accel_nodes = {{a, "https://" + awkward_name()}, {"", ""}};
  s.preferred_line = a + "l";
  s.preferred_ip = "fe80::1%" + a;
  s.custom_args = {{a, "--top-k 5 " + a}, {"", ""}};
  s.images_dir = a + "i";
  s.hf_mirror = a + "h";
  s.engine_cn = a + "c";
  s.tps_records = {{a, {0.1 + 0.2, 1e16}}, {"/m/b.gguf", {-0.0, 5e-324}}};
  return s;
}

// The fixture itself: no field may be left at its default, or the round trip would not show it lost.
TEST(SettingsRoundTrip, FixtureSetsEveryField) {
  const Json set = settings_to_json(every_field_set("/models"));
  const Json defaults = settings_to_json(default_settings());
  ASSERT_EQ(set.size(), kSettingsFieldCount);
  for (const auto& [key, value] : defaults.items()) EXPECT_NE(set.at(key), value) << key;
}

TEST(SettingsRoundTrip, TextAndPageValueGiveBackEveryField) {
  struct Form {
    const char* name;
    std::function<Result<Settings>(const Settings&)> write_then_read;
  };
  const Form forms[] = {
      {"settings.json text", [](const Settings& s) { return read_settings_text(write_settings_text(s)); }},
      {"the page's value", [](const Settings& s) { return deserialize_settings_value(settings_to_json(s)); }},
  };
  const Settings s = every_field_set("/models/" + awkward_name());
  for (const Form& form : forms) {
    SCOPED_TRACE(form.name);
    Result<Settings> back = form.write_then_read(s);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, s);
  }
}

// A file this writer wrote, kept in the tree: it reads back to the value, and the writer still writes
// it byte for byte (so a change of the format, in the writer and the reader at once, still fails here).
TEST(SettingsRoundTrip, StoredFileOfThisWriterReadsBack) {
  const Settings s = every_field_set("/models/" + awkward_name());
  const fs::path fixture = fs::path(QUILLARK_SOURCE_DIR) / "tests/settings/fixtures/every_field_settings.json";
  const std::optional<std::string> stored = read_whole_file(fixture);
  ASSERT_TRUE(stored) << fixture;
  Result<Settings> read = read_settings_text(*stored);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, s);
  EXPECT_EQ(write_settings_text(s), *stored);
}

TEST(SettingsRoundTrip, FileSavedThenLoadedUnchangedAndNotRewritten) {
  TempDir temp;
  LoadOptions options;
  options.dirs = DataDirs{std::nullopt, temp.path()};
  options.list_disks = [] { return std::vector<DiskEntry>{}; };
  const Settings s = every_field_set(temp / awkward_name());

  ASSERT_TRUE(save_settings_file(s, options.dirs));
  const fs::path file = temp / "Quillark/settings.json";
  const std::optional<std::string> written = read_whole_file(file);
  ASSERT_TRUE(written);

  EXPECT_EQ(load_settings(options), s);
  EXPECT_EQ(read_whole_file(file), written);  // nothing to migrate: the load wrote nothing back
}

}  // namespace
}  // namespace quillark
