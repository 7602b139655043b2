// Reconciling saved configurations and restarting servers, with real server processes.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "mcp/connection.h"
#include "mcp_fixture.h"
#include "util/file_read.h"

namespace quillark {
namespace {

using testing::eventually;
using testing::logged_pid;
using testing::McpFixture;
using testing::process_alive;
using testing::scripted_server;
using testing::scripted_stdio;
using testing::slot_pid;

// A server started through a shell, so its process group holds the shell and node.
std::string wrapped(const std::string& more = "") {
  // The path stands in single quotes for the shell, so spaces in it do no harm; a single quote in
  // the path would break the command.
  return fmt::format(R"({{"command": "sh", "args": ["-c", "node '{}' stdio"]{}}})", scripted_server(), more);
}

TEST(McpReconcile, KeepsUnchangedRecordsAndReplacesChangedOnes) {
  McpFixture f;
  f.apply(R"({"a": )" + scripted_stdio(R"(, "env": {"X": "1", "Y": "2"})") + R"(, "b": )" + scripted_stdio() + "}");
  ASSERT_EQ(f.settled("a").state, "ready");
  auto a = f.registry.find("a");
  // Read now, because once the record is replaced the registry leads only to the successor's
  // process.
  const pid_t a_pid = slot_pid(*a);

  struct Step {
    const char* name;
    std::string a_entry;
    bool kept;
  };
  // The steps build on each other: each entry is compared with the record the previous step left.
  // The order of env members, autoApprove and timeout do not touch the record, while the added cwd
  // in the last step calls for a new one.
  const Step steps[] = {
      {"same text", scripted_stdio(R"(, "env": {"X": "1", "Y": "2"})"), true},
      {"env reordered", scripted_stdio(R"(, "env": {"Y": "2", "X": "1"})"), true},
      {"approval and time-out only",
       scripted_stdio(R"(, "env": {"Y": "2", "X": "1"}, "autoApprove": ["echo"], "timeout": 99)"), true},
      {"args changed", scripted_stdio(R"(, "env": {"X": "1", "Y": "2"}, "cwd": "/")"), false},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    auto before = f.registry.find("a");
    // This configuration names only "a", so the first step already removes "b".
    f.apply(R"({"a": )" + s.a_entry + "}");
    auto after = f.registry.find("a");
    EXPECT_EQ(after == before, s.kept);
    EXPECT_FALSE(f.registry.find("b"));  // removed at once
  }
  // The replaced record's process is stopped in the background; its successor connects.
  EXPECT_TRUE(eventually([&] { return !process_alive(a_pid); }));
  EXPECT_EQ(f.settled("a").state, "ready");
}

TEST(McpReconcile, ApprovalChangesShowAtOnceOnTheSameConnection) {
  McpFixture f;
  f.apply(R"({"a": )" + scripted_stdio() + "}");
  ASSERT_EQ(f.settled("a").state, "ready");
  const pid_t pid = slot_pid(*f.registry.find("a"));
  f.apply(R"({"a": )" + scripted_stdio(R"(, "autoApprove": ["echo", "list"])") + "}");
  // Read without waiting, since the new approvals must show as soon as the configuration is
  // applied. A list of tools leaves the general flag false; only true in the configuration sets
  // it.
  McpServerStatus s = f.status("a");
  EXPECT_FALSE(s.auto_approve);
  EXPECT_EQ(s.auto_approve_tools, (std::vector<std::string>{"echo", "list"}));
  f.apply(R"({"a": )" + scripted_stdio(R"(, "autoApprove": true)") + "}");
  EXPECT_TRUE(f.status("a").auto_approve);
  // The same pid shows that neither change restarted the process.
  EXPECT_EQ(slot_pid(*f.registry.find("a")), pid);
}

TEST(McpReconcile, ReorderedArgsReplaceAndRemovalKillsTheWholeGroup) {
  McpFixture f;
  f.apply(R"({"w": )" + wrapped() + "}");
  ASSERT_EQ(f.settled("w").state, "ready") << f.status("w").error;
  const pid_t shell = slot_pid(*f.registry.find("w"));
  // The slot knows the shell, which is the direct child. The pid of node comes from the line that
  // the scripted server logs.
  const pid_t node = logged_pid(f.registry, "w");
  // Without this check a missing pid would go unnoticed: process_alive(-1) finds no entry in /proc
  // and reports the process as ended.
  ASSERT_GT(node, 0);
  // If the shell had replaced itself with node, there would be one process and the kill of the
  // whole group would not be tested.
  ASSERT_NE(node, shell);
  f.apply("{}");
  EXPECT_TRUE(f.registry.list_server_status().empty());
  // The list is empty at once, but the processes end in the background, so their end is polled
  // for.
  EXPECT_TRUE(eventually([&] { return !process_alive(shell) && !process_alive(node); }));

  f.apply(fmt::format(R"({{"r": {{"command": "node", "args": ["{}", "stdio", "x"]}}}})", scripted_server()));
  auto first = f.registry.find("r");
  // The same arguments in another order make another command line, so unlike env members they are
  // compared by position. Only the records matter here, so nothing waits for a connection.
  f.apply(fmt::format(R"({{"r": {{"command": "node", "args": ["{}", "x", "stdio"]}}}})", scripted_server()));
  EXPECT_NE(f.registry.find("r"), first);
}

TEST(McpReconcile, DisabledAndErrorStatesAreKept) {
  McpFixture f;
  f.apply(R"({"d": )" + scripted_stdio(R"(, "disabled": true)") + R"(, "m": {"command": "no-such-program-x"}})");
  EXPECT_EQ(f.status("d").state, "disabled");
  McpServerStatus m = f.settled("m");
  EXPECT_EQ(m.state, "error");
  EXPECT_EQ(m.error, "找不到程序「no-such-program-x」，请确认已经安装，或者在 command 里写完整路径");
  EXPECT_EQ(m.log.back(), "[Quillark] " + m.error);
  // Applying the same text again must not retry the failed server. The next line reads status
  // instead of settled, which would wait out a retry and hide it.
  f.apply(R"({"d": )" + scripted_stdio(R"(, "disabled": true)") + R"(, "m": {"command": "no-such-program-x"}})");
  EXPECT_EQ(f.status("m").state, "error");

  auto refused = f.registry.restart("d");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "这个服务已停用，先在配置里去掉 \"disabled\": true");
  EXPECT_EQ(f.status("d").state, "disabled");
  EXPECT_EQ(f.registry.restart("nobody").error(), "没有这个 MCP 服务");
  auto failed = f.registry.restart("m");
  ASSERT_TRUE(failed);  // a failed connect is no error of the command
  auto log = f.status("m").log;
  // The last line is the new error and the one before it announces the attempt. Both are there
  // without polling because restart returns after the attempt has ended.
  EXPECT_EQ(log[log.size() - 2], "[Quillark] 重新连接…");
  EXPECT_EQ(f.registry.call_tool("d", "echo", Json::object()).error(), "MCP 服务「d」没有连上：");
  EXPECT_EQ(f.registry.call_tool("zz", "echo", Json::object()).error(), "没有 MCP 服务「zz」");
}

TEST(McpLifecycle, KilledFromOutsideIsAnErrorAndARestartStaysReady) {
  McpFixture f;
  f.apply(R"({"s": )" + scripted_stdio() + "}");
  ASSERT_EQ(f.settled("s").state, "ready");
  auto record = f.registry.find("s");
  ASSERT_EQ(::kill(slot_pid(*record), SIGKILL), 0);
  // Polls for "error" itself, since settled returns at once for a server that is still shown as
  // "ready".
  ASSERT_TRUE(eventually([&] { return f.status("s").state == "error"; }));
  EXPECT_EQ(f.status("s").error, "程序已退出");
  EXPECT_TRUE(f.log_has("s", "[Quillark] 程序已退出"));

  auto restarted = f.registry.restart("s");
  ASSERT_TRUE(restarted);
  // No polling here: a successful restart returns with the connection already up.
  EXPECT_EQ(f.status("s").state, "ready");
  // Taken before the second restart, which puts a new process into the slot.
  const pid_t old = slot_pid(*record);
  auto again = f.registry.restart("s");
  ASSERT_TRUE(again);
  // The old process's reader has ended (its line is in the log), and the new connection is still ready.
  ASSERT_TRUE(eventually([&] { return !process_alive(old); }));
  // The first such line comes from the kill above, the second from the process that the second
  // restart replaced. Waiting for it makes sure the late exit has been handled before the state is
  // checked.
  ASSERT_TRUE(eventually([&] {
    auto lines = record->log->tail(200);
    return std::count(lines.begin(), lines.end(), "[Quillark] 程序已退出") >= 2;
  }));
  // The exit of a replaced process must not mark its successor as failed.
  EXPECT_EQ(f.status("s").state, "ready");
  EXPECT_EQ(f.status("s").error, "");
  EXPECT_EQ(f.registry.call_tool("s", "echo", Json{{"text", "ok"}})->text, "ok");
}

TEST(McpSave, WritesTheTextWholeOrNothing) {
  McpFixture f;
  const std::filesystem::path file = f.dir / "mcp.json";
  // The CR LF line ends and stray spaces would be lost if the text were parsed and written anew,
  // so they show that the file gets the bytes as given.
  const std::string first = "{\r\n  \"mcpServers\": {}  \r\n}\r\n";
  auto saved = f.registry.save_config(first);
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(*saved, Json::array());
  EXPECT_EQ(read_whole_file(file), first);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask leaves just the permission bits: the owner may read and write, others have no access.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto refused = f.registry.save_config("{\"mcpServers\": 3}");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "配置里要有 \"mcpServers\": { … }");
  // A refused text must not touch the file, so the earlier configuration is still there.
  EXPECT_EQ(read_whole_file(file), first);

  // This text has no "mcpServers" around the entry: a bare map of servers is accepted too, and
  // config_reply gives it back unwrapped, as it was saved.
  auto added = f.registry.save_config(R"({"s": )" + scripted_stdio() + "}");
  ASSERT_TRUE(added);
  // The reply does not wait for the connection, so the new server is still starting.
  EXPECT_EQ((*added)[0]["state"], "starting");
  EXPECT_EQ(f.registry.config_reply()[0], R"({"s": )" + scripted_stdio() + "}");
}

TEST(McpSave, ConfigReplyOffersTheDefaultForBlankFiles) {
  McpFixture f;
  // No file exists yet in the new folder; a file of nothing but white space, written below, is
  // treated the same way.
  EXPECT_EQ(f.registry.config_reply()[0], std::string(kDefaultMcpConfig));
  EXPECT_EQ(f.registry.config_reply()[1], (f.dir / "mcp.json").string());
  f.dir.write("mcp.json", " \n\t");
  EXPECT_EQ(f.registry.config_reply()[0], std::string(kDefaultMcpConfig));
}

TEST(McpStop, StoppedConnectionFailsWaitingRequestsOnce) {
  McpFixture f;
  f.apply(R"({"s": )" + scripted_stdio() + "}");
  ASSERT_EQ(f.settled("s").state, "ready");
  auto record = f.registry.find("s");
  std::shared_ptr<McpConnection> connection;
  {
    // slot_mu guards the slot. The copied pointer keeps the connection alive for the second stop,
    // whatever the first one does with the slot.
    std::lock_guard lock(record->slot_mu);
    connection = record->slot;
  }
  // call_tool blocks until it has an answer, so it runs on a thread of its own while this one
  // stops the connection.
  auto call = std::async(std::launch::async, [&] { return f.registry.call_tool("s", "noanswer", Json::object()); });
  ASSERT_TRUE(eventually([&] { return f.log_has("s", "pid "); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // let the call go out; not an assertion on time
  stop_server_connection(*record);
  // The waiting call gets the reason of the stop, not the message about a program that ended by
  // itself.
  EXPECT_EQ(call.get().error(), "MCP 服务已停止");
  stop_connection(*connection);             // a second stop finds nothing to do
  EXPECT_EQ(f.status("s").state, "ready");  // a stop on purpose leaves the state
}

}  // namespace
}  // namespace quillark
