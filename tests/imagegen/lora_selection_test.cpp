/*
 * Checks how LoRA selections are read from JSON, matched against the list an engine reports, and
 * turned into entries with a path, a multiplier and a noise flag. The early tests run the reader,
 * the file stem and the list parser separately, and match_loras then joins selections to engine
 * entries in memory. The last two drive resolve_loras over HTTP against a local server, which is
 * started before its port is used. Failures come back as error values, and the tests compare
 * several of their texts exactly.
 */
#include "imagegen/loras/lora_selection.h"

#include "imagegen/jobs/image_job.h"

#include <gtest/gtest.h>

#include "support/local_server.h"

namespace quillark {
namespace {

using testing::LocalServer;

TEST(LoraSelection, ReadsObjectAndArrayFormsWithDefaults) {
  // An unknown key such as "extra" is ignored, and a missing high_noise reads as false.
  auto object = read_json_value(Json::parse(R"({"name":"a","weight":0.5,"extra":1})"), lora_sel_reader());
  ASSERT_TRUE(object) << object.error();
  EXPECT_EQ(object->name, "a");
  EXPECT_FLOAT_EQ(object->weight, 0.5f);
  EXPECT_FALSE(object->high_noise);

  // In the array form the position decides the field: name, weight, then high_noise.
  auto array = read_json_value(Json::parse(R"(["b", 2, true])"), lora_sel_reader());
  ASSERT_TRUE(array) << array.error();
  EXPECT_EQ(array->name, "b");
  EXPECT_TRUE(array->high_noise);

  // Elements left off the end take the same defaults as absent keys, so the weight is 1.
  auto short_array = read_json_value(Json::parse(R"(["c"])"), lora_sel_reader());
  ASSERT_TRUE(short_array);
  EXPECT_FLOAT_EQ(short_array->weight, 1.0f);

  // The name alone is required. A number in place of the high_noise boolean is an error and is not
  // converted.
  EXPECT_EQ(read_json_value(Json::parse(R"({"weight":1})"), lora_sel_reader()).error(), "missing field `name`");
  EXPECT_FALSE(read_json_value(Json::parse(R"({"name":"a","high_noise":1})"), lora_sel_reader()));
}

TEST(LoraSelection, FileStems) {
  // Both slash styles separate folders, and only the last extension goes, so "style.v1.gguf" gives
  // "style.v1". A leading dot starts no extension, and a trailing slash is skipped.
  const std::pair<const char*, const char*> cases[] = {
      {R"(C:\m\loras\detail-v2.safetensors)", "detail-v2"},
      {"/m/loras/style.v1.gguf", "style.v1"},
      {"plain", "plain"},
      {"/m/.hidden", ".hidden"},
      {"/m/..", ".."},
      {"/m/name.", "name"},
      {"/m/dir/", "dir"},
  };
  for (const auto& [path, stem] : cases) EXPECT_EQ(lora_file_stem(path), stem) << path;
}

TEST(LoraSelection, EngineListShapes) {
  // Entries of the wrong shape stay in the list with their fields unset, so the count is 3, not 1.
  EXPECT_EQ(read_engine_loras(R"([{"name":"a","path":"/x/a.gguf"},{"name":3},"junk"])").size(), 3u);
  const auto wrapped = read_engine_loras(R"({"loras":[{"name":"a"}]})");
  ASSERT_EQ(wrapped.size(), 1u);
  EXPECT_EQ(wrapped[0].name, "a");
  EXPECT_FALSE(wrapped[0].path);
  // Only "loras" is accepted as the wrapping key. Any other shape, like text that is not JSON,
  // gives an empty list and no error.
  EXPECT_TRUE(read_engine_loras(R"({"items":[{"name":"a"}]})").empty());
  EXPECT_TRUE(read_engine_loras("not json").empty());
  EXPECT_TRUE(read_engine_loras("7").empty());
  const auto odd = read_engine_loras(R"([{"name":5,"path":true}, 1])");
  EXPECT_FALSE(odd[0].name);
  EXPECT_FALSE(odd[1].path);
}

TEST(LoraSelection, MatchesByNameOrStemExactly) {
  const std::vector<EngineLora> list = {
      {"detail", R"(C:\m\loras\detail-v2.safetensors)"},
      {"bare", std::nullopt},
      {std::nullopt, "/l/anon.gguf"},
  };
  // "detail-v2" and "anon" match by the stem of the path, "detail" and "bare" by name. Weights are
  // held to -2 to 2, so 5 becomes 2 and -3 becomes -2. An entry without a path sends its name
  // instead.
  auto matched = match_loras(list, {{"detail-v2", 5.0f, true}, {"detail", -3.0f, false}, {"bare"}, {"anon", 0.25f}});
  ASSERT_TRUE(matched) << matched.error();
  // Output follows the order of the selections, and two selections that lead to the same file both
  // stay.
  EXPECT_EQ(write_json_compact(*matched),
            R"([{"path":"C:\\m\\loras\\detail-v2.safetensors","multiplier":2.0,"is_high_noise":true},)"
            R"({"path":"C:\\m\\loras\\detail-v2.safetensors","multiplier":-2.0,"is_high_noise":false},)"
            R"({"path":"bare","multiplier":1.0,"is_high_noise":false},)"
            R"({"path":"/l/anon.gguf","multiplier":0.25,"is_high_noise":false}])");

  // Letter case counts; the first missing name is the one named, later ones are not looked at.
  EXPECT_EQ(match_loras(list, {{"bare"}, {"Detail"}, {"nothing"}}).error(),
            "引擎没找到 LoRA「Detail」。请确认它在 LoRA 文件夹里，然后重新启动画图 / 视频引擎再试");
  EXPECT_FALSE(match_loras({}, {{"a"}}));
}

TEST(LoraSelection, ResolvesAgainstTheEngineList) {
  LocalServer engine;
  engine.http().Get("/sdapi/v1/loras", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"loras":[{"name":"ink","path":"/l/ink.safetensors"}]})", "application/json");
  });
  engine.start();
  const HttpClient client(engine_job_client_options());
  const std::string base = "http://127.0.0.1:" + std::to_string(engine.port());

  // With nothing selected the call succeeds with an unset value and sends no request, which is why
  // the request count below can be exactly 1.
  auto none = resolve_loras(client, base, {});
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_TRUE(engine.requests().empty());

  auto found = resolve_loras(client, base, {{"ink", 0.7f}});
  // Two layers must hold before the double dereference: the call succeeded, and it produced a
  // list.
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((**found)[0]["path"], "/l/ink.safetensors");
  ASSERT_EQ(engine.requests().size(), 1u);
  EXPECT_FALSE(engine.requests()[0].header("User-Agent"));  // a job's client names no agent
}

TEST(LoraSelection, EngineWithoutListIsUnsupported) {
  LocalServer engine;  // no handler: 404
  engine.start();
  const HttpClient client;
  EXPECT_EQ(resolve_loras(client, "http://127.0.0.1:" + std::to_string(engine.port()), {{"a"}}).error(),
            kLoraListUnsupported);
  // A failed connection gives the same message as the 404 above, so callers cannot tell the two
  // apart by the text.
  EXPECT_EQ(resolve_loras(client, "http://127.0.0.1:" + std::to_string(testing::closed_port()), {{"a"}}).error(),
            kLoraListUnsupported);
}

}  // namespace
}  // namespace quillark
