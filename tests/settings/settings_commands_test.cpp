// The settings commands on a real AppState and a temporary data folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/app_state.h"
#include "imagegen/works/works_folder.h"
#include "server/server_process.h"
#include "settings/settings_commands.h"
#include "settings/settings_file.h"
#include "support/temp_dir.h"

namespace quillark {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Runs the settings commands at two levels: the merge and comparison rules called directly, then
// the commands on an AppState whose data folder lies in a temporary directory. The fixture gives
// the settings and the separate speed table the same record, fills the hardware slot and clears
// the images folder override, so a test can see which of them a command touched. After a call the
// tests compare the snapshot in memory, the text on disk and those outside values. Failing writes
// are provoked by a non-empty folder standing at settings.json, which a file cannot replace.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

TEST(SaveSettingsMerge, Rules) {
  Settings current = default_settings();
  current.models_dir = "/current";
  current.perf_spec = "off";
  current.no_spec = {"/m/a.gguf"};
  current.autostart = true;
  current.hf_mirror = "off";
  current.imported = {"/m/i.gguf"};
  current.tps_records = {{"/m/a.gguf", {1, 2}}};

  // The page differs from `current` on purpose in fields it does not own. autostart, hf_mirror,
  // engine_cn, imported and tps_records must come out as they are in `current`, whatever the page
  // says.
  Settings page = default_settings();
  page.models_dir = "   ";
  page.autostart = false;
  page.hf_mirror = "all";
  page.engine_cn = "all";
  page.imported = {};
  page.gpu_devices = {"CUDA0", "Vulkan 1", "", "GPU-1", "0"};
  page.perf_fa = "ON";
  page.perf_kv = "q4_1";
  page.perf_spec = "";
  page.port = 9000;

  Settings stored = merge_saved_settings(page, current);
  EXPECT_EQ(stored.models_dir, "/current");
  // The entries with a space or a hyphen go; the empty one stays, and so does the order.
  EXPECT_EQ(stored.gpu_devices, (std::vector<std::string>{"CUDA0", "", "0"}));
  EXPECT_EQ(stored.perf_fa, "on");
  // Values are normalised, not rejected: "ON" is lowered, while "q4_1" falls back to "q8_0" and an
  // empty perf_spec to "auto".
  EXPECT_EQ(stored.perf_kv, "q8_0");
  EXPECT_EQ(stored.perf_spec, "auto");
  EXPECT_TRUE(stored.no_spec.empty()) << "perf_spec went from off to auto";
  EXPECT_TRUE(stored.autostart);
  EXPECT_EQ(stored.hf_mirror, "off");
  EXPECT_EQ(stored.engine_cn, "");
  EXPECT_EQ(stored.imported, current.imported);
  EXPECT_EQ(stored.tps_records, current.tps_records);
  EXPECT_EQ(stored.port, 9000);

  page.models_dir = " /spaced ";
  page.perf_spec = "off";
  stored = merge_saved_settings(page, current);
  // A models folder of blanks gives way to the current one, but a real path keeps its outer
  // spaces: the blank check does not trim what is stored.
  EXPECT_EQ(stored.models_dir, " /spaced ");
  EXPECT_EQ(stored.no_spec, current.no_spec);

  // no_spec was emptied above by the step from off to auto. Off to off and auto to auto are no
  // such step, so the list survives both.
  current.perf_spec = "auto";
  page.perf_spec = "auto";
  EXPECT_EQ(merge_saved_settings(page, current).no_spec, current.no_spec);
}

TEST(SaveSettingsMerge, OverrideChange) {
  using O = std::optional<GpuOverride>;
  EXPECT_FALSE(gpu_override_changed(O{}, O{}));
  EXPECT_FALSE(gpu_override_changed(GpuOverride{"a", "b", 8}, GpuOverride{"a", "b", 8}));
  EXPECT_TRUE(gpu_override_changed(GpuOverride{"a", "b", 8}, O{}));
  // 0.0 == -0.0 holds for floating-point numbers, so a comparison with plain == would miss this
  // change.
  EXPECT_TRUE(gpu_override_changed(GpuOverride{"a", "b", 0.0}, GpuOverride{"a", "b", -0.0}));
  EXPECT_TRUE(gpu_override_changed(GpuOverride{"a", "b", 8}, GpuOverride{"a", "B", 8}));
}

// Member order matters: dirs_ and state_ are both initialised from temp_, so temp_ has to be
// declared before them.
class SettingsCommands : public ::testing::Test {
 protected:
  SettingsCommands() : state_(initial(temp_)) {
    // The speed table and the images override live outside state_, so they are set again here;
    // otherwise one test would see what the previous one left.
    tps_table().set(std::map<std::string, TpsRecord>{{"/m/a.gguf", {10, 12}}});
    state_.hardware.set(HardwareInfo{});
    set_images_dir_override("");
  }
  static Settings initial(const TempDir& temp) {
    Settings s = default_settings();
    s.models_dir = (temp / "models").string();
    s.tps_records = {{"/m/a.gguf", {10, 12}}};
    return s;
  }
  // With no portable root in dirs_, the data folder is "Quillark" below the base folder.
  fs::path file() const { return temp_ / "Quillark" / "settings.json"; }

  TempDir temp_;
  DataDirs dirs_{std::nullopt, temp_.path()};
  AppState state_;
};

TEST_F(SettingsCommands, SaveStoresWritesAndResetsOnOverrideChange) {
  Settings page = settings_snapshot(state_);
  page.images_dir = "  /works  ";
  page.gpu_override = GpuOverride{"nvidia", "RTX", 8};
  page.tps_records.clear();  // owned elsewhere: ignored, then emptied by the override change
  ASSERT_TRUE(save_settings(state_, page, dirs_));

  Settings now = settings_snapshot(state_);
  EXPECT_EQ(now.gpu_override, page.gpu_override);
  EXPECT_TRUE(now.tps_records.empty());
  EXPECT_EQ(read_file(file()), write_settings_text(now));
  // The override gets the trimmed path: "  /works  " becomes "/works".
  EXPECT_EQ(images_dir_override().get(), "/works");
  EXPECT_EQ(tps_table().get(), TpsTable(std::map<std::string, TpsRecord>{}));
  EXPECT_FALSE(state_.hardware.get().has_value());
  EXPECT_EQ(get_settings(state_).value(), settings_to_json(now));
}

TEST_F(SettingsCommands, UnchangedOverrideKeepsSpeedsAndHardware) {
  Settings page = settings_snapshot(state_);
  page.port = 1234;
  ASSERT_TRUE(save_settings(state_, page, dirs_));
  // Only the port differs, so the record seeded by the fixture must remain in the settings and in
  // the table alike.
  EXPECT_EQ(settings_snapshot(state_).tps_records.size(), 1u);
  EXPECT_EQ(tps_table().get()->size(), 1u);
  EXPECT_TRUE(state_.hardware.get().has_value());
}

TEST_F(SettingsCommands, FailedSaveChangesNothing) {
  fs::create_directories(file() / "occupied");  // no file can take this name
  Settings before = settings_snapshot(state_);
  Settings page = before;
  // One change for each effect a successful save would have: the stored settings, the images
  // override, and the reset of speeds and hardware. None may show after the failure.
  page.port = 1;
  page.images_dir = "/works";
  page.gpu_override = GpuOverride{"amd", "RX", 16};
  auto reply = save_settings(state_, page, dirs_);
  ASSERT_FALSE(reply);
  EXPECT_NE(reply.error().find("(os error"), std::string::npos) << reply.error();
  EXPECT_EQ(settings_snapshot(state_), before);
  EXPECT_EQ(images_dir_override().get(), "");
  EXPECT_EQ(tps_table().get()->size(), 1u);
  EXPECT_TRUE(state_.hardware.get().has_value());
}

TEST_F(SettingsCommands, SettersStoreNormalisedModeAndWriteOnlyOnChange) {
  struct Case {
    Result<Json> (*set)(AppState&, const std::string&, const DataDirs&);
    std::string Settings::*field;
    const char* mode;
    const char* stored;
  };
  // Modes are matched by exact case. "off" is stored as given, but "Off" and "" both become "all";
  // for engine_cn, "ALL" and "" become "free".
  const Case cases[] = {
      {set_hf_mirror, &Settings::hf_mirror, "off", "off"},  {set_hf_mirror, &Settings::hf_mirror, "Off", "all"},
      {set_hf_mirror, &Settings::hf_mirror, "", "all"},     {set_engine_cn, &Settings::engine_cn, "all", "all"},
      {set_engine_cn, &Settings::engine_cn, "ALL", "free"}, {set_engine_cn, &Settings::engine_cn, "", "free"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(c.set(state_, c.mode, dirs_)) << c.mode;
    EXPECT_EQ(settings_snapshot(state_).*c.field, c.stored) << c.mode;
    EXPECT_EQ(read_file(file()), write_settings_text(settings_snapshot(state_))) << c.mode;
    // The same outcome again writes no file: a file that cannot be written shows it.
    fs::rename(file(), temp_ / "aside");
    // If the setter tried to write now, it would fail and return an error, so success proves that
    // it skipped the write. The real file is put back afterwards for the next case.
    fs::create_directories(file() / "occupied");
    EXPECT_TRUE(c.set(state_, c.mode, dirs_)) << c.mode;
    fs::remove_all(file());
    fs::rename(temp_ / "aside", file());
  }
  // A failed write reports and leaves the value in memory as it was.
  fs::remove(file());
  fs::create_directories(file() / "occupied");
  // The loop left hf_mirror at "all", so "off" is a real change and forces a write. Asking for
  // "all" here would succeed without touching the disk.
  auto reply = set_hf_mirror(state_, "off", dirs_);
  EXPECT_FALSE(reply);
  EXPECT_EQ(settings_snapshot(state_).hf_mirror, "all");
}

TEST_F(SettingsCommands, SnapshotIsPrivate) {
  Settings snapshot = settings_snapshot(state_);
  snapshot.port = 1;
  snapshot.accel_lines.push_back("x");
  // Both the plain field and the vector must be copies: 8686 and the two default lines are still
  // there after the snapshot was edited.
  EXPECT_EQ(settings_snapshot(state_).port, 8686);
  EXPECT_EQ(settings_snapshot(state_).accel_lines.size(), 2u);
}

}  // namespace
}  // namespace quillark
