// The settings record's text: the byte-exact writer and the strict reader of "settings.json", and the
// reader of the parsed `save_settings` argument.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "settings/settings.h"

namespace quillark {
namespace {

using ::testing::HasSubstr;

// Pins the settings text from both sides: fixed text and hand-built records go through the writer,
// the text reader and the reader of parsed values, and must meet in equal `Settings`.
// `default_settings()` is the baseline, since a field absent from the input keeps its value from
// there. `full_settings()` feeds the round trips, and tables of refused inputs pin the error texts
// word for word. This literal fixes the key order, the two-space indent, the one-line form of
// empty lists and maps, and the missing final newline.
constexpr const char* kDefaultText = R"({
  "models_dir": "",
  "accel_lines": [
    "https://line1.quillark.invalid",
    "https://line2.quillark.invalid"
  ],
  "autostart": false,
  "engine_cpu": false,
  "comfy_dir": "",
  "custom_mirror": "",
  "github_mirror": "",
  "hf_token": "",
  "port": 8686,
  "lan_access": false,
  "perf_fa": "on",
  "perf_kv": "q8_0",
  "perf_spec": "auto",
  "auto_restart": true,
  "gpu_devices": [],
  "imported": [],
  "safe_levels": {},
  "no_fit": [],
  "no_spec": [],
  "gpu_override": null,
  "accel_nodes": [],
  "preferred_line": "",
  "preferred_ip": "",
  "custom_args": {},
  "images_dir": "",
  "hf_mirror": "",
  "engine_cn": "",
  "tps_records": {}
})";

// A record with values that are easy to lose: characters that need escaping, the tops of the
// ranges (65535 for the port, 255 for a safe level), an empty list item and floats that need an
// exponent. Fields not assigned here stay at their defaults.
Settings full_settings() {
  Settings s = default_settings();
  s.models_dir = "/data/模型 \"quoted\"\\back\nline\t\x01";
  s.accel_lines = {"https://a.example", ""};
  s.autostart = true;
  s.port = 65535;
  s.perf_kv = "f16";
  s.gpu_devices = {"CUDA0", "Vulkan1"};
  s.imported = {"/m/a.gguf"};
  s.safe_levels = {{"/m/a.gguf", 255}, {"/m/b.gguf", 0}};
  s.no_fit = {"/m/a.gguf"};
  s.gpu_override = GpuOverride{"nvidia", "RTX", 8.0};
  s.accel_nodes = {{"node", "https://n.example"}};
  s.custom_args = {{"/m/a.gguf", "--top-k 5"}};
  s.tps_records = {{"/m/a.gguf", {10.0, 12.5}}, {"/m/b.gguf", {1e16, 1.5e-7}}};
  return s;
}

TEST(SettingsText, DefaultTextIsByteExact) {
  // Compared as one whole string, so a new field, a changed default or a different indent fails
  // here until the literal is changed with it.
  EXPECT_EQ(write_settings_text(default_settings()), kDefaultText);
  auto read = read_settings_text(kDefaultText);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, default_settings());
}

TEST(SettingsText, FullRecordRoundTrips) {
  Settings s = full_settings();
  std::string text = write_settings_text(s);
  EXPECT_THAT(text, HasSubstr(R"("models_dir": "/data/模型 \"quoted\"\\back\nline\t\u0001")"));
  EXPECT_THAT(text, HasSubstr("\"gpu_override\": {\n    \"vendor\": \"nvidia\",\n    \"name\": \"RTX\",\n"
                              "    \"vram_gb\": 8.0\n  }"));
  // The form of a float matters: 1e16 carries a plus sign in its exponent, 1.5e-7 has no padded
  // exponent, and 8.0 above keeps its `.0`.
  EXPECT_THAT(text, HasSubstr("\"/m/b.gguf\": [\n      1e+16,\n      1.5e-7\n    ]"));
  auto read = read_settings_text(text);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, s);
}

TEST(SettingsText, EmptyFormsAndUnknownKeysGiveDefaults) {
  // Unknown keys are skipped with whatever value they hold, the empty key included. Key matching
  // is case-sensitive: "Port" is an unknown key, so its string value is not refused as a bad port.
  for (const char* text : {"{}", "[]", " \n{\"no_such\": {\"x\": [1, null]}, \"\": 3}\t", "{\"Port\": \"x\"}"}) {
    auto read = read_settings_text(text);
    ASSERT_TRUE(read) << text << ": " << read.error();
    EXPECT_EQ(*read, default_settings()) << text;
  }
}

TEST(SettingsText, AcceptedValues) {
  // Struct members may come by name or by position, and unknown named ones are skipped. A float
  // field takes an integer, so `8` reads as 8.0. Repeated keys are allowed in maps, though a
  // repeated struct field is refused below.
  auto read = read_settings_text(R"({"port": 65535, "safe_levels": {"a": 255, "a": 3},
    "gpu_override": {"vendor": "nvidia", "name": "", "vram_gb": 8, "extra": [1]},
    "accel_nodes": [{"name": "n", "url": "u", "more": 1}, ["n2", "u2"]],
    "tps_records": {"m": [10, 12.5]}, "custom_args": {"k": "a", "k": "b"}})");
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->port, 65535);
  EXPECT_EQ(read->safe_levels.at("a"), 3);  // the later member of a map wins
  EXPECT_EQ(read->gpu_override, (GpuOverride{"nvidia", "", 8.0}));
  EXPECT_EQ(read->accel_nodes, (std::vector<AccelNode>{{"n", "u"}, {"n2", "u2"}}));
  EXPECT_EQ(read->tps_records.at("m"), (TpsRecord{10.0, 12.5}));
  EXPECT_EQ(read->custom_args.at("k"), "b");

  // A top-level array may be short: its elements fill the fields in table order and the rest keep
  // their defaults. The nested override has no such leniency and must have all 3 elements.
  auto by_position = read_settings_text(R"(["/models"])");
  ASSERT_TRUE(by_position) << by_position.error();
  Settings expected = default_settings();
  expected.models_dir = "/models";
  EXPECT_EQ(*by_position, expected);

  auto array_override = read_settings_text(R"({"gpu_override": ["amd", "RX", 1.5e1]})");
  ASSERT_TRUE(array_override) << array_override.error();
  EXPECT_EQ(array_override->gpu_override, (GpuOverride{"amd", "RX", 15.0}));
}

// 28 elements by position: a full record, then one more.
std::string positional(bool one_more) {
  // The order must follow the field table, because position is the sole link to a field: the ninth
  // element, 1, is index 8, `port`. Adding a field means adding an element here.
  std::string text = R"(["m", [], false, false, "", "", "", "", 1, false, "", "", "", true, [], [], {}, [], [], null,
    [], "", "", {}, "", "", "", {})";
  return text + (one_more ? ", 1]" : "]");
}

struct ReaderCase {
  const char* name;
  std::string text;
  // The whole message is compared, position included, so rewording an error or moving where it is
  // raised breaks the case.
  std::string error;
};

TEST(SettingsText, ReaderRefusals) {
  // Columns count from 1 and point at the last character read when the error is raised. In
  // `{"port": 65536}` the number fills columns 10 to 14, giving column 14. The duplicate key is
  // reported at column 18, its closing quote, before its value is read. For the depth case, 12
  // characters come before the brackets and the outer object is level 1, so bracket 128 is level
  // 129 at column 140; skipping an unknown key still counts nesting.
  const ReaderCase cases[] = {
      {"empty", "", "EOF while parsing a value at line 1 column 0"},
      {"blank", " \n ", "EOF while parsing a value at line 2 column 1"},
      {"duplicate key", "{\"port\": 1, \"port\": 1}", "duplicate field `port` at line 1 column 18"},
      {"port with fraction", "{\"port\": 8686.0}",
       "invalid type: floating point `8686.0`, expected u16 at line 1 column 15"},
      {"port with exponent", "{\"port\": 8.686e3}",
       "invalid type: floating point `8686.0`, expected u16 at line 1 column 16"},
      {"port too large", "{\"port\": 65536}", "invalid value: integer `65536`, expected u16 at line 1 column 14"},
      {"port negative", "{\"port\": -1}", "invalid value: integer `-1`, expected u16 at line 1 column 11"},
      {"safe level too large", "{\"safe_levels\": {\"m\": 256}}",
       "invalid value: integer `256`, expected u8 at line 1 column 25"},
      {"null text", "{\"hf_token\": null}", "invalid type: null, expected a string at line 1 column 17"},
      {"override as empty object", "{\"gpu_override\": {}}", "missing field `vendor` at line 1 column 19"},
      {"override short array", "{\"gpu_override\": [\"a\", \"b\"]}",
       "invalid length 2, expected struct GpuOverride with 3 elements at line 1 column 27"},
      {"override as string", "{\"gpu_override\": \"x\"}",
       "invalid type: string \"x\", expected struct GpuOverride at line 1 column 20"},
      {"override duplicate member", "{\"gpu_override\": {\"name\": \"a\", \"name\": \"a\"}}",
       "duplicate field `name` at line 1 column 37"},
      {"node without url", "{\"accel_nodes\": [{\"name\": \"n\"}]}", "missing field `url` at line 1 column 30"},
      {"tps of one number", "{\"tps_records\": {\"m\": [1]}}",
       "invalid length 1, expected a tuple of size 2 at line 1 column 25"},
      {"tps of three numbers", "{\"tps_records\": {\"m\": [1, 2, 3]}}", "trailing characters at line 1 column 30"},
      {"tps number as null", "{\"tps_records\": {\"m\": [1, null]}}",
       "invalid type: null, expected f64 at line 1 column 30"},
      {"by-position, 29 elements", positional(true), "trailing characters at line 2 column 37"},
      {"top-level string", "\"x\"", "invalid type: string \"x\", expected struct Settings at line 1 column 3"},
      {"top-level number", "5", "invalid type: integer `5`, expected struct Settings at line 1 column 1"},
      {"byte-order mark", "\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"trailing characters", "{} x", "trailing characters at line 1 column 4"},
      {"trailing comma", "{\"port\": 1,}", "trailing comma at line 1 column 12"},
      {"depth 129", "{\"no_such\": " + std::string(128, '[') + std::string(128, ']') + "}",
       "recursion limit exceeded at line 1 column 140"},
  };
  for (const ReaderCase& c : cases) {
    auto read = read_settings_text(c.text);
    // ASSERT leaves the whole test at the first case that is wrongly accepted, so `error()` is
    // read just for refusals and later cases do not run.
    ASSERT_FALSE(read) << c.name;
    EXPECT_EQ(read.error(), c.error) << c.name;
  }
  // 28 elements are the whole record.
  auto full = read_settings_text(positional(false));
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->port, 1);
}

TEST(SettingsText, NonFiniteNumbersAreWrittenReadably) {
  Settings s = default_settings();
  // JSON has no NaN or infinity, and the reader refuses null where it expects an f64, so writing
  // null would make the saved file unreadable. The test asks for a finite number in its place
  // without fixing which one.
  s.gpu_override = GpuOverride{"v", "n", std::nan("")};
  s.tps_records["m"] = {INFINITY, -INFINITY};
  auto read = read_settings_text(write_settings_text(s));
  ASSERT_TRUE(read) << read.error();
  EXPECT_TRUE(std::isfinite(read->gpu_override->vram_gb));
}

TEST(SettingsValue, ReadsParsedArgument) {
  struct Case {
    const char* name;
    Json value;
    std::string error;  // empty: accepted
  };
  // A parsed value has no text positions, so these errors end without line and column. Too many
  // elements also reads differently: the text reader stops at the 29th with "trailing characters",
  // while here the full length is known and reported.
  const Case cases[] = {
      {"empty object", Json::object(), ""},
      {"unknown member of any value", Json::parse(R"({"other": [null, {}]})"), ""},
      {"port with fraction", Json::parse(R"({"port": 8686.0})"), "invalid type: floating point `8686.0`, expected u16"},
      {"port too large", Json::parse(R"({"port": 70000})"), "invalid value: integer `70000`, expected u16"},
      {"null text", Json::parse(R"({"models_dir": null})"), "invalid type: null, expected a string"},
      {"short array", Json::parse(R"(["/m"])"), ""},
      {"29 elements", Json::parse(positional(true)), "invalid length 29, expected fewer elements in array"},
      {"a string", Json("x"), "invalid type: string \"x\", expected struct Settings"},
      {"override missing name", Json::parse(R"({"gpu_override": {"vendor": "a", "vram_gb": 1}})"),
       "missing field `name`"},
  };
  for (const Case& c : cases) {
    auto read = deserialize_settings_value(c.value);
    if (c.error.empty()) {
      // The streamed message is evaluated just when the check fails, so `error()` is not called on
      // an accepted value.
      EXPECT_TRUE(read) << c.name << ": " << read.error();
    } else {
      ASSERT_FALSE(read) << c.name;
      EXPECT_EQ(read.error(), c.error) << c.name;
    }
  }
  auto record = deserialize_settings_value(Json::parse(write_settings_text(full_settings())));
  ASSERT_TRUE(record) << record.error();
  EXPECT_EQ(*record, full_settings());
}

TEST(SettingsValue, GetSettingsFormMatchesFile) {
  Settings s = full_settings();
  Json value = settings_to_json(s);
  ASSERT_EQ(value.size(), kSettingsFieldCount);
  // Sorted keys would put "accel_lines" first, so this shows that the object keeps the order of
  // the field table.
  EXPECT_EQ(value.begin().key(), "models_dir");
  EXPECT_EQ(value["tps_records"]["/m/a.gguf"], Json::parse("[10.0, 12.5]"));
  EXPECT_EQ(value["accel_nodes"], Json::parse(R"([{"name": "node", "url": "https://n.example"}])"));
  EXPECT_EQ(value, Json::parse(write_settings_text(s)));
}

TEST(SettingsFields, IndexIsExact) {
  // These indexes are also the positions in the array form, so moving a field changes what an
  // array means. A name that is not an exact match gives nullopt.
  EXPECT_EQ(settings_field_index("models_dir"), 0u);
  EXPECT_EQ(settings_field_index("port"), 8u);
  EXPECT_EQ(settings_field_index("tps_records"), 27u);
  EXPECT_EQ(settings_field_index("Port"), std::nullopt);
  EXPECT_EQ(settings_field_index(""), std::nullopt);
}

}  // namespace
}  // namespace quillark
