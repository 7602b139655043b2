// mcp.json: where the server map is found, how entries read, the kinds and time-outs derived from them.
#include <gtest/gtest.h>

#include "mcp/mcp_config.h"

namespace quillark {
namespace {

// The error parse_mcp_config must start with when the value it takes as the server map is not an
// object. Three shapes in the first table reach it: a number under "mcpServers", a number under
// "servers", and a root that is an array.
constexpr const char* kMapError = "配置里要有 \"mcpServers\": { … }";

// A row expects either names or an error: when error is set, servers is not looked at.
struct ParseCase {
  const char* name;
  const char* text;
  std::vector<std::string> servers;  // names, in order
  std::string error;                 // expected error (prefix), empty for success
};

TEST(McpConfig, ServerMapAndEntryErrors) {
  // The rows fix the lookup order: "mcpServers", then "servers", then the root itself. A key that
  // is present wins even with a useless value, so "mcpServers": 3 fails although a good "servers"
  // stands beside it. Entries are checked in name order too: "b" is written first and is faulty,
  // yet the error names "a".
  const ParseCase cases[] = {
      {"blank", "  \n\t ", {}, ""},
      {"empty mcpServers", R"({"mcpServers": {}})", {}, ""},
      {"empty root", "{}", {}, ""},
      {"mcpServers wins whatever its type", R"({"mcpServers": 3, "servers": {"a": {"command": "x"}}})", {}, kMapError},
      {"servers before the root", R"({"a": {"command": "x"}, "servers": 3})", {}, kMapError},
      {"servers member", R"({"servers": {"s": {"url": "http://h/"}}})", {"s"}, ""},
      {"root is the map", R"({"one": {"command": "x"}})", {"one"}, ""},
      {"root not an object", "[1]", {}, kMapError},
      {"sorted by name", R"({"mcpServers": {"b": {"command": "x"}, "a": {"command": "y"}}})", {"a", "b"}, ""},
      {"first fault in name order",
       R"({"mcpServers": {"b": 1, "a": {}}})",
       {},
       "服务「a」要写 \"command\"（本机程序）或 \"url\"（网络服务）"},
      {"entry not an object", R"({"mcpServers": {"x": []}})", {}, "服务「x」的配置要是一个 { … } 对象"},
      {"empty url, no serverUrl", R"({"mcpServers": {"x": {"url": ""}}})", {}, "服务「x」要写"},
      {"blank command passes", R"({"mcpServers": {"x": {"command": " "}}})", {"x"}, ""},
      {"comments are not JSON", "{ // c\n}", {}, "配置不是合法的 JSON："},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parse_mcp_config(c.text);
    // Only the start of the message is compared, so a row can stop before the JSON parser's own
    // wording. A failed ASSERT here ends the whole test, not just the row.
    if (!c.error.empty()) {
      ASSERT_FALSE(parsed);
      EXPECT_TRUE(parsed.error().starts_with(c.error)) << parsed.error();
      continue;
    }
    ASSERT_TRUE(parsed) << parsed.error();
    std::vector<std::string> names;
    for (const auto& s : *parsed) names.push_back(s.name);
    EXPECT_EQ(names, c.servers);
  }
}

TEST(McpConfig, SyntaxErrorNamesTheEditorsLine) {
  auto parsed = parse_mcp_config("\n\n{\"mcpServers\": {,}}");
  ASSERT_FALSE(parsed);
  EXPECT_NE(parsed.error().find("line 3"), std::string::npos) << parsed.error();
}

TEST(McpConfig, EntryKeysReadByType) {
  auto parsed = parse_mcp_config(R"({"mcpServers": {"s": {
      "command": "npx", "args": ["a", 8080, true, null, {"b": 1, "a": [2]}],
      "env": {"N": 1, "T": "t", "O": {"y": 1, "x": 2}}, "cwd": 5, "url": 7, "serverUrl": "",
      "headers": ["not", "a", "map"], "disabled": "yes", "autoApprove": ["read", "list"], "timeout": 30.0}}})");
  ASSERT_TRUE(parsed) << parsed.error();
  const McpServerConfig& c = parsed->at(0);
  // Arguments that are not strings become their compact JSON text, with object keys sorted: {"b":
  // 1, "a": [2]} arrives as {"a":[2],"b":1}. Values in env are turned into text the same way.
  EXPECT_EQ(c.args, (std::vector<std::string>{"a", "8080", "true", "null", R"({"a":[2],"b":1})"}));
  EXPECT_EQ(c.env, (std::map<std::string, std::string>{{"N", "1"}, {"O", R"({"x":2,"y":1})"}, {"T", "t"}}));
  // Unlike args and env, a cwd or url of the wrong type is not turned into text: 5 and 7 read as
  // empty.
  EXPECT_EQ(c.cwd, "");
  EXPECT_EQ(c.url, "");
  EXPECT_TRUE(c.headers.empty());
  EXPECT_FALSE(c.disabled);
  // 30.0 is a whole number but written as a floating one, and it leaves the time-out unset.
  EXPECT_FALSE(c.timeout);
  // An array of names approves those tools only, never the whole server.
  EXPECT_FALSE(c.auto_approve);
  EXPECT_EQ(c.auto_approve_tools, (std::vector<std::string>{"read", "list"}));
}

TEST(McpConfig, ApprovalTimeoutAndUrlTable) {
  struct Case {
    const char* entry;
    bool auto_approve;
    std::int64_t timeout_ms;
    const char* url;
  };
  // Time-outs are written in seconds and expected in milliseconds, held between 10 and 3600
  // seconds: 5 gives 10000, 60 gives 60000, 99999 gives 3600000. A negative number or a string
  // gives the default, 600000. "serverUrl" counts only when "url" is empty or not a string.
  const Case cases[] = {
      {R"("command": "x", "autoApprove": true)", true, 600000, ""},
      {R"("command": "x", "autoApprove": [])", false, 600000, ""},
      {R"("command": "x", "autoApprove": "true")", false, 600000, ""},
      {R"("command": "x", "timeout": 5)", false, 10000, ""},
      {R"("command": "x", "timeout": 99999)", false, 3600000, ""},
      {R"("command": "x", "timeout": -1)", false, 600000, ""},
      {R"("command": "x", "timeout": "60")", false, 600000, ""},
      {R"("command": "x", "timeout": 60)", false, 60000, ""},
      {R"("url": "", "serverUrl": "http://b/")", false, 600000, "http://b/"},
      {R"("url": 3, "serverUrl": "http://b/")", false, 600000, "http://b/"},
      {R"("url": "http://a/", "serverUrl": "http://b/")", false, 600000, "http://a/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    // Each row holds only the members of one entry, so the braces around it are added here.
    auto parsed = parse_mcp_config(std::string(R"({"mcpServers": {"s": {)") + c.entry + "}}}");
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(parsed->at(0).auto_approve, c.auto_approve);
    EXPECT_EQ(request_timeout(parsed->at(0)).count(), c.timeout_ms);
    EXPECT_EQ(parsed->at(0).url, c.url);
  }
}

TEST(McpConfig, TransportKind) {
  // An empty url alone means stdio. Otherwise trailing slashes are ignored and the rest must end
  // in "/sse", in lower case. "///" has nothing left after that but is still a url, so it is http.
  const std::pair<const char*, const char*> cases[] = {
      {"", "stdio"},
      {"http://h/sse", "sse"},
      {"http://h/sse///", "sse"},
      {"http://h/SSE", "http"},
      {"http://h/mcp", "http"},
      {"///", "http"},
      {"/sse", "sse"},
  };
  for (const auto& [url, kind] : cases) {
    McpServerConfig c;
    c.command = "x";
    c.url = url;
    EXPECT_EQ(transport_kind(c), kind) << url;
  }
}

TEST(McpConfig, LaunchFieldsCompareEnvAsSetAndArgsInOrder) {
  auto a = parse_mcp_config(R"({"s": {"command": "x", "args": ["1", "2"], "env": {"A": "1", "B": "2"}}})");
  // Differs from the first in the order of env and in two settings that are not launch fields, so
  // the two must compare equal.
  auto b = parse_mcp_config(R"({"s": {"command": "x", "args": ["1", "2"], "env": {"B": "2", "A": "1"},
                                      "autoApprove": true, "timeout": 50}})");
  auto c = parse_mcp_config(R"({"s": {"command": "x", "args": ["2", "1"], "env": {"A": "1", "B": "2"}}})");
  ASSERT_TRUE(a && b && c);
  EXPECT_TRUE(same_launch_fields(a->at(0), b->at(0)));
  EXPECT_FALSE(same_launch_fields(a->at(0), c->at(0)));
}

TEST(McpConfig, DefaultTextIsTwentyFiveBytes) {
  // Pins the exact length, so an edit of the default text shows up here; the text must also parse
  // to no servers.
  EXPECT_EQ(kDefaultMcpConfig.size(), 25u);
  auto parsed = parse_mcp_config(kDefaultMcpConfig);
  ASSERT_TRUE(parsed);
  EXPECT_TRUE(parsed->empty());
}

}  // namespace
}  // namespace quillark
