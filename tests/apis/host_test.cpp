// The provider commands through the test host, as the page calls them, against the real llama.cpp
// server started with an API key: save, stream to "[DONE]", a wrong key, the model list, an abort.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "support/llama_peer.h"
#include "support/testhost_client.h"
#include "util/file_read.h"
#include "util/json.h"

namespace quillark {
namespace {

using testing::request;
using testing::TestHostClient;

// The tests search the saved file, the events and the error output for this exact text, so it must
// be distinctive enough not to turn up by chance.
constexpr const char* kCanary = "sk-CANARY-7f3e9a1b";

// Drives one host per test and reads its output as a growing list of JSON lines. Replies are found
// by "id", stream events by the request id in their payload, so the two may arrive interleaved.
class ApisHost : public ::testing::Test {
 protected:
  // Sends `cmd` with `id` and returns the reply line with that id.
  Json call(const std::string& id, std::string_view cmd, Json args) {
    Json line = request(cmd, std::move(args));
    // Ids must be unique within a test: the search starts at the first line, so a reused id would
    // find the older reply.
    line["id"] = id;
    host_.send(line.dump());
    return wait_for([&](const Json& l) { return l.contains("id") && l["id"] == id; });
  }
  // Waits until a line matches `match` and returns it (null at the limit).
  Json wait_for(const std::function<bool(const Json&)>& match) {
    // Each round asks for one line more than the last and scans from the beginning, so a line that
    // came before the call is found too. Getting fewer lines than asked for ends the search.
    for (std::size_t n = 1;; ++n) {
      std::vector<Json> lines = host_.wait_lines(n);
      for (const Json& l : lines) {
        if (match(l)) return l;
      }
      if (lines.size() < n) return Json();
    }
  }
  // The "api-stream" payloads of `req` so far.
  std::vector<Json> stream_events(const std::string& req) {
    std::vector<Json> out;
    for (const Json& l : host_.wait_lines(0)) {
      if (l.value("event", "") == "api-stream" && l["payload"]["id"] == req) out.push_back(l["payload"]);
    }
    return out;
  }
  // The payload of the closing event of `req` ("end" or "error"); null when none came.
  Json closing(const std::string& req) {
    Json line = wait_for([&](const Json& l) {
      // Any kind other than "data" counts as closing, so an unexpected error ends the wait at once
      // and shows up in the caller's check.
      return l.value("event", "") == "api-stream" && l["payload"]["id"] == req && l["payload"]["kind"] != "data";
    });
    return line.is_null() ? line : line["payload"];
  }

  // GoogleTest builds a new fixture for each test, so saved providers and output lines do not
  // carry over.
  TestHostClient host_;
};

TEST_F(ApisHost, ArgumentsAndLookupErrors) {
  // This entry has no "name", and the list read next must still be empty: a refused save stores
  // nothing.
  Json saved = call("s", "api_save", {{"list", Json::array({{{"id", "p"}, {"base_url", "u"}}})}});
  EXPECT_TRUE(saved.contains("err")) << saved;
  EXPECT_EQ(call("l", "api_list", Json::object())["ok"], Json::array());
  ASSERT_TRUE(call("s2", "api_save", {{"list", Json::array({{{"id", "p"}, {"name", "P"}, {"base_url", "u"}}})}})
                  .contains("ok"));
  // Fields left out when saving come back filled in: empty key, no models, empty model.
  EXPECT_EQ(
      call("l2", "api_list", Json::object())["ok"],
      Json::array(
          {{{"id", "p"}, {"name", "P"}, {"base_url", "u"}, {"key", ""}, {"models", Json::array()}, {"model", ""}}}));
  Json array_body =
      call("b", "api_stream", {{"reqId", "r"}, {"provider", "p"}, {"model", ""}, {"body", Json::array()}});
  ASSERT_TRUE(array_body.contains("err"));
  EXPECT_NE(array_body["err"].get<std::string>().find("invalid args `body`"), std::string::npos) << array_body;
  // A null body gets past the check that refused the array, so the missing key is what gets
  // reported.
  EXPECT_EQ(call("k", "api_stream", {{"reqId", "r"}, {"provider", "p"}, {"model", ""}, {"body", nullptr}})["err"],
            "P 还没填 API Key");
  EXPECT_EQ(call("n", "api_stream", {{"reqId", "r"}, {"provider", "x"}, {"model", ""}, {"body", nullptr}})["err"],
            "找不到这个 API 配置，可能已经删除");
  EXPECT_EQ(call("a", "api_abort", {{"reqId", "none"}})["ok"], nullptr);
}

TEST_F(ApisHost, StreamsFromTheRealServerWithItsKey) {
  if (auto why = testing::llama_peer_missing()) {
    // A missing peer only skips the test on a developer's machine; where CI is "true" it fails, so
    // the coverage cannot vanish unnoticed.
    if (std::getenv("CI") != nullptr && std::string(std::getenv("CI")) == "true") FAIL() << *why;
    GTEST_SKIP() << *why;
  }
  testing::LlamaPeer peer({"--api-key", kCanary});
  // The address has blanks around it, the full endpoint path and a trailing slash, and streaming
  // must still work with it.
  const Json provider = {
      {"id", "local"},  {"name", "本地"},          {"base_url", " " + peer.base_url() + "/v1/chat/completions/ "},
      {"key", kCanary}, {"models", Json::array()}, {"model", ""}};
  // Only the id and key differ from the working entry, so a refusal can only come from the key.
  Json wrong = provider;
  wrong["id"] = "wrong";
  wrong["key"] = "not-the-key";
  ASSERT_EQ(call("save", "api_save", {{"list", Json::array({provider, wrong})}})["ok"], nullptr);
  // The key just saved must not stand in the provider file as plain text.
  EXPECT_EQ(read_whole_file(host_.root() / "data/Quillark/apis.json").value_or("").find(kCanary), std::string::npos);

  // The body says "stream" is false, yet the checks below expect event-stream text ending in
  // "[DONE]".
  const Json body = {{"messages", Json::array({{{"role", "user"}, {"content", "Hello"}}})},
                     {"max_tokens", 8},
                     {"temperature", 0},
                     {"stream", false}};
  ASSERT_EQ(call("c1", "api_stream", {{"reqId", "r1"}, {"provider", "local"}, {"model", ""}, {"body", body}})["ok"],
            nullptr);
  // Waiting for the closing event first means the pieces gathered below are complete. The lambda
  // runs only on failure and prints all lines received.
  ASSERT_EQ(closing("r1").value("kind", ""), "end") << [&] {
    std::string all;
    for (const Json& l : host_.wait_lines(0)) all += l.dump() + "\n";
    return all;
  }();
  // The pieces are joined before searching, since a marker may be split between two events.
  std::string joined;
  for (const Json& e : stream_events("r1")) {
    if (e["kind"] == "data") joined += e["text"].get<std::string>();
  }
  EXPECT_TRUE(joined.starts_with("data: ")) << joined;
  EXPECT_NE(joined.find("\"choices\""), std::string::npos) << joined;
  EXPECT_NE(joined.find("data: [DONE]"), std::string::npos) << joined;
  EXPECT_EQ(stream_events("r1").back()["kind"], "end");

  // The refusal is looked for in the closing event, not in the command's reply.
  call("c2", "api_stream", {{"reqId", "r2"}, {"provider", "wrong"}, {"model", ""}, {"body", body}});
  const Json denied = closing("r2");
  EXPECT_EQ(denied["kind"], "error");
  EXPECT_TRUE(
      denied["text"].get<std::string>().starts_with("API 返回错误 HTTP 401（Key 不对或没有权限，请检查 API Key）："))
      << denied;
  // Strictly longer than the fixed prefix: some detail must follow the colon.
  EXPECT_GT(denied["text"].get<std::string>().size(),
            std::string("API 返回错误 HTTP 401（Key 不对或没有权限，请检查 API Key）：").size());

  // The model list takes address and key directly, without a saved provider.
  EXPECT_EQ(call("m", "api_models", {{"baseUrl", peer.base_url() + "/v1/"}, {"key", kCanary}})["ok"],
            Json::array({peer.model_id()}));

  // Aborted after its first piece: no further event, no closing one, and the server serves again.
  Json long_body = body;
  // A longer answer keeps the stream busy, so that the abort meets it while it is running.
  long_body["max_tokens"] = 200;
  call("c3", "api_stream", {{"reqId", "r3"}, {"provider", "local"}, {"model", ""}, {"body", long_body}});
  wait_for([&](const Json& l) { return l.value("event", "") == "api-stream" && l["payload"]["id"] == "r3"; });
  call("x3", "api_abort", {{"reqId", "r3"}});
  // Counted after the abort was answered, as the baseline for late events.
  const std::size_t at_abort = stream_events("r3").size();
  call("c4", "api_stream", {{"reqId", "r4"}, {"provider", "local"}, {"model", ""}, {"body", body}});
  // Running a whole further stream also gives stray "r3" events time to arrive before they are
  // counted.
  EXPECT_EQ(closing("r4")["kind"], "end");
  // One event of slack allows for a piece already on its way when the count was taken.
  EXPECT_LE(stream_events("r3").size(), at_abort + 1);
  for (const Json& e : stream_events("r3")) EXPECT_EQ(e["kind"], "data");

  // The host is finished before the search for the key, so lines written while it shuts down are
  // covered too.
  ASSERT_TRUE(host_.finish());
  for (const Json& l : host_.wait_lines(0)) {
    // Events and error replies are searched; replies with only "ok" are passed over.
    if (l.contains("event") || l.contains("err")) {
      EXPECT_EQ(l.dump().find(kCanary), std::string::npos) << l;
    }
  }
  EXPECT_EQ(host_.stderr_text().find(kCanary), std::string::npos);
}

}  // namespace
}  // namespace quillark
