/*
 * Checks how the JSON arguments of a command are read against the parameters declared for it in
 * the real command table. A helper looks up the command, parses the JSON text and passes both to
 * the reader, which gives either the typed arguments or one error text. Refusals are compared with
 * that text in full, so any change of wording shows up here. Accepted arguments are read back by
 * key, with `get` for required ones and `optional` for the others. Bad input comes back as an
 * error value, while code that asks for a wrong key or type gets an exception.
 */
#include "commands/args.h"

#include <stdexcept>

#include <gtest/gtest.h>

namespace quillark {
namespace {

// Throws for a name missing from the table, so a typing error in a test is not mistaken for a
// refusal by the reader, and the null pointer is not dereferenced.
const CommandSpec& command(std::string_view name) {
  const CommandSpec* spec = find_command(name);
  if (spec == nullptr) throw std::invalid_argument("no command " + std::string(name));
  return *spec;
}

// Going through JSON text matters, because the parser decides the kind of each number: 4096
// becomes an integer and 4096.0 a floating point value. Malformed text throws here and never
// reaches the reader.
Result<CommandArgs> read(std::string_view name, std::string_view args_text) {
  return read_command_args(command(name), Json::parse(args_text));
}

// One refused call: the command name, its arguments as JSON text and the complete expected error.
// The pointers refer to string literals, which last as long as the program.
struct RefusedCase {
  const char* command;
  const char* args;
  const char* error;
};

TEST(ReadCommandArgs, RefusesWithTheExactText) {
  // The limits are probed one step outside: 4294967296 is 2^32, the first value too large for u32,
  // and 256 is 2^8, the first too large for u8. An integer out of range is an "invalid value",
  // while the wrong kind of JSON value is an "invalid type". That is why 4096.0 is refused as a
  // type even though it is a whole number.
  const RefusedCase cases[] = {
      // A missing required key.
      {"get_hardware", "{}",
       "invalid args `refresh` for command `get_hardware`: command get_hardware missing required key refresh"},
      {"remove_local", R"({"path":"/m/a.gguf"})",
       "invalid args `deleteFiles` for command `remove_local`: command remove_local missing required key deleteFiles"},
      // Keys are matched exactly: the snake_case spelling of a camelCase key is not it.
      {"remove_local", R"({"path":"/m","delete_files":true})",
       "invalid args `deleteFiles` for command `remove_local`: command remove_local missing required key deleteFiles"},
      {"open_url", R"({"URL":"x"})",
       "invalid args `url` for command `open_url`: command open_url missing required key url"},
      // A required argument given as null is a wrong type, not a missing key.
      {"open_url", R"({"url":null})",
       "invalid args `url` for command `open_url`: invalid type: null, expected a string"},
      // Wrong types.
      // clang-format off
      {"set_autostart", R"({"on":"true"})", "invalid args `on` for command `set_autostart`: invalid type: string \"true\", expected a boolean"},
      {"set_autostart", R"({"on":1})", "invalid args `on` for command `set_autostart`: invalid type: integer `1`, expected a boolean"},
      {"open_path", R"({"path":5})", "invalid args `path` for command `open_path`: invalid type: integer `5`, expected a string"},
      {"open_path", R"({"path":["a"]})", "invalid args `path` for command `open_path`: invalid type: sequence, expected a string"},
      {"open_path", R"({"path":{"a":1}})", "invalid args `path` for command `open_path`: invalid type: map, expected a string"},
      {"record_tps", R"({"path":"p","tps":"fast"})", "invalid args `tps` for command `record_tps`: invalid type: string \"fast\", expected f64"},
      // Integers: fraction, negative, overflow, and a wrong type behind an optional.
      {"start_model", R"({"path":"m","ctx":-1})", "invalid args `ctx` for command `start_model`: invalid value: integer `-1`, expected u32"},
      {"start_model", R"({"path":"m","ctx":1.5})", "invalid args `ctx` for command `start_model`: invalid type: floating point `1.5`, expected u32"},
      {"start_model", R"({"path":"m","ctx":4096.0})", "invalid args `ctx` for command `start_model`: invalid type: floating point `4096.0`, expected u32"},
      {"start_model", R"({"path":"m","ctx":4294967296})", "invalid args `ctx` for command `start_model`: invalid value: integer `4294967296`, expected u32"},
      {"start_model", R"({"path":"m","safe":256})", "invalid args `safe` for command `start_model`: invalid value: integer `256`, expected u8"},
      {"start_model", R"({"path":"m","safe":-3})", "invalid args `safe` for command `start_model`: invalid value: integer `-3`, expected u8"},
      {"start_model", R"({"path":"m","safe":"2"})", "invalid args `safe` for command `start_model`: invalid type: string \"2\", expected u8"},
      {"install_engine", R"({"force":"yes"})", "invalid args `force` for command `install_engine`: invalid type: string \"yes\", expected a boolean"},
      // clang-format on
      // The first failing argument in parameter order is the one reported.
      {"start_model", R"({"safe":256,"ctx":-1})",
       "invalid args `path` for command `start_model`: command start_model missing required key path"},
      {"start_model", R"({"path":"m","safe":256,"ctx":-1})",
       "invalid args `ctx` for command `start_model`: invalid value: integer `-1`, expected u32"},
      // Arrays.
      {"load_attachments", R"({"paths":"a.txt"})",
       "invalid args `paths` for command `load_attachments`: invalid type: string \"a.txt\", expected a sequence"},
      {"load_attachments", R"({"paths":["a.txt",7]})",
       "invalid args `paths` for command `load_attachments`: invalid type: integer `7`, expected a string"},
      {"set_accel_nodes", R"({"nodes":{"name":"a","url":"b"}})",
       "invalid args `nodes` for command `set_accel_nodes`: invalid type: map, expected a sequence"},
      // Records: an object or the by-position array form passes to the record's reader; others fail
      // with the text that reader would give.
      {"save_settings", R"({"settings":"x"})",
       "invalid args `settings` for command `save_settings`: invalid type: string \"x\", expected struct Settings"},
      {"save_settings", R"({"settings":null})",
       "invalid args `settings` for command `save_settings`: invalid type: null, expected struct Settings"},
      {"generate_video", R"({"req":3})",
       "invalid args `req` for command `generate_video`: invalid type: integer `3`, expected struct VideoRequest"},
      // A value that is not an object names no argument: the first required one is missing.
      {"get_hardware", "[true]",
       "invalid args `refresh` for command `get_hardware`: command get_hardware missing required key refresh"},
      {"api_models", R"("https://x")",
       "invalid args `baseUrl` for command `api_models`: command api_models missing required key baseUrl"},
      {"mcp_call", "null",
       "invalid args `server` for command `mcp_call`: command mcp_call missing required key server"},
      // `any` takes every value, null included, but the key must be there.
      {"mcp_call", R"({"server":"s","tool":"t"})",
       "invalid args `args` for command `mcp_call`: command mcp_call missing required key args"},
  };
  for (const RefusedCase& c : cases) {
    auto result = read(c.command, c.args);
    // Has to end the test if the call was accepted, since the next line reads the error, which a
    // successful result does not have. The command and its arguments are printed to tell which row
    // failed.
    ASSERT_FALSE(result.has_value()) << c.command << " " << c.args;
    // The expected text is a plain C string, but the comparison goes by content because the error
    // is a string object.
    EXPECT_EQ(result.error(), c.error) << c.command << " " << c.args;
  }
}

TEST(ReadCommandArgs, OptionalArgumentsAbsentOrNullHaveNoValue) {
  // Covers a key left out, one given as null, and both optional keys given as null. In each case
  // the call succeeds and a handler sees no difference between absent and null.
  for (const char* args : {R"({"path":"m"})", R"({"path":"m","ctx":null})", R"({"path":"m","ctx":null,"safe":null})"}) {
    auto read_args = read("start_model", args);
    ASSERT_TRUE(read_args.has_value()) << read_args.error();
    EXPECT_EQ(read_args->get<std::string>("path"), "m");
    EXPECT_EQ(read_args->optional<std::uint32_t>("ctx"), std::nullopt);
    EXPECT_EQ(read_args->optional<std::uint8_t>("safe"), std::nullopt);
  }
  // Every parameter of this command is optional, so an empty object is enough.
  auto engine = read("install_engine", "{}");
  ASSERT_TRUE(engine.has_value());
  EXPECT_EQ(engine->optional<bool>("force"), std::nullopt);

  // A JSON array: every optional argument is at no value.
  auto image = read("import_image_file", R"(["id","path"])");
  // The two strings are not assigned by position: "id" and "path" in the array are mere values,
  // and a value that is not an object has no keys to find. The call succeeds because none of its
  // parameters is required.
  ASSERT_TRUE(image.has_value());
  EXPECT_EQ(image->optional<std::string>("id"), std::nullopt);
  EXPECT_EQ(image->optional<std::string>("path"), std::nullopt);
}

TEST(ReadCommandArgs, ReadsEveryTypeAtItsBounds) {
  // Both numbers are the largest that fit: 2^32 − 1 for u32 and 2^8 − 1 for u8. The path shows
  // that text outside ASCII arrives unchanged.
  auto start = read("start_model", R"({"path":"模型.gguf","ctx":4294967295,"safe":255})");
  ASSERT_TRUE(start.has_value()) << start.error();
  EXPECT_EQ(start->get<std::string>("path"), "模型.gguf");
  EXPECT_EQ(start->optional<std::uint32_t>("ctx"), 4294967295u);
  EXPECT_EQ(start->optional<std::uint8_t>("safe"), 255);

  // Zero and the empty string are values, not absences. The reader checks the type of `path` and
  // not whether it is empty, so a handler that needs a non-empty path must test for it.
  auto zero = read("start_model", R"({"path":"","ctx":0,"safe":0})");
  ASSERT_TRUE(zero.has_value());
  // Compares an optional with a number, so it fails both for another value and for no value.
  EXPECT_EQ(zero->optional<std::uint32_t>("ctx"), 0u);
  EXPECT_EQ(zero->optional<std::uint8_t>("safe"), 0);

  // A number takes integers and fractions alike.
  auto tps = read("record_tps", R"({"path":"p","tps":12,"ctx":8192})");
  ASSERT_TRUE(tps.has_value());
  // The JSON holds the integer 12, which is converted to a double on reading, whereas an integer
  // parameter does not accept a fraction in return.
  EXPECT_EQ(tps->get<double>("tps"), 12.0);
  // The result is a temporary that lives until the end of this whole expression, long enough for
  // the value to be compared. Negative numbers are allowed for this type.
  EXPECT_EQ(read("record_tps", R"({"path":"p","tps":-0.25})")->get<double>("tps"), -0.25);

  auto paths = read("load_attachments", R"({"paths":["a","b"]})");
  ASSERT_TRUE(paths.has_value());
  // The extra parentheses keep the macro from splitting the list at its comma.
  EXPECT_EQ(paths->get<std::vector<std::string>>("paths"), (std::vector<std::string>{"a", "b"}));
  // An empty list is still a sequence, with no element whose type could be wrong.
  EXPECT_TRUE(read("load_attachments", R"({"paths":[]})").has_value());

  auto stream = read("api_stream", R"({"reqId":"r","provider":"p","model":"m","body":null})");
  ASSERT_TRUE(stream.has_value());
  // A required argument of this type may be null as long as its key is present; the null is kept
  // as a JSON value and not turned into a missing one.
  EXPECT_TRUE(stream->get<Json>("body").is_null());

  auto settings = read("save_settings", R"({"settings":["/models"]})");
  ASSERT_TRUE(settings.has_value());
  // For a record the reader checks just the outer shape and keeps the JSON as it came. Unpacking
  // the array by position is left to the record's own reader.
  EXPECT_EQ(settings->get<Json>("settings"), Json::parse(R"(["/models"])"));

  // Integers built in code (signed) read like parsed ones.
  Json built = {{"path", "m"}, {"ctx", 4096}, {"safe", 2}};
  // The literals above are stored as signed integers, while parsed non-negative ones may be
  // unsigned. A reader that accepted the unsigned kind alone would refuse arguments made by C++
  // code.
  auto from_code = read_command_args(command("start_model"), built);
  ASSERT_TRUE(from_code.has_value());
  EXPECT_EQ(from_code->optional<std::uint32_t>("ctx"), 4096u);
}

TEST(ReadCommandArgs, ExtraMembersAreIgnored) {
  auto plain = read("remove_local", R"({"path":"/m/a.gguf","deleteFiles":true})");
  // "Path" differs from "path" in case alone and comes last. If keys were matched without regard
  // to case, "other" could replace the real path, which the comparison with the plain call would
  // reveal.
  auto extra = read("remove_local", R"({"zzz":[1,2],"path":"/m/a.gguf","deleteFiles":true,"Path":"other"})");
  ASSERT_TRUE(plain.has_value());
  ASSERT_TRUE(extra.has_value());
  EXPECT_EQ(extra->get<std::string>("path"), plain->get<std::string>("path"));
  EXPECT_EQ(extra->get<bool>("deleteFiles"), plain->get<bool>("deleteFiles"));
  // A command without arguments takes any value at all.
  EXPECT_TRUE(read("is_portable", R"({"x":1})").has_value());
  EXPECT_TRUE(read("is_portable", "[1]").has_value());
}

TEST(ReadCommandArgs, MisreadingAnArgumentInCodeThrows) {
  auto start = read("start_model", R"({"path":"m","ctx":1})");
  // The arguments themselves are valid, so each exception below comes from how the code asks for
  // them and not from the input.
  ASSERT_TRUE(start.has_value());
  EXPECT_THROW(start->get<bool>("path"), std::logic_error);              // wrong type
  EXPECT_THROW(start->get<std::string>("model"), std::logic_error);      // no such key
  EXPECT_THROW(start->get<std::uint32_t>("ctx"), std::logic_error);      // optional read as required
  EXPECT_THROW(start->optional<std::string>("path"), std::logic_error);  // required read as optional
  // The value 1 would fit into a u8, so it is the declared type that counts, not the size of the
  // number. Otherwise a wrong read would go unnoticed until a larger value arrived.
  EXPECT_THROW(start->optional<std::uint8_t>("ctx"), std::logic_error);  // u32 read as u8
}

}  // namespace
}  // namespace quillark
