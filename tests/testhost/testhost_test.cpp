// quillark-testhost as a child process over real pipes: requests in, one JSON line per reply out.
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "support/testhost_client.h"
#include "util/json.h"

namespace quillark {
namespace {

using namespace std::chrono_literals;

constexpr auto kLimit = 10s;  // bounds waits that end early in a passing test

using testing::TestHostClient;

TEST(TestHost, AnswersNamesOutsideTheTableAndBadLinesThenEndsCleanly) {
  TestHostClient host({.limit = kLimit});
  // Names must match exactly: a capital letter, a hyphen for an underscore or a trailing space is
  // enough for "not found". The id comes back as it was sent, be it a number, a string or an
  // object.
  host.send(R"({"id":1,"cmd":"Get_settings","args":{}})");
  host.send(R"({"id":"two","cmd":"get-settings"})");
  host.send(R"({"id":{"n":3},"cmd":"start_model ","args":{"path":"m"}})");
  // The unknown name decides the reply, so the array in args draws no error of its own.
  host.send(R"({"id":4,"cmd":"","args":[]})");
  host.send("not json at all");
  // A line that parses keeps its id even when cmd is missing or not a string; the unparsable line
  // before it is answered with a null id.
  host.send(R"({"id":6})");
  host.send(R"({"id":7,"cmd":5})");
  host.send("");  // blank lines are skipped
  auto lines = host.wait_lines(7);
  // Eight lines went out, but the blank one gets no reply. The exact count must hold before the
  // loop below, which indexes the seven expected replies by position and so also checks their
  // order.
  ASSERT_EQ(lines.size(), 7u);
  const Json expected[] = {
      Json::parse(R"({"id":1,"err":"Command Get_settings not found"})"),
      Json::parse(R"({"id":"two","err":"Command get-settings not found"})"),
      Json::parse(R"({"id":{"n":3},"err":"Command start_model  not found"})"),
      Json::parse(R"({"id":4,"err":"Command  not found"})"),
      Json::parse(R"({"id":null,"err":"invalid request: expected ident at line 1 column 2"})"),
      Json::parse(R"({"id":6,"err":"invalid request: expected {\"id\", \"cmd\", \"args\"}"})"),
      Json::parse(R"({"id":7,"err":"invalid request: expected {\"id\", \"cmd\", \"args\"}"})"),
  };
  for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i], expected[i]) << i;

  auto status = host.finish();
  // The outer result carries an error and the inner one is empty if the host is still running, so
  // both are checked before the double dereference.
  ASSERT_TRUE(status.has_value()) << status.error();
  ASSERT_TRUE(status->has_value()) << "the host did not end after its input closed";
  EXPECT_EQ(**status, (ExitStatus{0, 0}));
  EXPECT_EQ(host.wait_lines(7).size(), 7u);  // nothing more was written
  EXPECT_EQ(host.stderr_text(), "");
}

// Argument errors need an attached handler; a command whose subsystem is not attached yet answers
// "not found" and is left out.
TEST(TestHost, AnswersArgumentErrorsOfAttachedCommands) {
  struct Case {
    const char* cmd;
    const char* args;
    const char* error;
  };
  // Each case has one fault: a string for a boolean, a missing key, 256 where a u8 ends at 255, a
  // fraction for an integer, and an array, which is reported as lacking the key.
  const Case cases[] = {
      {"set_autostart", R"({"on":"true"})",
       "invalid args `on` for command `set_autostart`: invalid type: string \"true\", expected a boolean"},
      // clang-format off
      {"get_hardware", "{}", "invalid args `refresh` for command `get_hardware`: command get_hardware missing required key refresh"},
      {"start_model", R"({"path":"m","safe":256})", "invalid args `safe` for command `start_model`: invalid value: integer `256`, expected u8"},
      {"start_model", R"({"path":"m","ctx":1.5})", "invalid args `ctx` for command `start_model`: invalid type: floating point `1.5`, expected u32"},
      {"remove_local", R"([true])", "invalid args `path` for command `remove_local`: command remove_local missing required key path"},
      // clang-format on
  };
  // One host serves all the cases, so an argument error must leave it able to answer the next
  // request.
  TestHostClient host({.limit = kLimit});
  int attached = 0;
  for (const Case& c : cases) {
    Json reply = host.call({{"id", c.cmd}, {"cmd", c.cmd}, {"args", Json::parse(c.args)}});
    ASSERT_TRUE(reply.is_object()) << c.cmd;
    EXPECT_EQ(reply["id"], c.cmd);
    // The full text is compared, so a different error still counts as attached and fails below. A
    // reply without err yields "" here and fails there too.
    if (reply.value("err", "") == "Command " + std::string(c.cmd) + " not found") continue;
    ++attached;
    EXPECT_EQ(reply, (Json{{"id", c.cmd}, {"err", c.error}})) << c.cmd;
  }
  auto status = host.finish();
  ASSERT_TRUE(status.has_value() && status->has_value());
  EXPECT_EQ(**status, (ExitStatus{0, 0}));
  // Skipping comes last, so a clean exit is required even when no argument error could be checked.
  if (attached == 0) GTEST_SKIP() << "none of these commands is attached yet";
}

}  // namespace
}  // namespace quillark
