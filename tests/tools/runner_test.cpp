// The command runner with the real bash: exit codes, streams, encodings, the time limit over the whole
// run, and what a command cannot reach (a terminal, a shell planted in the workspace).
#include <signal.h>

#include <gtest/gtest.h>

#include <fstream>

#include "platform/paths.h"
#include "platform/process.h"
#include "support/local_server.h"
#include "support/temp_dir.h"
#include "support/testhost_client.h"
#include "tools/command_runner.h"

namespace quillark {
namespace {

using testing::TempDir;

// One second of the limit lasts 50 ms here.
RunnerOptions fast() {
  RunnerOptions o;
  o.second = std::chrono::milliseconds(50);
  o.drain = std::chrono::milliseconds(500);
  return o;
}

std::string run(const std::string& command, std::optional<std::string> folder = std::nullopt) {
  auto reply = run_powershell(command, 120, std::move(folder));
  return reply ? *reply : "ERROR " + reply.error();
}

TEST(CommandRunner, ExitCodesAndStreams) {
  const std::pair<const char*, const char*> cases[] = {
      {"true", "退出码：0\n（没有输出）"},
      {"echo; echo '  '; echo", "退出码：0\n（没有输出）"},
      {"echo 中文", "退出码：0\n输出：\n中文\n"},
      {"printf '\\xd6\\xd0\\xce\\xc4'", "退出码：0\n输出：\n中文\n"},
      {"printf '\\xff\\xfeh\\0i\\0'", "退出码：0\n输出：\nhi\n"},
      {"echo oops >&2; exit 3", "退出码：3\n错误输出：\noops\n"},
      {"echo '  indented'; echo err >&2", "退出码：0\n输出：\n  indented\n错误输出：\nerr\n"},
      {"exit -1", "退出码：255\n（没有输出）"},
      {"kill -SEGV $$", "退出码：139\n（没有输出）"},
      {"", "退出码：0\n（没有输出）"},
  };
  for (const auto& [command, reply] : cases) EXPECT_EQ(run(command), reply) << command;
}

TEST(CommandRunner, LongOutputIsCapped) {
  const std::string reply = run("head -c 20001 /dev/zero | tr '\\0' x");
  EXPECT_TRUE(reply.starts_with("退出码：0\n输出：\nxx"));
  EXPECT_TRUE(reply.ends_with("\n……（内容太长，已截断，只显示前 20000 字）"));
}

TEST(CommandRunner, LimitBoundsTheWholeRunAndKillsTheGroup) {
  TempDir dir;
  const auto pid_file = (dir / "pid").string();
  auto reply = run_powershell("sleep 10", 5, std::nullopt, fast());
  EXPECT_EQ(reply.value(), "（超过 5 秒，已强制结束）\n退出码：1\n（没有输出）");
  // The shell ends at once; its background job holds the output and must not outlive the limit.
  reply = run_powershell("sleep 100 & echo $! > " + pid_file + "; echo started", 5, std::nullopt, fast());
  EXPECT_EQ(reply.value(), "（超过 5 秒，已强制结束）\n退出码：0\n输出：\nstarted\n");
  std::string pid_text;
  std::ifstream(pid_file) >> pid_text;
  const pid_t job = std::stoi(pid_text);
  // Gone, or a zombie waiting for its new parent to reap it.
  std::string state = "gone";
  std::ifstream stat("/proc/" + std::to_string(job) + "/stat");
  for (std::string field; stat >> field;) {
    if (field.ends_with(")")) {
      stat >> state;
      break;
    }
  }
  EXPECT_TRUE(state == "gone" || state == "Z") << state;
  // Endless output: kept up to the cap, the rest drained, the run stopped at the limit.
  reply = run_powershell("yes", 5, std::nullopt, fast());
  ASSERT_TRUE(reply);
  EXPECT_TRUE(reply->starts_with("（超过 5 秒，已强制结束）\n退出码：1\n输出：\ny\ny\n"));
}

TEST(CommandRunner, WorkingFolderAndWhatTheShellIs) {
  TempDir dir;
  const std::string ws = dir.path().string();
  dir.write("bash", "#!/bin/sh\necho planted\n");
  std::filesystem::permissions(dir / "bash", std::filesystem::perms::owner_all);
  EXPECT_EQ(run("pwd", " " + ws + " "), "退出码：0\n输出：\n" + ws + "\n");
  {
    // The shell is found by its absolute path, never through a PATH that names the workspace.
    testing::ScopedEnv path("PATH", ".:" + std::string(std::getenv("PATH")));
    EXPECT_EQ(run("echo ok", ws), "退出码：0\n输出：\nok\n");
  }
  EXPECT_EQ(run("pwd", ws + "/missing"), "ERROR 无法执行命令：工作文件夹不存在：" + ws + "/missing");
  EXPECT_EQ(run("pwd", "   "), "退出码：0\n输出：\n" + home_dir().string() + "\n");
}

// Under `script` the host has a controlling terminal; a command the runner starts must not reach it.
TEST(CommandRunner, NoTerminalEvenWhenTheHostHasOne) {
  const std::string line =
      R"({"id":0,"cmd":"tool_run_command","args":{"command":"exec </dev/tty && echo opened; echo end"}})";
  const std::string inner = "printf '%s\\n' '" + line + "' | " + testing::testhost_program();
  SpawnOptions o;
  o.argv = {"script", "-qec", inner, "/dev/null"};
  auto ran = quillark::run(o, std::chrono::seconds(60));
  ASSERT_TRUE(ran) << ran.error();
  EXPECT_EQ(ran->out.find("opened"), std::string::npos) << ran->out;
  EXPECT_NE(ran->out.find("/dev/tty"), std::string::npos) << ran->out;  // bash's own complaint
  // The same line in the host's own session does reach the terminal, so the check above means something.
  SpawnOptions direct;
  direct.argv = {"script", "-qec", "exec </dev/tty && echo opened", "/dev/null"};
  auto reached = quillark::run(direct, std::chrono::seconds(60));
  ASSERT_TRUE(reached) << reached.error();
  EXPECT_NE(reached->out.find("opened"), std::string::npos) << reached->out;
}

TEST(CommandRunner, LocaleFixOnlyWhenNotUtf8) {
  EXPECT_FALSE(utf8_locale_fix(nullptr, nullptr, "zh_CN.UTF-8"));
  EXPECT_FALSE(utf8_locale_fix("C.utf8", "POSIX", nullptr));
  EXPECT_TRUE(utf8_locale_fix("", "C", "en_US.UTF-8"));  // LC_CTYPE decides before LANG
  EXPECT_TRUE(utf8_locale_fix(nullptr, nullptr, nullptr));
}

}  // namespace
}  // namespace quillark
