// What real servers never do on cue, from the scripted server: bad lines, lost answers, crashes, huge
// messages, paged lists, HTTP failures, sessions, foreign addresses and ended event streams.
#include <gtest/gtest.h>

#include "mcp_fixture.h"

namespace quillark {
namespace {

using testing::eventually;
using testing::McpFixture;
using testing::scripted_stdio;
using testing::ScriptedHttp;

// Returns n characters, not bytes: both take three bytes in UTF-8, so chinese(20000) is 60000
// bytes long. A chunk whose length is not a multiple of three cuts a character in two, and the two
// alternate so that a lost or swapped piece is easier to notice.
std::string chinese(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += (i % 2 == 0) ? "中" : "文";
  return s;
}

TEST(McpStdioFaults, BadLinesAreLoggedLossilyAndAPlusIdAnswers) {
  McpFixture f;
  // The text is a bare server map, a name followed by the entry scripted_stdio() gives. Extra
  // members passed to scripted_stdio() begin with a comma because they are added to that entry.
  f.apply(R"({"s": )" + scripted_stdio() + "}");
  ASSERT_EQ(f.settled("s").state, "ready") << f.status("s").error;
  auto r = f.registry.call_tool("s", "junk", Json::object());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->text, "junk done");
  EXPECT_TRUE(f.log_has("s", "this is not json"));
  // EF BF BD is the UTF-8 form of U+FFFD, the replacement character. The log keeps the readable
  // rest of the line around the two of them.
  EXPECT_TRUE(f.log_has("s", "{\xEF\xBF\xBD\xEF\xBF\xBD bad"));
  // Reading went on after the bad line: the server still answers.
  EXPECT_EQ(f.registry.call_tool("s", "echo", Json{{"text", "x"}})->text, "x");
}

TEST(McpStdioFaults, TimeOutTellsTheServerAndFailsTheCall) {
  McpFixture f;
  f.apply(R"({"s": )" + scripted_stdio(R"(, "timeout": 1)") + "}");
  ASSERT_EQ(f.settled("s").state, "ready");
  auto r = f.registry.call_tool("s", "noanswer", Json::object());
  ASSERT_FALSE(r);
  // The error gives the wait in seconds, taken from this entry's "timeout": 1.
  EXPECT_EQ(r.error(), "等了 1 秒还没有结果，已放弃");
  // initialize is 1, tools/list 2, the call 3.
  EXPECT_TRUE(eventually([&] { return f.log_has("s", R"(cancelled {"reason":"timeout","requestId":3})"); }));
}

TEST(McpStdioFaults, CrashMidCallFailsItAndTheNextCallReconnectsOnce) {
  McpFixture f;
  f.apply(R"({"s": )" + scripted_stdio() + "}");
  ASSERT_EQ(f.settled("s").state, "ready");
  auto r = f.registry.call_tool("s", "crash", Json::object());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "MCP 服务程序退出了，看看服务日志里的报错");
  // The failed call and the change of state need not come together. Waiting for "error" makes sure
  // the next call starts from a dead server and has to reconnect by itself, as nothing applies the
  // configuration again.
  ASSERT_TRUE(eventually([&] { return f.status("s").state == "error"; }));
  EXPECT_EQ(f.status("s").error, "程序已退出");
  auto again = f.registry.call_tool("s", "echo", Json{{"text", "back"}});
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->text, "back");
  EXPECT_EQ(f.status("s").state, "ready");
}

TEST(McpStdioFaults, HugeLineAndStderrFloodLeaveTheServerUsable) {
  McpFixture f;
  f.apply(R"({"s": )" + scripted_stdio() + "}");
  ASSERT_EQ(f.settled("s").state, "ready");
  // A line over the limit that names no request may have been the answer: the waiting call fails.
  auto huge = f.registry.call_tool("s", "huge", Json::object());
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error(), "MCP 服务的回复太大（超过 64 MiB），已丢弃");
  EXPECT_TRUE(f.log_has("s", "[Quillark] 收到一条超过 64 MiB 的消息，已丢弃"));
  auto flood = f.registry.call_tool("s", "flood", Json::object());
  ASSERT_TRUE(flood) << flood.error();
  EXPECT_EQ(flood->text, "after flood");
  // The log line may arrive after the answer to the call, so it is polled for.
  EXPECT_TRUE(eventually([&] { return f.log_has("s", "flood over"); }));
  EXPECT_EQ(f.registry.call_tool("s", "echo", Json{{"text", "still"}})->text, "still");
}

TEST(McpStdioFaults, PagedListStopsAtTwentyPagesAndChangesRefresh) {
  McpFixture f;
  // The server is told to offer 25 pages, more than the client will read. Pages count from 0, so
  // the twentieth is page 19 and tool_20 must not appear.
  f.apply(R"({"s": )" + scripted_stdio(R"(, "env": {"PAGES": "25"})") + "}");
  ASSERT_EQ(f.settled("s").state, "ready") << f.status("s").error;
  std::vector<std::string> names;
  for (const auto& t : f.status("s").tools) names.push_back(t.name);
  ASSERT_EQ(names.size(), 21u);  // tool_0 and echo from page 0 (nameless ones left out), tool_1..tool_19
  EXPECT_EQ(names[0], "tool_0");
  EXPECT_EQ(names[1], "echo");
  EXPECT_EQ(names.back(), "tool_19");
  EXPECT_EQ(f.status("s").tools[1].input_schema, default_input_schema());
  // Nothing here asks for the list again after this call: the new tool has to show up through the
  // refresh the change sets off.
  ASSERT_TRUE(f.registry.call_tool("s", "change", Json::object()));
  EXPECT_TRUE(eventually([&] {
    // One local list, so that begin() and end() belong to the same container; two calls of
    // status() could give two.
    auto tools = f.status("s").tools;
    return std::any_of(tools.begin(), tools.end(), [](const McpTool& t) { return t.name == "added"; });
  }));
}

TEST(McpHttpFaults, SessionHeadersOnlyAfterInitializeAndSplitCharactersArriveWhole) {
  ScriptedHttp server;
  McpFixture f;
  f.apply(fmt::format(R"({{"h": {{"url": "{}", "headers": {{"X-Token": "t"}}}}}})", server.url("/mcp")));
  ASSERT_EQ(f.settled("h").state, "ready") << f.status("h").error;
  EXPECT_EQ(f.status("h").server_info, "scripted 1.0");
  const std::string text = chinese(20000);
  auto r = f.registry.call_tool("h", "echo", Json{{"text", text}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->text, text);  // the reply stream stays open: reading stopped after the answer

  Json seen = server.seen();
  // Only the POST requests are checked, in the order the server saw them.
  std::vector<Json> posts;
  for (const Json& s : seen) {
    if (s["method"] == "POST") posts.push_back(s);
  }
  ASSERT_GE(posts.size(), 3u);
  // The first POST is the initialize request, sent before the server has given a session id. The
  // headers from the configuration must be there from the start, though; their names are looked up
  // in lower case.
  EXPECT_FALSE(posts[0]["headers"].contains("mcp-session-id"));
  EXPECT_EQ(posts[0]["headers"]["x-token"], "t");
  EXPECT_EQ(posts[0]["headers"]["user-agent"], "Quillark/3.2.0");
  for (std::size_t i = 1; i < posts.size(); ++i) {
    EXPECT_EQ(posts[i]["headers"]["mcp-session-id"], "sess-1");
    EXPECT_EQ(posts[i]["headers"]["mcp-protocol-version"], "2025-06-18");
  }
}

TEST(McpHttpFaults, FailureTexts) {
  ScriptedHttp server;
  McpFixture f;
  const std::string body_start = "denied: " + std::string("é");
  struct Case {
    const char* path;
    std::string error_start;
  };
  // The path serves as both the server's name and its address. Paths ending in "/sse" use the SSE
  // transport, whose errors come without the handshake prefix. 599 has no standard reason phrase,
  // so a placeholder stands in its place.
  const Case cases[] = {
      {"/status/401", "握手失败：服务返回 401 Unauthorized（没有权限：检查 headers 里的令牌）：denied: é"},
      {"/status/403", "握手失败：服务返回 403 Forbidden（没有权限：检查 headers 里的令牌）：denied: é"},
      {"/status/404", "握手失败：服务返回 404 Not Found（网址不对，或者会话过期了）：denied: é"},
      {"/status/500", "握手失败：服务返回 500 Internal Server Error：denied: é"},
      {"/status/599", "握手失败：服务返回 599 <unknown status code>：denied: é"},
      {"/silent/sse", "等不到服务的 endpoint 消息（不是 SSE 版 MCP 服务？）"},
      {"/missing/sse", "服务返回 404 Not Found"},
  };
  std::string servers = "{";
  for (const Case& c : cases) {
    // More than the opening brace means that an entry is already there, so a comma is needed.
    if (servers.size() > 1) servers += ",";
    servers += fmt::format(R"("{}": {{"url": "{}"}})", c.path, server.url(c.path));
  }
  f.apply(servers + "}");
  for (const Case& c : cases) {
    McpServerStatus s = f.settled(c.path);
    EXPECT_EQ(s.state, "error") << c.path;
    EXPECT_TRUE(s.error.starts_with(c.error_start)) << s.error;
    EXPECT_TRUE(f.log_has(c.path, "[Quillark] " + c.error_start)) << c.path;
  }
  // The body is cut to 300 characters.
  const std::string e = f.status("/status/500").error;
  // The search is for the colon together with "denied", because the message has other full-width
  // colons before it. What follows is 300 characters but more bytes: "denied: " is 8 of one byte,
  // leaving 292 "é" of two, so 8 + 584 = 592 bytes. A cut made by bytes would fail here.
  EXPECT_EQ(e.substr(e.find("：denied") + std::string("：").size()).size(), 8u + 292u * 2u);
}

TEST(McpHttpFaults, BadSessionIdIsNotKept) {
  ScriptedHttp server;
  McpFixture f;
  f.apply(fmt::format(R"({{"b": {{"url": "{}"}}}})", server.url("/badsession")));
  ASSERT_EQ(f.settled("b").state, "ready") << f.status("b").error;
  // The server reached "ready" before this loop, so the record covers the whole handshake: a
  // refused id must not turn up in a later request, and the connection works without one.
  for (const Json& s : server.seen()) EXPECT_FALSE(s["headers"].contains("mcp-session-id"));
}

TEST(McpHttpFaults, NothingReachesAnotherSite) {
  ScriptedHttp server;
  McpFixture f;
  // Three cases: a redirect to another site, a redirect within the site, which must be followed,
  // and an event stream that names an endpoint elsewhere. The first and last carry a token that
  // must not travel; "home" has none, so a token seen at "/mcp" would be a leaked one.
  f.apply(fmt::format(R"({{"away": {{"url": "{}", "headers": {{"Authorization": "Bearer secret-1"}}}},
                           "home": {{"url": "{}"}},
                           "sse-away": {{"url": "{}", "headers": {{"Authorization": "Bearer secret-2"}}}}}})",
                      server.url("/redirect-away"), server.url("/redirect-home"), server.url("/away/sse")));
  EXPECT_EQ(f.settled("home").state, "ready") << f.status("home").error;
  McpServerStatus away = f.settled("away");
  EXPECT_EQ(away.state, "error");
  EXPECT_NE(away.error.find("a redirect to another site was refused"), std::string::npos) << away.error;
  McpServerStatus sse = f.settled("sse-away");
  EXPECT_EQ(sse.state, "error");
  // The refused endpoint has the scripted server's own port, so an equal port does not make it the
  // same site.
  EXPECT_EQ(sse.error, fmt::format("服务给的 endpoint 不在同一个站点：http://localhost:{}/messages", server.port()));
  for (const Json& s : server.seen()) {
    EXPECT_NE(s["path"], "/messages");
    // Only the redirect itself saw the token; its target never did.
    if (s["path"] == "/mcp") EXPECT_FALSE(s["headers"].contains("authorization"));
  }
}

TEST(McpSseFaults, LegacyStreamWorksAndItsEndMarksTheServer) {
  ScriptedHttp server;
  McpFixture f;
  // The address ends in "/sse/": the trailing slash must not keep it from being taken as an SSE
  // server.
  f.apply(fmt::format(R"({{"l": {{"url": "{}/"}}}})", server.url("/sse")));
  ASSERT_EQ(f.settled("l").state, "ready") << f.status("l").error;
  const std::string text = chinese(3000);
  auto r = f.registry.call_tool("l", "echo", Json{{"text", text}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->text, text);
  auto closed = f.registry.call_tool("l", "close", Json::object());
  // On this transport answers come over the event stream, so once it ends the waiting call can get
  // none and must fail with that reason.
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error(), "SSE 连接断开了");
  EXPECT_TRUE(eventually([&] { return f.status("l").state == "error"; }));
  EXPECT_EQ(f.status("l").error, "SSE 连接断开了");
  EXPECT_TRUE(f.log_has("l", "[Quillark] SSE 连接断开了"));
  // One reconnect brings it back.
  auto again = f.registry.call_tool("l", "echo", Json{{"text", "again"}});
  ASSERT_TRUE(again) << again.error();
}

// An answer over the limit fails its request at once on every transport (the call's own time-out is a
// minute), and the server stays usable; an answer to "initialize" that never ends fails the handshake
// the same way.
TEST(McpOversized, AnswersOverTheLimitFailTheirRequestsAtOnce) {
  ScriptedHttp server;
  // The limit is lowered to 1 MiB so that small answers can pass it. The handshake time-out is
  // raised to a minute so that an endless answer to initialize is stopped by its size and not by
  // the clock.
  McpFixture f([](McpOptions& o) {
    o.max_message_bytes = 1u << 20;
    o.handshake_timeout = std::chrono::seconds(60);
  });
  f.apply(fmt::format(R"({{"stdio": {}, "http": {{"url": "{}", "timeout": 60}}, "sse": {{"url": "{}", "timeout": 60}},
                          "stdio-endless": {}, "http-endless": {{"url": "{}"}}, "event-endless": {{"url": "{}"}}}})",
                      scripted_stdio(R"(, "timeout": 60)"), server.url("/mcp"), server.url("/sse"),
                      scripted_stdio(R"(, "env": {"ENDLESS_INIT": "1"})"), server.url("/endless"),
                      server.url("/endless-event")));
  const std::string too_big = "MCP 服务的回复太大（超过 1 MiB），已丢弃";
  // Both tools called on "http" must end in the same error as the calls on the other two
  // transports.
  const std::pair<const char*, const char*> calls[] = {
      {"stdio", "big"}, {"http", "big"}, {"http", "big_event"}, {"sse", "big"}};
  for (const auto& [name, tool] : calls) {
    SCOPED_TRACE(std::string(name) + " " + tool);
    ASSERT_EQ(f.settled(name).state, "ready") << f.status(name).error;
    auto r = f.registry.call_tool(name, tool, Json::object());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), too_big);
    EXPECT_TRUE(f.log_has(name, "[Quillark] 收到一条超过 1 MiB 的消息，已丢弃"));
    // The same server must still answer after the oversized message, so the rest of that message
    // must not be taken for the next answer.
    auto echo = f.registry.call_tool(name, "echo", Json{{"text", "still"}});
    ASSERT_TRUE(echo) << echo.error();
    EXPECT_EQ(echo->text, "still");
  }
  // These servers never become ready, so no tool is called: the size error appears in their
  // status, behind the handshake prefix.
  for (const char* name : {"stdio-endless", "http-endless", "event-endless"}) {
    McpServerStatus s = f.settled(name);
    EXPECT_EQ(s.state, "error") << name;
    EXPECT_EQ(s.error, "握手失败：" + too_big) << name;
  }
}

TEST(McpHttpFaults, NotJsonBodyIsAnError) {
  ScriptedHttp server;
  McpFixture f;
  f.apply(fmt::format(R"({{"h": {{"url": "{}"}}}})", server.url("/mcp")));
  ASSERT_EQ(f.settled("h").state, "ready");
  auto r = f.registry.call_tool("h", "html", Json::object());
  ASSERT_FALSE(r);
  // The comparison is exact, so the quoted body stops at 200 characters: 6 for "<html>" and 194
  // for the x's.
  EXPECT_EQ(r.error(), "服务返回的不是 JSON：<html>" + std::string(194, 'x'));
}

}  // namespace
}  // namespace quillark
