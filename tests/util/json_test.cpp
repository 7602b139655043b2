// The strict reader, the record toolkit and the writers, held to exact texts and bytes.

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "util/json.h"
#include "util/json_reader.h"

namespace quillark {
namespace {

using namespace std::string_literals;

// ---- Test records: a small settings-like record with the value rules of the real one ----

struct GpuOverride {
  std::string vendor;
  std::string name;
  // This start value shows only in records built in code. The reader below marks all three members
  // as required, so a successful read has replaced it.
  double vram_gb = 0;
  bool operator==(const GpuOverride&) const = default;
};

// Both members are required by the reader. An element of the list may be an object or a
// two-element array, and the two forms can be mixed within one list.
struct AccelNode {
  std::string name;
  std::string url;
  bool operator==(const AccelNode&) const = default;
};

// The member initialisers are the start value of a read: a member absent from the text keeps what
// stands here, so reading {} gives a record equal to Config{}. The defaulted comparison covers
// every member, which lets a test check a whole read with one EXPECT_EQ.
struct Config {
  std::string models_dir;
  // The default is not empty on purpose of the comparison: a list in the text replaces these two
  // entries and is not appended to them, as the read of ["x", ""] below shows.
  std::vector<std::string> accel_lines{"https://one.invalid", "https://two.invalid"};
  std::uint16_t port = 8686;
  bool auto_restart = true;
  std::string hf_token;
  // The values are limited to 0 to 255; 256 is refused, not wrapped to 0. A name repeated in the
  // text keeps its later value.
  std::unordered_map<std::string, std::uint8_t> safe_levels;
  // An absent member and an explicit null both leave this empty. That is the difference from a
  // plain string member such as hf_token, where null is an error.
  std::optional<GpuOverride> gpu_override;
  std::vector<AccelNode> accel_nodes;
  // Each pair is an array of exactly two numbers in JSON. One element or three are refused with
  // different texts.
  std::map<std::string, std::pair<double, double>> tps_records;
  bool operator==(const Config&) const = default;
};

// The order of the fields is part of the format: the array form fills them by position, so ["v",
// "n", 2.5] sets vendor, name and vram_gb. It also decides which absent member is named, as {}
// reports vendor. The first argument is the name shown in error texts. This reader must be defined
// above kConfig, which uses it while being initialised.
const RecordReader<GpuOverride> kGpuOverride("GpuOverride", {
                                                                required_field("vendor", &GpuOverride::vendor),
                                                                required_field("name", &GpuOverride::name),
                                                                required_field("vram_gb", &GpuOverride::vram_gb),
                                                            });

// Position matters here as well: ["n2", "u2"] is name, then url. With both fields required, ["n"]
// fails for its length and {"name": "n"} fails for the missing url.
const RecordReader<AccelNode> kAccelNode("AccelNode", {
                                                          required_field("name", &AccelNode::name),
                                                          required_field("url", &AccelNode::url),
                                                      });

// Error texts say "struct Settings", the name given here, and not the name of the C++ type. None
// of these nine fields is required, so an array may stop early and the rest keep their start
// values, while a tenth element is refused. Reordering the list changes what the array form means.
const RecordReader<Config> kConfig("Settings",
                                   {
                                       field("models_dir", &Config::models_dir),
                                       field("accel_lines", &Config::accel_lines),
                                       field("port", &Config::port),
                                       field("auto_restart", &Config::auto_restart),
                                       field("hf_token", &Config::hf_token),
                                       field("safe_levels", &Config::safe_levels),
                                       field("gpu_override", &Config::gpu_override, optional_of(kGpuOverride)),
                                       field("accel_nodes", &Config::accel_nodes, list_of(kAccelNode)),
                                       field("tps_records", &Config::tps_records),
                                   });

// Reads straight from the text, so an error ends with its line and column and a repeated member is
// still visible to the record reader.
Result<Config> read_config(std::string_view text) { return read_json_text(text, kConfig); }

// The second route to the same reader: the text becomes a plain tree first, and the tree is then
// read. Errors from this route carry no place, and repeated names have already been folded into
// one. The text passed in has to be valid JSON, since the tree is used straight away.
Result<Config> read_config_value(std::string_view text) {
  auto value = parse_json(text);
  EXPECT_TRUE(value) << value.error();
  return read_json_value(*value, kConfig);
}

// Gives success a text of its own, so that a single comparison covers both outcomes and a table
// can expect "read fine" in its error column.
std::string error_of(const Result<Config>& read) { return read ? "read fine"s : read.error(); }

// ---- Strict text ----

TEST(JsonParse, MalformedTextIsRefusedWithItsPlace) {
  // The text is a std::string because some cases contain a NUL byte. With the s suffix, "{}\0x"s
  // keeps all four characters, where a plain C string would end after the braces.
  struct Case {
    std::string text;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  \n\t ", "EOF while parsing a value at line 2 column 2"},
      {"x", "expected value at line 1 column 1"},
      {"]", "expected value at line 1 column 1"},
      {"\"a\"\n}", "trailing characters at line 2 column 1"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"{}\0x"s, "trailing characters at line 1 column 3"},
      {"[\0]"s, "expected value at line 1 column 2"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"// note\n{}", "expected value at line 1 column 1"},
      {"{/* note */}", "key must be a string at line 1 column 2"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1 ,\n}", "trailing comma at line 2 column 1"},
      {"[,]", "expected value at line 1 column 2"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"{\n  \"a\": 1,\n  \"b\" 2\n}", "expected `:` at line 3 column 7"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{\"a\":1,2}", "key must be a string at line 1 column 8"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
      {"[1,\n", "EOF while parsing a value at line 2 column 0"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"a\\x\"", "invalid escape at line 1 column 4"},
      {"\"\\u12G4\"", "invalid escape at line 1 column 6"},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"[\"a\nb\"]", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"\"\\ud800x\"", "lone leading surrogate in hex escape at line 1 column 8"},
      {"\"a\xff\"", "invalid unicode code point at line 1 column 3"},
      {"[-]", "invalid number at line 1 column 3"},
      {"1.a", "invalid number at line 1 column 3"},
      {"[01]", "invalid number at line 1 column 3"},
      {"01", "invalid number at line 1 column 2"},
      {"[1e999]", "number out of range at line 1 column 6"},
      {"[nul]", "expected ident at line 1 column 5"},
      // A number or literal cut short by the end of the text is an early end, like a cut string.
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"[1e+", "EOF while parsing a value at line 1 column 4"},
      {"{\"a\":\n-", "EOF while parsing a value at line 2 column 1"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"[f", "EOF while parsing a value at line 1 column 2"},
  };
  for (const Case& c : cases) {
    auto parsed = parse_json(c.text);
    // ASSERT and not EXPECT, because the lines below read the error, which exists only when the
    // parse was refused.
    ASSERT_FALSE(parsed) << c.text;
    EXPECT_EQ(parsed.error(), c.error) << "text: " << c.text;
    // Record reading refuses the same text with the same words.
    EXPECT_EQ(error_of(read_config(c.text)), c.error) << "text: " << c.text;
  }
}

// Long strings of plain characters are passed over by the lexer and taken from the text: the values
// and every place reported stay those of any other string.
TEST(JsonParse, LongStringsReadLikeAnyOther) {
  const std::string l(5000, 'Q');
  const std::string head = "[\n\"" + l;  // the string's content starts on line 2, column 2
  // Computes the expected column from the text up to and including the offending byte, by counting
  // what follows the last newline. For head alone the size is 5003 and the newline is at index 1,
  // so the result is 5001: the opening quote and 5000 letters.
  const auto column = [](const std::string& text) { return std::to_string(text.size() - text.rfind('\n') - 1); };
  // An empty error marks a text that must parse, and only then is the value compared. Refused
  // cases carry nullptr as a filler.
  struct Case {
    std::string text;
    Json value;
    std::string error;
  };
  const std::vector<Case> cases = {
      {head + "\"]", Json::array({l}), ""},
      {"{\"" + l + "\": [\"" + l + "\"]}", Json{{l, Json::array({l})}}, ""},
      {head + "\\u00e9\"]", Json::array({l + "\xC3\xA9"}), ""},  // an escape: read by the lexer
      {head + "\xC3\xA9\"]", Json::array({l + "\xC3\xA9"}), ""},
      {head + "\", 1,]", nullptr, "trailing comma at line 2 column " + column(head + "\", 1,]")},
      {head + "\" x]", nullptr, "expected `,` or `]` at line 2 column " + column(head + "\" x")},
      {head + "\",\n tru]", nullptr, "expected ident at line 3 column 5"},
      {head, nullptr, "EOF while parsing a string at line 2 column " + column(head)},
      {head + "\x01\"]", nullptr,
       "control character (\\u0000-\\u001F) found while parsing a string at line 2 column " + column(head + "\x01")},
  };
  for (const Case& c : cases) {
    // The texts are thousands of bytes long and differ mainly at the end, so the trace shows just
    // the last 12 bytes. The minimum keeps the start index from going below zero for a shorter
    // text.
    SCOPED_TRACE(c.text.substr(c.text.size() - std::min<std::size_t>(c.text.size(), 12)));
    auto parsed = parse_json(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(parsed) << parsed.error();
      EXPECT_EQ(*parsed, c.value);
    } else {
      ASSERT_FALSE(parsed);
      EXPECT_EQ(parsed.error(), c.error);
    }
  }

  // Left in the text: the tree holds an empty string, the document the place.
  const std::string text = "{\"a\": \"" + l + "\", \"b\": \"short\", \"c\": \"" + l + "\\n\"}";
  // In this mode the document refers back to the caller's text, so text must outlive it.
  auto document = JsonDocument::parse(text, JsonDocument::LongStrings::left_in_text);
  ASSERT_TRUE(document);
  const Json& root = document->root();
  EXPECT_EQ(root.at("a"), "");
  EXPECT_EQ(document->string_text(root.at("a")), l);
  // Comparing addresses proves that the string was not copied. The content starts at offset 7,
  // after the brace, the quoted a, the colon, the space and the opening quote.
  EXPECT_EQ(document->string_text(root.at("a")).data(), text.data() + 7);
  // A caller need not know where a string was kept: string_text gives the content for long, short
  // and decoded strings alike. Reading the tree node directly would give an empty string for a.
  EXPECT_EQ(document->string_text(root.at("b")), "short");
  EXPECT_EQ(document->string_text(root.at("c")), l + "\n");  // an escape: decoded into the tree
}

TEST(JsonParse, DepthLimitIs128) {
  // Builds depth opening brackets followed by as many closing ones, so the bracket that goes too
  // deep is at the column equal to its depth: 129 for the first refused text.
  const auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(parse_json(nested(128)));
  EXPECT_EQ(parse_json(nested(129)).error(), "recursion limit exceeded at line 1 column 129");

  std::string objects;
  // Objects count towards the same limit. Each opening takes 5 bytes, so the 129th brace is at
  // column 128 × 5 + 1 = 641.
  for (int i = 0; i < 129; ++i) objects += "{\"a\":";
  objects += "1" + std::string(129, '}');
  EXPECT_EQ(parse_json(objects).error(), "recursion limit exceeded at line 1 column 641");
  // Cuts the first 5 bytes and the final closing brace, which removes exactly one level and leaves
  // a valid text of depth 128.
  EXPECT_TRUE(parse_json(objects.substr(5, objects.size() - 6)));
}

TEST(JsonParse, NumbersKeepTheirKind) {
  struct Case {
    std::string text;
    Json::value_t type;
  };
  // The spelling decides the kind, not the value: a fraction or an exponent makes a float even
  // when the number is whole, and a minus sign makes a signed integer. 18446744073709551615 is the
  // largest 64-bit unsigned value, so one more no longer fits and becomes a float. The integer
  // readers depend on this, as they refuse 8686.0.
  const std::vector<Case> cases = {
      {"8686", Json::value_t::number_unsigned},
      {"18446744073709551615", Json::value_t::number_unsigned},
      {"-5", Json::value_t::number_integer},
      {"8686.0", Json::value_t::number_float},
      {"8.686e3", Json::value_t::number_float},
      {"1E2", Json::value_t::number_float},
      {"18446744073709551616", Json::value_t::number_float},
  };
  for (const Case& c : cases) {
    auto parsed = parse_json(c.text);
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(parsed->type(), c.type) << c.text;
  }
}

TEST(JsonParse, RepeatedNamesKeepTheLaterValueAtTheFirstPlace) {
  // The later 3 replaces the 1 but stays in front of b, where a first appeared. The same rule
  // holds one level down, where x ends as [2].
  auto parsed = parse_json(R"({"a":1,"b":{"x":1,"x":[2]},"a":3})");
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(write_json_compact(*parsed), R"({"a":3,"b":{"x":[2]}})");

  // A document keeps both members, in text order, for the record readers.
  auto document = JsonDocument::parse(R"({"a":1,"a":3})");
  ASSERT_TRUE(document) << document.error();
  EXPECT_EQ(document->root().size(), 2u);
  EXPECT_EQ(write_json_compact(document->root()), R"({"a":1,"a":3})");
  // read_any turns the document's tree into a plain value and folds the repeated names on the way,
  // giving what parse_json gives.
  EXPECT_EQ(write_json_compact(*read_any(document->root())), R"({"a":3})");
}

// ---- Values ----

TEST(JsonDescribe, NamesValuesAsErrorTextsDo) {
  // Floats are spelled out here without an exponent and with at least one decimal, unlike in the
  // writer: 1e16 is 10000000000000000.0 in an error text but 1e+16 in written JSON. Strings are
  // shown quoted and escaped, so a newline in a value cannot break the message.
  const std::vector<std::pair<Json, std::string>> cases = {
      {Json(nullptr), "null"},
      {Json(true), "boolean `true`"},
      {Json(5), "integer `5`"},
      {Json(-5), "integer `-5`"},
      {Json(std::uint64_t{18446744073709551615u}), "integer `18446744073709551615`"},
      {Json(8686.0), "floating point `8686.0`"},
      {Json(0.5), "floating point `0.5`"},
      {Json(1e16), "floating point `10000000000000000.0`"},
      {Json(1.5e-7), "floating point `0.00000015`"},
      {Json(-0.0), "floating point `-0.0`"},
      {Json("abc"), "string \"abc\""},
      {Json("a\"b\n"), "string \"a\\\"b\\n\""},
      {Json::array(), "sequence"},
      {Json::object(), "map"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(describe_value(value), text);
}

TEST(JsonRead, PrimitiveRulesAndTexts) {
  using Reader = std::function<std::optional<std::string>(const Json&)>;
  // The readers return results of different types, so each is wrapped in a function that drops the
  // value and keeps only the error text. That lets one table hold them all.
  auto check = [](auto reader) -> Reader {
    return [reader](const Json& v) -> std::optional<std::string> {
      auto read = reader(v);
      if (read) return std::nullopt;
      return error_text(read.error());
    };
  };
  struct Case {
    Reader reader;
    std::string text;
    std::optional<std::string> error;  // none: read fine
  };
  // "Invalid value" means the right kind outside the range, and "invalid type" means the wrong
  // kind. So 65536 is an invalid value for u16, but 8.686e3 is an invalid type although it equals
  // 8686. 18446744073709551616 was parsed as a float, so read_u64 reports a type error with the
  // float's digits. A pair that is too short and one that is too long also have separate texts.
  const std::vector<Case> cases = {
      {check(read_u16), "65535", std::nullopt},
      {check(read_u16), "0", std::nullopt},
      {check(read_u16), "65536", "invalid value: integer `65536`, expected u16"},
      {check(read_u16), "-1", "invalid value: integer `-1`, expected u16"},
      {check(read_u16), "8686.0", "invalid type: floating point `8686.0`, expected u16"},
      {check(read_u16), "8.686e3", "invalid type: floating point `8686.0`, expected u16"},
      {check(read_u16), "\"8686\"", "invalid type: string \"8686\", expected u16"},
      {check(read_u16), "null", "invalid type: null, expected u16"},
      {check(read_u8), "255", std::nullopt},
      {check(read_u8), "256", "invalid value: integer `256`, expected u8"},
      {check(read_u32), "4294967295", std::nullopt},
      {check(read_u32), "4294967296", "invalid value: integer `4294967296`, expected u32"},
      {check(read_u32), "1.5", "invalid type: floating point `1.5`, expected u32"},
      {check(read_u64), "18446744073709551615", std::nullopt},
      {check(read_u64), "18446744073709551616", "invalid type: floating point `18446744073709552000.0`, expected u64"},
      {check(read_i64), "-9223372036854775808", std::nullopt},
      {check(read_i64), "9223372036854775808", "invalid value: integer `9223372036854775808`, expected i64"},
      {check(read_f64), "3", std::nullopt},
      {check(read_f64), "-3", std::nullopt},
      {check(read_f64), "1e300", std::nullopt},
      {check(read_f64), "null", "invalid type: null, expected f64"},
      {check(read_bool), "false", std::nullopt},
      {check(read_bool), "\"true\"", "invalid type: string \"true\", expected a boolean"},
      {check(read_bool), "1", "invalid type: integer `1`, expected a boolean"},
      {check(read_string), "\"\"", std::nullopt},
      {check(read_string), "5", "invalid type: integer `5`, expected a string"},
      {check(read_string), "[]", "invalid type: sequence, expected a string"},
      {check(read_string), "{}", "invalid type: map, expected a string"},
      {check(list_of(read_string)), "[\"a\",\"\",\"a\"]", std::nullopt},
      {check(list_of(read_string)), "[\"a\",1]", "invalid type: integer `1`, expected a string"},
      {check(list_of(read_string)), "{}", "invalid type: map, expected a sequence"},
      {check(map_of(read_u8)), "[]", "invalid type: sequence, expected a map"},
      {check(pair_of(read_f64, read_f64)), "[10,12.5]", std::nullopt},
      {check(pair_of(read_f64, read_f64)), "[1]", "invalid length 1, expected a tuple of size 2"},
      {check(pair_of(read_f64, read_f64)), "[1,2,3]", "invalid length 3, expected fewer elements in array"},
      {check(pair_of(read_f64, read_f64)), "5", "invalid type: integer `5`, expected a tuple of size 2"},
      {check(optional_of(read_u8)), "null", std::nullopt},
      {check(optional_of(read_u8)), "true", "invalid type: boolean `true`, expected u8"},
  };
  for (const Case& c : cases) {
    auto value = parse_json(c.text);
    ASSERT_TRUE(value) << value.error();
    EXPECT_EQ(c.reader(*value), c.error) << "value: " << c.text;
  }
}

TEST(JsonRead, ValuesBuiltInCodeFollowTheSameRules) {
  // Json(5) holds a signed integer: it must still be range-checked, never converted.
  EXPECT_EQ(*read_u8(Json(5)), 5);
  // A plain cast would turn -1 into 255 and 70000 into 4464 without a word. These lines pin that
  // the stored number is compared with the range first.
  EXPECT_EQ(error_text(read_u8(Json(-1)).error()), "invalid value: integer `-1`, expected u8");
  EXPECT_EQ(error_text(read_u16(Json(70000)).error()), "invalid value: integer `70000`, expected u16");
  EXPECT_EQ(*read_f64(Json(std::uint64_t{7})), 7.0);
}

// ---- Records ----

TEST(JsonRecord, EmptyFormsAndUnknownMembersGiveTheStartValue) {
  // The empty array is the positional form with no members given. The third text repeats an
  // unknown name with different kinds of value, which is skipped without an error.
  for (const char* text : {"{}", "[]", " {\"else\": [1, {\"x\": null}], \"else\": 2} ", "{\"gpu_override\": null}"}) {
    auto read = read_config(text);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(*read, Config{}) << text;
  }
}

TEST(JsonRecord, ReadsEveryKindOfField) {
  // The text mixes the accepted forms: a node as an object and one as an array, unknown members
  // inside nested records, a whole number for a floating point field and a repeated map name.
  // hf_token is left out.
  auto read = read_config(R"({
    "models_dir": "C:\\models",
    "accel_lines": ["x", ""],
    "port": 65535,
    "auto_restart": false,
    "safe_levels": {"a.gguf": 255, "b.gguf": 1, "b.gguf": 2},
    "gpu_override": {"vendor": "nvidia", "name": "", "vram_gb": 8, "else": {}},
    "accel_nodes": [{"name": "n1", "url": "u1", "else": 1}, ["n2", "u2"]],
    "tps_records": {"m.gguf": [10, 12.5]}
  })");
  ASSERT_TRUE(read) << read.error();
  // Starting from the defaults makes the final comparison also check that hf_token, absent from
  // the text, kept its start value.
  Config want;
  want.models_dir = "C:\\models";
  want.accel_lines = {"x", ""};
  want.port = 65535;
  want.auto_restart = false;
  // b.gguf was given as 1 and then as 2, and the later one counts. For a record's own fields such
  // a repetition is an error.
  want.safe_levels = {{"a.gguf", 255}, {"b.gguf", 2}};
  want.gpu_override = GpuOverride{"nvidia", "", 8.0};
  want.accel_nodes = {{"n1", "u1"}, {"n2", "u2"}};
  want.tps_records = {{"m.gguf", {10.0, 12.5}}};
  EXPECT_EQ(*read, want);

  // All nine members in the order of the kConfig list, with the nested record by position too.
  auto by_position = read_config(R"(["dir", ["l"], 1, false, "t", {}, ["v", "n", 2.5], [], {}])");
  ASSERT_TRUE(by_position) << by_position.error();
  EXPECT_EQ(by_position->gpu_override, (GpuOverride{"v", "n", 2.5}));
  EXPECT_EQ(by_position->port, 1);

  // A short array is accepted because no field of this record is required. The same shortness is
  // refused for GpuOverride, whose three fields all are.
  auto short_form = read_config(R"(["dir"])");
  ASSERT_TRUE(short_form) << short_form.error();
  Config dir_only;
  dir_only.models_dir = "dir";
  EXPECT_EQ(*short_form, dir_only);
}

TEST(JsonRecord, RefusalsFromTextAndFromValues) {
  // Each text is read along both routes, and the expected texts are kept side by side because they
  // can differ in more than the place.
  struct Case {
    std::string text;
    std::string from_text;
    std::string from_value;
  };
  // The place is the last byte of a wrong scalar: in {"port": 65536} the digits fill columns 10 to
  // 14, hence 14. A missing field or a short array is reported at the closing bracket, once it is
  // certain nothing follows. A surplus element is reported where it starts. The text route stops
  // there with "trailing characters", while the value route knows the full length and names it.
  const std::vector<Case> cases = {
      {R"({"port": 65536})", "invalid value: integer `65536`, expected u16 at line 1 column 14",
       "invalid value: integer `65536`, expected u16"},
      {R"({"port": -1})", "invalid value: integer `-1`, expected u16 at line 1 column 11",
       "invalid value: integer `-1`, expected u16"},
      {R"({"port": 8686.0})", "invalid type: floating point `8686.0`, expected u16 at line 1 column 15",
       "invalid type: floating point `8686.0`, expected u16"},
      {R"({"port": 8.686e3})", "invalid type: floating point `8686.0`, expected u16 at line 1 column 16",
       "invalid type: floating point `8686.0`, expected u16"},
      {"{\n  \"hf_token\": null\n}", "invalid type: null, expected a string at line 2 column 18",
       "invalid type: null, expected a string"},
      {R"("x")", "invalid type: string \"x\", expected struct Settings at line 1 column 3",
       "invalid type: string \"x\", expected struct Settings"},
      {"8686", "invalid type: integer `8686`, expected struct Settings at line 1 column 4",
       "invalid type: integer `8686`, expected struct Settings"},
      {R"({"safe_levels": {"a": 256}})", "invalid value: integer `256`, expected u8 at line 1 column 25",
       "invalid value: integer `256`, expected u8"},
      // A parsed value holds a name once (the later value); a text shows both, and both must be valid.
      {R"({"safe_levels": {"a": "x", "a": 1}})", "invalid type: string \"x\", expected u8 at line 1 column 25",
       "read fine"},
      {R"({"accel_lines": ["a", 1]})", "invalid type: integer `1`, expected a string at line 1 column 23",
       "invalid type: integer `1`, expected a string"},
      {R"({"gpu_override": {}})", "missing field `vendor` at line 1 column 19", "missing field `vendor`"},
      {R"({"gpu_override": {"vendor": "a", "vram_gb": 1}})", "missing field `name` at line 1 column 46",
       "missing field `name`"},
      {R"({"gpu_override": {"vendor": "a", "name": "b", "vram_gb": null}})",
       "invalid type: null, expected f64 at line 1 column 61", "invalid type: null, expected f64"},
      {R"({"gpu_override": ["a", "b"]})",
       "invalid length 2, expected struct GpuOverride with 3 elements at line 1 column 27",
       "invalid length 2, expected struct GpuOverride with 3 elements"},
      {R"({"gpu_override": ["a", "b", 1, {"x": 1}]})", "trailing characters at line 1 column 32",
       "invalid length 4, expected fewer elements in array"},
      {R"({"gpu_override": 5})", "invalid type: integer `5`, expected struct GpuOverride at line 1 column 18",
       "invalid type: integer `5`, expected struct GpuOverride"},
      {R"({"accel_nodes": [{"name": "n"}]})", "missing field `url` at line 1 column 30", "missing field `url`"},
      {R"({"accel_nodes": [["n"]]})", "invalid length 1, expected struct AccelNode with 2 elements at line 1 column 22",
       "invalid length 1, expected struct AccelNode with 2 elements"},
      {R"({"tps_records": {"m": [1]}})", "invalid length 1, expected a tuple of size 2 at line 1 column 25",
       "invalid length 1, expected a tuple of size 2"},
      {R"({"tps_records": {"m": [1, 2, 3]}})", "trailing characters at line 1 column 30",
       "invalid length 3, expected fewer elements in array"},
      {R"({"tps_records": {"m": [1, "x"]}})", "invalid type: string \"x\", expected f64 at line 1 column 29",
       "invalid type: string \"x\", expected f64"},
      {R"(["d", [], 1, true, "t", {}, null, [], {}, "one too many"])", "trailing characters at line 1 column 43",
       "invalid length 10, expected fewer elements in array"},
      {R"([5])", "invalid type: integer `5`, expected a string at line 1 column 2",
       "invalid type: integer `5`, expected a string"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_of(read_config(c.text)), c.from_text) << "text: " << c.text;
    EXPECT_EQ(error_of(read_config_value(c.text)), c.from_value) << "text: " << c.text;
  }
}

// Only the text route is used, since a parsed value no longer shows the repetition. The column is
// the closing quote of the second name: in {"port":1,"port":1} that name fills columns 11 to 16.
// The error comes before the second value is read, so the wrong 5 for hf_token is never reported.
TEST(JsonRecord, RepeatedFieldFailsAtItsName) {
  // Even with equal values, and even when the value between is broken by the rules; unknown names may
  // repeat, and a map's repeated names are no fault.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"port":1,"port":1})", "duplicate field `port` at line 1 column 16"},
      {"{\"else\":1,\"else\":2,\n\"hf_token\":\"\",\"hf_token\":5}", "duplicate field `hf_token` at line 2 column 24"},
      {R"({"gpu_override":{"vendor":"a","vendor":"b","name":"","vram_gb":1}})",
       "duplicate field `vendor` at line 1 column 38"},
  };
  for (const auto& [text, error] : cases) EXPECT_EQ(error_of(read_config(text)), error) << text;
}

TEST(JsonRecord, FirstFaultInTextOrderWins) {
  // A wrong value before a repeated field is reported, not the repetition, and a missing field comes
  // only after every member was read.
  EXPECT_EQ(error_of(read_config(R"({"port":"x","port":1})")),
            "invalid type: string \"x\", expected u16 at line 1 column 11");
  // vendor and name are missing here as well, but that is only known at the closing brace, and the
  // wrong vram_gb comes first.
  EXPECT_EQ(error_of(read_config(R"({"gpu_override":{"vram_gb":true}})")),
            "invalid type: boolean `true`, expected f64 at line 1 column 31");
}

TEST(JsonRecord, ErrorPlaceSurvivesMovingTheDocument) {
  auto parsed = JsonDocument::parse("[\n 1]");
  ASSERT_TRUE(parsed);
  // The error is made after this move and looked up after the next one. Finding its place must
  // therefore not depend on the address of the JsonDocument object that held the tree when the
  // read failed.
  JsonDocument document = std::move(*parsed);
  auto read = read_string(document.root()[0]);
  ASSERT_FALSE(read);
  JsonDocument moved = std::move(document);
  EXPECT_EQ(moved.error_text(read.error()), "invalid type: integer `1`, expected a string at line 2 column 2");
  // A value that is not part of the document is placed at the end of the text.
  const Json stranger = 5;
  EXPECT_EQ(moved.error_text(read_string(stranger).error()),
            "invalid type: integer `5`, expected a string at line 2 column 3");
}

// ---- Writing ----

TEST(JsonWrite, NumbersInTheirShortestForm) {
  // Each float is written with the fewest digits that read back to it, and with ".0" when whole so
  // that it stays a float. Plain notation runs from 0.00001 up to just below 1e16, and outside
  // that an exponent is used: 0.00001 is plain, 9.9e-6 is not. NaN and the infinities become null
  // because JSON has no number for them. json_f32 picks digits for float precision, as 0.1f
  // widened to double would give 0.10000000149011612.
  const std::vector<std::pair<Json, std::string>> cases = {
      {Json(8.0), "8.0"},
      {Json(0.1), "0.1"},
      {Json(1e16), "1e+16"},
      {Json(1.5e-7), "1.5e-7"},
      {Json(123456.789), "123456.789"},
      {Json(12.5), "12.5"},
      {Json(0.1 + 0.2), "0.30000000000000004"},
      {Json(1e15), "1000000000000000.0"},
      {Json(9999999999999998.0), "9999999999999998.0"},
      {Json(1e-5), "0.00001"},
      {Json(9.9e-6), "9.9e-6"},
      {Json(-2.5e20), "-2.5e+20"},
      {Json(1.7976931348623157e308), "1.7976931348623157e+308"},
      {Json(5e-324), "5e-324"},
      {Json(0.0), "0.0"},
      {Json(-0.0), "-0.0"},
      {Json(std::numeric_limits<double>::quiet_NaN()), "null"},
      {Json(-std::numeric_limits<double>::infinity()), "null"},
      {Json(-5), "-5"},
      {Json(std::uint64_t{18446744073709551615u}), "18446744073709551615"},
      {json_f32(0.1f), "0.1"},
      {json_f32(16777216.0f), "16777216.0"},
      {json_f32(3.4028235e38f), "3.4028235e+38"},
      {json_f32(std::numeric_limits<float>::infinity()), "null"},
  };
  for (const auto& [value, text] : cases) {
    EXPECT_EQ(write_json_pretty(value), text);
    // The two writers differ only in the layout of containers, so a bare number must come out the
    // same from both.
    EXPECT_EQ(write_json_compact(value), text);
  }
}

TEST(JsonWrite, NumbersReadBackExactly) {
  // Chosen around the limits of double: just above 2^53, the smallest normal value and the
  // smallest subnormal one. The comparison is exact, with no tolerance, so one lost digit fails.
  for (double d : {0.1, 1.0 / 3, 2.0 / 3e10, 9007199254740994.0, 1e-300, 2.2250738585072014e-308, 4.9e-324,
                   123456789.12345678, -1e22, 6.02214076e23}) {
    auto back = parse_json(write_json_compact(Json(d)));
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*read_f64(*back), d);
  }
  for (float f : {0.1f, 1.0f / 3, 3.14159265f, 1e-40f, 16777217.0f}) {
    auto back = parse_json(write_json_compact(json_f32(f)));
    ASSERT_TRUE(back) << back.error();
    // The text holds just enough digits for a float, so the double read back need not equal f.
    // Narrowing it first is what restores the exact value.
    EXPECT_EQ(static_cast<float>(*read_f64(*back)), f);
  }
}

TEST(JsonWrite, StringEscapes) {
  const std::string raw = "\"\\\b\t\n\f\r\x01\x1f/\x7f é😀";
  const std::string want = "\"\\\"\\\\\\b\\t\\n\\f\\r\\u0001\\u001f/\x7f é😀\"";
  EXPECT_EQ(write_json_pretty(Json(raw)), want);
  EXPECT_EQ(write_json_compact(Json(raw)), want);
  // Member names go through the same escaping as values.
  EXPECT_EQ(write_json_compact(Json::object({{raw, 1}})), "{" + want + ":1}");
  EXPECT_EQ(*parse_json(want), Json(raw));
  // Ill-formed UTF-8 is written as U+FFFD, so the file still reads.
  EXPECT_EQ(write_json_compact(Json("a\xff"
                                    "b")),
            "\"a\xEF\xBF\xBD"
            "b\"");
}

TEST(JsonWrite, PrettyLayoutIsExact) {
  // Members are written in the order they are added here, so the order of these assignments has to
  // match the expected text.
  Json value = Json::object();
  value["models_dir"] = "C:\\m";
  value["list"] = Json::array({"a", Json::array(), Json::object()});
  value["empty_list"] = Json::array();
  value["empty_map"] = Json::object();
  value["nested"] = Json::object({{"pair", Json::array({10.0, 12.5})}, {"none", nullptr}});
  value["on"] = true;
  // Two spaces per level and one space after the colon. Empty containers stay on one line at any
  // depth, and no newline follows the last brace.
  const std::string want =
      "{\n"
      "  \"models_dir\": \"C:\\\\m\",\n"
      "  \"list\": [\n"
      "    \"a\",\n"
      "    [],\n"
      "    {}\n"
      "  ],\n"
      "  \"empty_list\": [],\n"
      "  \"empty_map\": {},\n"
      "  \"nested\": {\n"
      "    \"pair\": [\n"
      "      10.0,\n"
      "      12.5\n"
      "    ],\n"
      "    \"none\": null\n"
      "  },\n"
      "  \"on\": true\n"
      "}";
  EXPECT_EQ(write_json_pretty(value), want);
  EXPECT_EQ(write_json_compact(value), R"({"models_dir":"C:\\m","list":["a",[],{}],"empty_list":[],"empty_map":{},)"
                                       R"("nested":{"pair":[10.0,12.5],"none":null},"on":true})");
  EXPECT_EQ(write_json_pretty(Json::array()), "[]");
  EXPECT_EQ(write_json_pretty(Json::object()), "{}");

  // What the writer wrote reads back to the same tree, member order included.
  auto back = parse_json(want);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, value);
  // Writing the tree again pins the member order in the text itself, whatever tree equality takes
  // into account.
  EXPECT_EQ(write_json_pretty(*back), want);
}

}  // namespace
}  // namespace quillark
