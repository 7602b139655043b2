// The MCP commands through quillark-testhost, as the page calls them, against the real npm servers:
// server-everything over each transport and server-filesystem; secrets, a broken mcp.json, saves cut
// by kill -9 and the exit steps.
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include "mcp_fixture.h"
#include "support/testhost_client.h"
#include "util/file_read.h"

namespace quillark {
namespace {

using testing::eventually;
using testing::npm_peer;
using testing::process_alive;
using testing::request;
using testing::scripted_server;
using testing::TempDir;
using testing::TestHostClient;
using testing::TestHostOptions;

int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// server-everything over HTTP on a free port of 127.0.0.1, for one test.
class EverythingServer {
 public:
  explicit EverythingServer(const std::string& transport) : port_(free_port()) {
    SpawnOptions o;
    o.argv = {"node", npm_peer("server-everything"), transport};
    o.env = {{"PORT", std::to_string(port_)}};
    o.stdout_mode = OutputMode::discard;
    o.stderr_mode = OutputMode::lines;
    auto up = std::make_shared<std::promise<void>>();
    auto once = std::make_shared<std::once_flag>();
    o.on_stderr_line = [up, once](std::string_view line) {
      if (line.find("port") != std::string_view::npos) std::call_once(*once, [&] { up->set_value(); });
    };
    auto child = spawn(o);
    if (!child) throw std::runtime_error(child.error());
    child_.emplace(std::move(*child));
    if (up->get_future().wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      throw std::runtime_error("server-everything did not start");
    }
  }
  std::string url(const std::string& path) const { return fmt::format("http://127.0.0.1:{}{}", port_, path); }

 private:
  int port_;
  std::optional<Child> child_;
};

Json call(TestHostClient& host, const std::string& cmd, Json args = Json::object()) {
  Json reply = host.call(request(cmd, std::move(args)));
  EXPECT_FALSE(reply.is_null()) << cmd;
  return reply;
}

// The status of every server, once none is "starting" any more.
Json settled_status(TestHostClient& host) {
  Json status;
  eventually(
      [&] {
        status = call(host, "mcp_status")["ok"];
        for (const Json& s : status) {
          if (s["state"] == "starting") return false;
        }
        return true;
      },
      std::chrono::seconds(60));
  return status;
}

std::string chinese_of_bytes(std::size_t bytes) {
  std::string s;
  while (s.size() < bytes) s += "汉字测试";
  return s;
}

TEST(McpHost, EverythingOverEachTransport) {
  EverythingServer sse("sse");
  EverythingServer streamable("streamableHttp");
  TestHostClient host;
  const std::string config = fmt::format(
      R"({{"mcpServers": {{"stdio": {{"command": "node", "args": ["{}", "stdio"]}},
           "sse": {{"url": "{}"}}, "http": {{"url": "{}", "timeout": 30}}}}}})",
      npm_peer("server-everything"), sse.url("/sse"), streamable.url("/mcp"));
  Json saved = call(host, "mcp_save_config", {{"text", config}});
  ASSERT_TRUE(saved.contains("ok")) << saved.dump();
  Json status = settled_status(host);
  ASSERT_EQ(status.size(), 3u);
  const std::string text = chinese_of_bytes(64 * 1024);
  for (const Json& s : status) {
    const std::string name = s["name"];
    SCOPED_TRACE(name);
    ASSERT_EQ(s["state"], "ready") << s["error"];
    EXPECT_EQ(s["kind"], name == "sse" ? "sse" : name == "http" ? "http" : "stdio");
    EXPECT_TRUE(std::string(s["server_info"]).find("everything") != std::string::npos) << s["server_info"];
    bool has_echo = false;
    for (const Json& t : s["tools"]) has_echo = has_echo || t["name"] == "echo";
    EXPECT_TRUE(has_echo);
    EXPECT_TRUE(std::string(s["log"].back()).starts_with("[Quillark] 已连接，")) << s["log"].back();

    Json echo = call(host, "mcp_call", {{"server", name}, {"tool", "echo"}, {"args", {{"message", text}}}});
    ASSERT_TRUE(echo.contains("ok")) << echo.dump().substr(0, 300);
    EXPECT_EQ(echo["ok"]["text"], "Echo: " + text);
    Json image = call(host, "mcp_call", {{"server", name}, {"tool", "get-tiny-image"}, {"args", nullptr}});
    ASSERT_EQ(image["ok"]["images"].size(), 1u);
    EXPECT_TRUE(std::string(image["ok"]["images"][0]).starts_with("data:image/png;base64,iVBOR"));
    Json links = call(host, "mcp_call", {{"server", name}, {"tool", "get-resource-links"}, {"args", {{"count", 2}}}});
    EXPECT_NE(std::string(links["ok"]["text"]).find("[链接] "), std::string::npos) << links.dump();
    Json weather = call(host, "mcp_call",
                        {{"server", name}, {"tool", "get-structured-content"}, {"args", {{"location", "New York"}}}});
    EXPECT_NE(std::string(weather["ok"]["text"]).find("Cloudy"), std::string::npos) << weather.dump();
    // The server asked for roots right after the handshake (over Streamable HTTP on the GET stream)
    // and its roots tool asks again while none are cached: unanswered, each ask waits out the server's
    // 60 s, and the call over Streamable HTTP fails at its 30 s time-out instead.
    Json roots = call(host, "mcp_call", {{"server", name}, {"tool", "get-roots-list"}, {"args", Json::object()}});
    EXPECT_NE(std::string(roots["ok"]["text"]).find("no roots are currently configured"), std::string::npos)
        << roots.dump();
  }
  Json env = call(host, "mcp_call", {{"server", "stdio"}, {"tool", "get-env"}, {"args", Json::object()}});
  EXPECT_NE(std::string(env["ok"]["text"]).find("\"PATH\""), std::string::npos);
  EXPECT_TRUE(host.finish());
}

TEST(McpHost, FilesystemFolderArgumentsReachTheServerUnchanged) {
  TempDir dir;
  // (The server itself strips quotes at the ends of a folder argument, so they stand inside here.)
  const std::vector<std::string> names = {"with space", "a \"quoted\" 'single' name", "semi;colon", "back`tick`",
                                          "$(touch x)"};
  Json args = Json::array({npm_peer("server-filesystem")});
  for (const std::string& n : names) {
    std::filesystem::create_directories(dir / n);
    args.push_back((dir / n).string());
  }
  Json entry = {{"command", "node"}, {"args", args}, {"cwd", dir.path().string()}};
  TestHostClient host;
  Json config = {{"mcpServers", {{"fs", entry}}}};
  ASSERT_TRUE(call(host, "mcp_save_config", {{"text", config.dump()}}).contains("ok"));
  Json status = settled_status(host);
  ASSERT_EQ(status[0]["state"], "ready") << status[0]["error"];
  Json listed = call(host, "mcp_call", {{"server", "fs"}, {"tool", "list_allowed_directories"}, {"args", nullptr}});
  const std::string text = listed["ok"]["text"];
  for (const std::string& n : names) {
    const std::string full = std::filesystem::canonical(dir / n).string();
    EXPECT_NE(text.find("\n" + full), std::string::npos) << full << "\n" << text;
  }
  EXPECT_TRUE(host.finish());
  EXPECT_FALSE(std::filesystem::exists(dir / "x"));
  EXPECT_FALSE(std::filesystem::exists("x"));
}

TEST(McpHost, SecretsStayOutOfRepliesLogsAndStderr) {
  testing::ScriptedHttp http;
  TestHostClient host;
  const std::string config = fmt::format(
      R"({{"mcpServers": {{"s": {{"command": "node", "args": ["{}", "stdio"], "env": {{"TOKEN": "canary-env-7f3a"}}}},
           "h": {{"url": "{}", "headers": {{"Authorization": "Bearer canary-hdr-91bc"}}}},
           "bad": {{"url": "http://user:canary-pw-55aa@127.0.0.1:1/mcp", "headers": {{"X-Key": "canary-x\nY"}}}}}}}})",
      scripted_server(), http.url("/status/401"));
  std::vector<Json> replies;
  replies.push_back(call(host, "mcp_save_config", {{"text", config}}));
  replies.push_back(settled_status(host));
  replies.push_back(call(host, "mcp_call", {{"server", "s"}, {"tool", "echo"}, {"args", {{"text", "hi"}}}}));
  replies.push_back(call(host, "mcp_restart", {{"name", "h"}}));
  replies.push_back(call(host, "mcp_config"));  // the file itself holds them; the check below skips it
  ASSERT_TRUE(host.finish());
  for (std::size_t i = 0; i + 1 < replies.size(); ++i) {
    EXPECT_EQ(replies[i].dump().find("canary"), std::string::npos) << replies[i].dump();
  }
  EXPECT_EQ(host.stderr_text().find("canary"), std::string::npos);
  const std::string bad_error = replies[1][0]["error"];
  EXPECT_NE(bad_error.find("user:***@"), std::string::npos) << bad_error;
}

TEST(McpHost, BrokenConfigWritesOneLineAndStartsNothing) {
  TempDir root;
  std::filesystem::create_directories(root / "data/Quillark");
  root.write("data/Quillark/mcp.json", "{\"mcpServers\": {\"a\": {\"command\": \"x\"},}}");
  TestHostClient host(TestHostOptions{.root = root.path()});
  EXPECT_EQ(call(host, "mcp_status")["ok"], Json::array());
  // The start-up task reads the file in the background: a host closed before it ran writes nothing.
  std::string err;
  ASSERT_TRUE(eventually([&] { return (err += host.stderr_text()).find('\n') != std::string::npos; }));
  ASSERT_TRUE(host.finish());
  err += host.stderr_text();
  EXPECT_TRUE(err.starts_with("MCP 配置有误：配置不是合法的 JSON：")) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
}

TEST(McpHost, KillDuringSavesLeavesTheOldOrTheNewText) {
  const std::string a = "{\"mcpServers\": {}}\n";
  const std::string b = "{\n  \"servers\": {}\n}";
  for (int round = 0; round < 3; ++round) {
    TempDir root;
    SpawnOptions o;
    o.argv = {testing::testhost_program()};
    for (const char* sub : {"home", "data", "config", "cache"}) std::filesystem::create_directories(root / sub);
    o.env = {{"HOME", (root / "home").string()},
             {"XDG_DATA_HOME", (root / "data").string()},
             {"XDG_CONFIG_HOME", (root / "config").string()},
             {"XDG_CACHE_HOME", (root / "cache").string()}};
    o.stdin_pipe = true;
    auto answered = std::make_shared<std::atomic<int>>(0);
    o.stdout_mode = OutputMode::lines;
    o.on_stdout_line = [answered](std::string_view) { ++*answered; };
    o.stderr_mode = OutputMode::discard;
    auto host = spawn(o);
    ASSERT_TRUE(host) << host.error();
    for (int i = 0; i < 200; ++i) {
      Json line = request("mcp_save_config", {{"text", i % 2 == 0 ? a : b}});
      line["id"] = i;
      (void)host->write_stdin(line.dump() + "\n");
    }
    ASSERT_TRUE(eventually([&] { return *answered >= 20 * (round + 1); }));
    ASSERT_TRUE(host->kill());
    (void)host->wait();
    auto text = read_whole_file(root / "data/Quillark/mcp.json");
    ASSERT_TRUE(text);
    EXPECT_TRUE(*text == a || *text == b) << *text;
  }
}

TEST(McpHost, ExitStepsLeaveNoServerProcessBehind) {
  TempDir pids;
  TestHostClient host;
  const std::string wrapped = fmt::format("node '{}' stdio", scripted_server());
  Json config = {{"mcpServers",
                  {{"idle", {{"command", "sh"}, {"args", {"-c", wrapped}}}},
                   {"busy", {{"command", "sh"}, {"args", {"-c", wrapped}}, {"timeout", 1}}}}}};
  ASSERT_TRUE(call(host, "mcp_save_config", {{"text", config.dump()}}).contains("ok"));
  Json status = settled_status(host);
  std::vector<pid_t> node_pids;
  for (const Json& s : status) {
    ASSERT_EQ(s["state"], "ready") << s["error"];
    for (const Json& line : s["log"]) {
      const std::string l = line;
      if (l.starts_with("pid ")) node_pids.push_back(static_cast<pid_t>(std::stol(l.substr(4))));
    }
  }
  ASSERT_EQ(node_pids.size(), 2u);
  // A call that never gets its answer is in flight when the input ends; the host answers it once its
  // time-out, clamped up to the real 10 s, has passed, and then runs the exit steps.
  Json busy = request("mcp_call", {{"server", "busy"}, {"tool", "noanswer"}, {"args", Json::object()}});
  busy["id"] = "busy";
  host.send(busy.dump());
  ASSERT_TRUE(host.finish());
  bool answered = false;
  for (const Json& line : host.wait_lines(0)) {
    if (line.value("id", Json()) == "busy") answered = line.value("err", "") == "等了 10 秒还没有结果，已放弃";
  }
  EXPECT_TRUE(answered);
  for (pid_t pid : node_pids) EXPECT_TRUE(eventually([&] { return !process_alive(pid); })) << pid;
}

}  // namespace
}  // namespace quillark
