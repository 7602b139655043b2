#include "platform/process.h"
#include "support/temp_dir.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quillark {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

const std::string kChild = QUILLARK_PROCESS_CHILD;

// True when `pid` no longer runs: gone, or a zombie waiting for whoever inherited it.
bool process_gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string text;
  try {
    text.assign(std::istreambuf_iterator<char>(stat), {});
  } catch (const std::exception&) {
    return true;  // reaped between the open and the read ("No such process")
  }
  const auto paren = text.rfind(')');
  return paren == std::string::npos || paren + 2 >= text.size() || text[paren + 2] == 'Z' || text[paren + 2] == 'X';
}

bool becomes_gone(pid_t pid, std::chrono::milliseconds limit = 3s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (process_gone(pid)) return true;
    std::this_thread::sleep_for(2ms);
  }
  return process_gone(pid);
}

pid_t read_pid_file(const fs::path& file, std::chrono::milliseconds limit = 3s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    std::ifstream in(file);
    pid_t pid = 0;
    if (in >> pid && pid > 0) return pid;
    std::this_thread::sleep_for(2ms);
  }
  return 0;
}

SpawnOptions sh(const std::string& script) {
  SpawnOptions o;
  o.argv = {"/bin/sh", "-c", script};
  return o;
}

using testing::TempDir;

TEST(MapExitStatus, FollowsTheExitCodeTable) {
  const std::string loader =
      "llama-server: error while loading shared libraries: libggml.so: cannot open shared "
      "object file: No such file or directory\n";
  struct Case {
    int code;
    int signal;
    std::string head;
    std::uint32_t expected;
  };
  const Case cases[] = {
      {0, 0, "", 0},
      {3, 0, "", 3},
      {255, 0, "", 255},
      {127, 0, "", 127},
      {127, 0, "sh: 1: foo: not found\n", 127},
      {127, 0, loader, 0xC0000135},
      {1, 0, loader, 1},
      {0, SIGSEGV, "", 0xC0000005},
      {0, SIGBUS, "", 0xC0000005},
      {0, SIGILL, "", 0xC000001D},
      {0, SIGABRT, "", 134},
      {0, SIGKILL, "", 137},
      {0, SIGTERM, "", 143},
      {0, SIGKILL, loader, 137},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.code << "/" << c.signal);
    const ExitStatus s = map_exit_status(c.code, c.signal, c.head);
    EXPECT_EQ(s.code, c.expected);
    EXPECT_EQ(s.signal, c.signal);
  }
}

TEST(Run, CapturesBothStreamsAndTheExitCode) {
  auto r = run(sh("echo out; echo err >&2; exit 3"), 10s);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->out, "out\n");
  EXPECT_EQ(r->err, "err\n");
  EXPECT_EQ(r->status, (ExitStatus{3, 0}));
  EXPECT_FALSE(r->status.success());
}

TEST(Run, DeathBySignalMapsToTheWindowsCodes) {
  struct Case {
    std::vector<std::string> argv;
    ExitStatus expected;
  };
  const Case cases[] = {
      {{kChild, "segv"}, {0xC0000005, SIGSEGV}},
      {{kChild, "bus"}, {0xC0000005, SIGBUS}},
      {{kChild, "ill"}, {0xC000001D, SIGILL}},
      {{kChild, "abort"}, {134, SIGABRT}},
      {{"/bin/sh", "-c", "kill -TERM $$"}, {143, SIGTERM}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.argv.back());
    SpawnOptions o;
    o.argv = c.argv;
    auto r = run(o, 10s);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->status, c.expected);
  }
}

TEST(Run, MissingSharedLibraryIsToldFromCommandNotFound) {
  SpawnOptions loader;
  loader.argv = {QUILLARK_LOADER_CHILD};
  auto missing = run(loader, 10s);
  ASSERT_TRUE(missing) << missing.error();
  EXPECT_THAT(missing->err, HasSubstr(kLoaderFailureText));
  EXPECT_EQ(missing->status.code, 0xC0000135u);

  // Read line by line the message is seen just the same.
  SpawnOptions by_lines = loader;
  by_lines.stderr_mode = OutputMode::lines;
  by_lines.on_stderr_line = [](std::string_view) {};
  auto child = spawn(by_lines);
  ASSERT_TRUE(child) << child.error();
  auto status = child->wait();
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(status->code, 0xC0000135u);

  // With the library's folder on the search path (extra environment arrives) it runs.
  loader.env = {{"LD_LIBRARY_PATH", QUILLARK_LOADER_LIB_DIR}};
  auto found = run(loader, 10s);
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(found->status.code, 0u);

  auto not_found = run(sh("quillark-no-such-command-xyz"), 10s);
  ASSERT_TRUE(not_found) << not_found.error();
  EXPECT_EQ(not_found->status.code, 127u);

  // Without standard error there is nothing to tell them apart by.
  SpawnOptions blind;
  blind.argv = {QUILLARK_LOADER_CHILD};
  blind.stderr_mode = OutputMode::discard;
  auto unseen = run(blind, 10s);
  ASSERT_TRUE(unseen) << unseen.error();
  EXPECT_EQ(unseen->status.code, 127u);
}

TEST(Spawn, ProgramThatCannotStartIsAnErrorValue) {
  TempDir dir;
  const fs::path not_executable = dir.path() / "data.txt";
  std::ofstream(not_executable) << "#!/bin/sh\necho hi\n";
  ::chmod(not_executable.c_str(), 0644);  // root too needs an execute bit

  struct Case {
    SpawnOptions options;
    std::string error;
  };
  auto with = [](std::vector<std::string> argv, std::string cwd = "") {
    SpawnOptions o;
    o.argv = std::move(argv);
    o.working_dir = std::move(cwd);
    return o;
  };
  SpawnOptions bad_env = with({"/bin/true"});
  bad_env.env = {{"A=B", "x"}};
  const Case cases[] = {
      {with({"quillark-no-such-program"}),
       "cannot start quillark-no-such-program: No such file or directory (os error 2)"},
      {with({"/nonexistent/quillark"}), "cannot start /nonexistent/quillark: No such file or directory (os error 2)"},
      {with({not_executable.string()}),
       "cannot start " + not_executable.string() + ": Permission denied (os error 13)"},
      {with({"/tmp"}), "cannot start /tmp: Permission denied (os error 13)"},
      {with({"/bin/sh", "-c", "true"}, "/nonexistent-folder"),
       "cannot start /bin/sh in /nonexistent-folder: No such file or directory (os error 2)"},
      {with({}), "cannot start a process: no program given"},
      {with({"/bin/echo", std::string("a\0b", 3)}), "cannot start /bin/echo: an argument holds a NUL byte"},
      {bad_env, "cannot start /bin/true: invalid environment variable \"A=B\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    auto child = spawn(c.options);
    ASSERT_FALSE(child);
    EXPECT_EQ(child.error(), c.error);
  }
}

TEST(Spawn, EnvironmentWorkingFolderAndPathLookupArrive) {
  TempDir dir;
  SpawnOptions o = sh("printf '%s|%s|' \"$QUILLARK_TEST_VALUE\" \"$HOME\"; pwd");
  o.working_dir = dir.path().string();
  o.env = {{"QUILLARK_TEST_VALUE", "a b=c"}, {"HOME", "/replaced"}};
  auto r = run(o, 10s);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->out, "a b=c|/replaced|" + fs::canonical(dir.path()).string() + "\n");

  // A bare program name is looked up in the PATH the child gets.
  const fs::path tool = dir.path() / "quillark-test-tool";
  std::ofstream(tool) << "#!/bin/sh\necho \"tool $1\"\n";
  ::chmod(tool.c_str(), 0755);
  SpawnOptions lookup;
  lookup.argv = {"quillark-test-tool", "ran"};
  lookup.env = {{"PATH", "/nonexistent:" + dir.path().string()}};
  auto found = run(lookup, 10s);
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(found->out, "tool ran\n");
}

TEST(Spawn, ChildKeepsNoInheritedDescriptors) {
  // Descriptors of ours without close-on-exec, as a careless library might leave them.
  int leaked[2];
  ASSERT_EQ(::pipe(leaked), 0);
  const int file = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(file, 0);

  // `cat` ends only when every write end of its standard input is closed, and its reader only when
  // every write end of its output is: a second child holding either would keep it waiting.
  SpawnOptions cat_options;
  cat_options.argv = {"/bin/cat"};
  cat_options.stdin_pipe = true;
  auto cat = spawn(cat_options);
  ASSERT_TRUE(cat) << cat.error();
  SpawnOptions sleeper_options;
  sleeper_options.argv = {"/bin/sleep", "30"};
  auto sleeper = spawn(sleeper_options);
  ASSERT_TRUE(sleeper) << sleeper.error();

  SpawnOptions list;
  list.argv = {kChild, "fds"};
  auto r = run(list, 10s);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->out, "0\n1\n2\n");

  ASSERT_TRUE(cat->write_stdin("through\n"));
  cat->close_stdin();
  auto status = cat->wait_for(5s);
  ASSERT_TRUE(status) << status.error();
  ASSERT_TRUE(status->has_value()) << "cat never saw the end of its input";
  EXPECT_TRUE(cat->wait_output(5s));
  EXPECT_EQ(cat->take_stdout(), "through\n");

  ::close(leaked[0]);
  ::close(leaked[1]);
  ::close(file);
}

TEST(Kill, ReachesGrandchildrenInTheGroup) {
  std::mutex mu;
  std::vector<std::string> lines;
  SpawnOptions o = sh("sleep 30 & echo $!; wait");
  o.stdout_mode = OutputMode::lines;
  o.on_stdout_line = [&](std::string_view line) {
    std::lock_guard lock(mu);
    lines.emplace_back(line);
  };
  auto child = spawn(o);
  ASSERT_TRUE(child) << child.error();
  pid_t grandchild = 0;
  for (int i = 0; i < 1000 && grandchild == 0; ++i) {
    {
      std::lock_guard lock(mu);
      if (!lines.empty()) grandchild = std::stoi(lines[0]);
    }
    std::this_thread::sleep_for(2ms);
  }
  ASSERT_GT(grandchild, 0);
  EXPECT_FALSE(process_gone(grandchild));

  ASSERT_TRUE(child->kill());
  auto status = child->wait();
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(*status, (ExitStatus{137, SIGKILL}));
  EXPECT_TRUE(becomes_gone(grandchild));
}

TEST(Wait, LeavesNoZombieAndAnswersTheSameStatusAgain) {
  SpawnOptions o;
  o.argv = {"/bin/sleep", "30"};
  auto child = spawn(o);
  ASSERT_TRUE(child) << child.error();
  const pid_t pid = child->pid();
  auto running = child->try_wait();
  ASSERT_TRUE(running) << running.error();
  EXPECT_FALSE(running->has_value());
  auto not_yet = child->wait_for(20ms);
  ASSERT_TRUE(not_yet) << not_yet.error();
  EXPECT_FALSE(not_yet->has_value());

  ASSERT_TRUE(child->kill());
  auto status = child->wait();
  ASSERT_TRUE(status) << status.error();
  EXPECT_FALSE(fs::exists("/proc/" + std::to_string(pid))) << "a zombie is left";
  auto again = child->try_wait();
  ASSERT_TRUE(again && again->has_value());
  EXPECT_EQ(**again, *status);
  EXPECT_TRUE(child->kill());  // after reaping: nothing to signal, no error
}

TEST(Child, DestructionKillsAndReaps) {
  pid_t pid = 0;
  {
    auto child = spawn(sh("sleep 30"));
    ASSERT_TRUE(child) << child.error();
    pid = child->pid();
  }
  EXPECT_FALSE(fs::exists("/proc/" + std::to_string(pid)));
}

TEST(Child, DetachedChildRunsOnAndIsReaped) {
  TempDir dir;
  const fs::path marker = dir.path() / "done";
  auto child = spawn(sh("sleep 0.05; echo $$ > '" + marker.string() + "'"));
  ASSERT_TRUE(child) << child.error();
  const pid_t pid = child->pid();
  child->detach();
  EXPECT_EQ(child->pid(), -1);
  EXPECT_FALSE(child->wait());
  EXPECT_EQ(read_pid_file(marker), pid);
  const auto end = std::chrono::steady_clock::now() + 3s;
  while (fs::exists("/proc/" + std::to_string(pid)) && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(2ms);
  }
  EXPECT_FALSE(fs::exists("/proc/" + std::to_string(pid))) << "the detached child was not reaped";
}

TEST(Run, TimeOutKillsTheGroupAndFails) {
  TempDir dir;
  const fs::path pid_file = dir.path() / "grandchild";
  struct Case {
    const char* name;
    std::string script;
  };
  // The second leader ends at once, but its grandchild keeps the output open.
  const Case cases[] = {
      {"leader runs", "sleep 30 & echo $! > '" + pid_file.string() + "'; wait"},
      {"grandchild holds output", "sleep 30 & echo $! > '" + pid_file.string() + "'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // On a loaded machine the shell may be stopped before it started its grandchild; then the case
    // is tried again with more time.
    pid_t grandchild = 0;
    for (auto timeout = 300ms; grandchild == 0 && timeout <= 5s; timeout *= 4) {
      fs::remove(pid_file);
      const auto start = std::chrono::steady_clock::now();
      auto r = run(sh(c.script), timeout);
      const auto took = std::chrono::steady_clock::now() - start;
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), fmt::format("/bin/sh did not finish within {} ms and was stopped", timeout.count()));
      EXPECT_LT(took, timeout + 5s);
      if (fs::exists(pid_file)) grandchild = read_pid_file(pid_file);
    }
    ASSERT_GT(grandchild, 0);
    EXPECT_TRUE(becomes_gone(grandchild));
  }
}

TEST(Run, LargeOutputOnBothPipesDoesNotDeadlock) {
  SpawnOptions o;
  o.argv = {kChild, "spew", std::to_string(8u << 20)};
  auto r = run(o, 30s);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status.code, 0u);
  EXPECT_EQ(r->out, std::string(8u << 20, 'o'));
  EXPECT_EQ(r->err, std::string(8u << 20, 'e'));

  // Past the cap the rest is read and dropped; the child still finishes.
  o.capture_limit = 1u << 20;
  auto capped = run(o, 30s);
  ASSERT_TRUE(capped) << capped.error();
  EXPECT_EQ(capped->status.code, 0u);
  EXPECT_EQ(capped->out.size(), 1u << 20);
  EXPECT_EQ(capped->err.size(), 1u << 20);
}

TEST(Lines, ArriveSplitPerStream) {
  std::mutex mu;
  std::vector<std::string> out;
  std::vector<std::string> err;
  SpawnOptions o = sh("printf 'a\\nb\\r\\n\\nc'; printf 'e1\\ne2\\n' >&2; head -c 2621440 /dev/zero | tr '\\0' x >&2");
  o.stdout_mode = OutputMode::lines;
  o.stderr_mode = OutputMode::lines;
  o.on_stdout_line = [&](std::string_view line) {
    std::lock_guard lock(mu);
    out.emplace_back(line);
  };
  o.on_stderr_line = [&](std::string_view line) {
    std::lock_guard lock(mu);
    err.emplace_back(line.size() > 8 ? std::to_string(line.size()) : std::string(line));
  };
  auto r = run(o, 10s);
  ASSERT_TRUE(r) << r.error();
  std::lock_guard lock(mu);
  EXPECT_EQ(out, (std::vector<std::string>{"a", "b", "", "c"}));
  EXPECT_EQ(err, (std::vector<std::string>{"e1", "e2", "1048576", "1048576", "524288"}));
  EXPECT_EQ(r->out, "");  // lines are not captured as well
}

TEST(Lines, LineLimitCutsOnceAndTheEndCallComesLast) {
  std::mutex mu;
  std::vector<std::string> seen;
  // 3 MiB without a line end, then a short line, a line of exactly the limit and a last line.
  SpawnOptions o =
      sh("head -c 3145728 /dev/zero | tr '\\0' x; printf '\\nok\\n'; head -c 10 /dev/zero | tr '\\0' y;"
         " printf '\\nlast'");
  o.stdout_mode = OutputMode::lines;
  o.stdout_line_limit = 10;
  o.on_stdout_line = [&](std::string_view line) {
    std::lock_guard lock(mu);
    seen.emplace_back(line);
  };
  o.on_stdout_end = [&] {
    std::lock_guard lock(mu);
    seen.emplace_back("<end>");
  };
  auto r = run(o, 10s);
  ASSERT_TRUE(r) << r.error();
  std::lock_guard lock(mu);
  EXPECT_EQ(seen, (std::vector<std::string>{"xxxxxxxxxx", "ok", "yyyyyyyyyy", "last", "<end>"}));
}

TEST(Stdin, WriteGivesUpAtItsDeadline) {
  ignore_sigpipe();
  SpawnOptions o = sh("sleep 30");  // never reads its input
  o.stdin_pipe = true;
  auto child = spawn(o);
  ASSERT_TRUE(child) << child.error();
  const std::string big(4 << 20, 'z');  // more than any pipe buffer holds
  auto late = child->write_stdin(big, std::chrono::steady_clock::now() + 200ms);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), "the child did not take its input in time");
}

TEST(Stdin, PipeCarriesInputAndReportsABrokenPipe) {
  ignore_sigpipe();
  SpawnOptions o;
  o.argv = {"/bin/cat"};
  o.stdin_pipe = true;
  auto cat = spawn(o);
  ASSERT_TRUE(cat) << cat.error();
  ASSERT_TRUE(cat->write_stdin("hello\n"));
  cat->close_stdin();
  EXPECT_FALSE(cat->write_stdin("late"));
  auto status = cat->wait();
  ASSERT_TRUE(status && status->success());
  ASSERT_TRUE(cat->wait_output(5s));
  EXPECT_EQ(cat->take_stdout(), "hello\n");

  o.argv = {"/bin/true"};
  auto done = spawn(o);
  ASSERT_TRUE(done) << done.error();
  ASSERT_TRUE(done->wait());
  auto broken = done->write_stdin("nobody reads this");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error(), "Broken pipe (os error 32)");

  // Without a pipe, standard input is empty.
  auto empty = run(sh("wc -c"), 10s);
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ(empty->out, "0\n");
}

TEST(Signals, ChildStartsWithDefaultSigpipe) {
  ignore_sigpipe();
  SpawnOptions o;
  o.argv = {kChild, "sigpipe"};
  auto r = run(o, 10s);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->out, "default unblocked\n");
}

// Starts a child, tells its pid on stderr and ends the process without running any destructor.
[[noreturn]] void start_sleeper_and_exit() {
  SpawnOptions o;
  o.argv = {"/bin/sleep", "30"};
  auto orphan = spawn(o);
  if (orphan) std::fprintf(stderr, "orphan %d\n", static_cast<int>(orphan->pid()));
  ::_exit(orphan ? 0 : 1);
}

TEST(ParentDeath, ChildDiesWithQuillarkButNotWithTheSpawningThread) {
  // A thread that starts a child and ends must not take the child with it.
  Result<Child> child = Err(std::string("not started"));
  std::thread([&] {
    SpawnOptions o;
    o.argv = {"/bin/sleep", "30"};
    child = spawn(o);
  }).join();
  ASSERT_TRUE(child) << child.error();
  auto still = child->wait_for(200ms);
  ASSERT_TRUE(still) << still.error();
  EXPECT_FALSE(still->has_value()) << "the child died with the thread that started it";

  // The process that started it ending does. The dying process tells its child's pid on stderr.
  std::string told;
  auto keep_text = ::testing::Truly([&told](const std::string& text) {
    told = text;
    return true;
  });
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(start_sleeper_and_exit(), ::testing::ExitedWithCode(0), keep_text);
  const auto at = told.find("orphan ");
  ASSERT_NE(at, std::string::npos) << told;
  const pid_t orphan = std::stoi(told.substr(at + 7));
  ASSERT_GT(orphan, 0);
  EXPECT_TRUE(becomes_gone(orphan));
}

TEST(KillAllChildren, EndsDetachedBusyChildrenAndTheirGroups) {
  // A child that ignores SIGTERM, detached (as a busy MCP server's would be), with a grandchild that
  // ignores it too and has no parent-death signal.
  std::mutex mu;
  std::vector<std::string> lines;
  SpawnOptions o = sh("trap '' TERM; sleep 30 & echo $!; wait");
  o.stdout_mode = OutputMode::lines;
  o.on_stdout_line = [&mu, &lines](std::string_view line) {
    std::lock_guard lock(mu);
    lines.emplace_back(line);
  };
  auto child = spawn(o);
  ASSERT_TRUE(child) << child.error();
  const pid_t pid = child->pid();
  pid_t grandchild = 0;
  for (int i = 0; i < 1000 && grandchild == 0; ++i) {
    {
      std::lock_guard lock(mu);
      if (!lines.empty()) grandchild = std::stoi(lines[0]);
    }
    std::this_thread::sleep_for(2ms);
  }
  ASSERT_GT(grandchild, 0);
  auto kept = spawn(sh("sleep 30"));  // one still owned by its caller
  ASSERT_TRUE(kept) << kept.error();
  SpawnOptions light = sh("sleep 30");  // a light start has no parent-death signal: this is its end
  light.light = true;
  auto kept_light = spawn(light);
  ASSERT_TRUE(kept_light) << kept_light.error();
  child->detach();

  kill_all_children();
  EXPECT_TRUE(becomes_gone(pid));
  EXPECT_TRUE(becomes_gone(grandchild));
  for (auto* owned : {&*kept, &*kept_light}) {
    auto status = owned->wait();
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(status->signal, SIGKILL);
  }
}

// The light start (posix_spawn) gives the answer a forked start gives, case for case: output, exit
// codes and signals, the descriptors the child holds, its signal state, environment, working folder
// and PATH search, and the texts of a start that fails.
TEST(LightStart, AnswersAsAForkedStartDoes) {
  ignore_sigpipe();
  TempDir dir;
  const fs::path tool = dir.path() / "quillark-test-tool";
  std::ofstream(tool) << "#!/bin/sh\necho \"tool $1\"\n";
  ::chmod(tool.c_str(), 0755);
  const fs::path not_executable = dir.path() / "data.txt";
  std::ofstream(not_executable) << "#!/bin/sh\necho hi\n";
  ::chmod(not_executable.c_str(), 0644);
  int leaked[2];  // without close-on-exec, as a careless library might leave them
  ASSERT_EQ(::pipe(leaked), 0);

  auto with = [](std::vector<std::string> argv, std::string cwd = "") {
    SpawnOptions o;
    o.argv = std::move(argv);
    o.working_dir = std::move(cwd);
    return o;
  };
  SpawnOptions environment = sh("printf '%s|' \"$QUILLARK_TEST_VALUE\"; pwd");
  environment.env = {{"QUILLARK_TEST_VALUE", "a b=c"}};
  environment.working_dir = dir.path().string();
  SpawnOptions lookup = with({"quillark-test-tool", "ran"});
  lookup.env = {{"PATH", "/nonexistent:" + dir.path().string()}};
  // Ids that name the child itself: its process group (and session) against its pid.
  const std::string own_ids = "set -- $(cat /proc/$$/stat); echo $5 $6 $$";
  SpawnOptions session = sh(own_ids);
  session.new_session = true;
  struct Case {
    const char* name;
    SpawnOptions options;
    bool pid_in_output = false;  // differs with the pid: compared by its form
  };
  const Case cases[] = {
      {"both streams and an exit code", sh("echo out; echo err >&2; exit 3")},
      {"death by signal", with({kChild, "segv"})},
      {"descriptors 0-2 only", with({kChild, "fds"})},
      {"default SIGPIPE, nothing blocked", with({kChild, "sigpipe"})},
      {"environment and working folder", environment},
      {"PATH of the child's environment", lookup},
      {"group of its own", sh(own_ids), true},
      {"session of its own", session, true},
      {"missing program", with({"quillark-no-such-program"})},
      {"not executable", with({not_executable.string()})},
      {"a folder", with({"/tmp"})},
      {"working folder missing", with({"/bin/sh", "-c", "true"}, "/nonexistent-folder")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SpawnOptions light = c.options;
    light.light = true;
    const auto forked = run(c.options, 10s);
    const auto started = run(light, 10s);
    ASSERT_EQ(bool(forked), bool(started)) << (forked ? started.error() : forked.error());
    if (!forked) {
      EXPECT_EQ(started.error(), forked.error());
      EXPECT_THAT(started.error(), HasSubstr("cannot start"));
      continue;
    }
    EXPECT_EQ(started->status, forked->status);
    EXPECT_EQ(started->err, forked->err);
    if (!c.pid_in_output) {
      EXPECT_EQ(started->out, forked->out);
      continue;
    }
    // "group session pid": the group is the child's own; the session too when it asked for one.
    for (const auto* r : {&*forked, &*started}) {
      std::istringstream in(r->out);
      std::string group, sid, pid;
      in >> group >> sid >> pid;
      EXPECT_EQ(group, pid) << r->out;
      EXPECT_EQ(sid == pid, c.options.new_session) << r->out;
    }
  }
  ::close(leaked[0]);
  ::close(leaked[1]);

  // A kill reaches what the child started in its group.
  SpawnOptions parent = sh("sleep 30 & echo $!; wait");
  parent.light = true;
  parent.stdout_mode = OutputMode::lines;
  std::mutex mu;
  pid_t grandchild = 0;
  parent.on_stdout_line = [&](std::string_view line) {
    std::lock_guard lock(mu);
    grandchild = std::stoi(std::string(line));
  };
  auto child = spawn(parent);
  ASSERT_TRUE(child) << child.error();
  for (int i = 0; i < 1000; ++i) {
    {
      std::lock_guard lock(mu);
      if (grandchild != 0) break;
    }
    std::this_thread::sleep_for(2ms);
  }
  ASSERT_GT(grandchild, 0);
  ASSERT_TRUE(child->kill());
  EXPECT_EQ(child->wait()->signal, SIGKILL);
  EXPECT_TRUE(becomes_gone(grandchild));
}

TEST(FindProgram, FollowsTheSearchOfAStart) {
  TempDir dir;
  const fs::path tool = dir.path() / "tool";
  std::ofstream(tool) << "#!/bin/sh\n";
  ::chmod(tool.c_str(), 0755);
  const fs::path plain = dir.path() / "plain";
  std::ofstream(plain) << "data\n";
  fs::create_directories(dir.path() / "sub" / "tool");  // a folder of that name is skipped
  const std::string d = dir.path().string();
  struct Case {
    std::string program;
    std::optional<std::string> search_path;
    std::optional<std::string> found;
  };
  const Case cases[] = {
      {"tool", "/nonexistent:" + d + "/sub:" + d, d + "/tool"},
      {"tool", d + "/:" + d + "/sub", d + "/tool"},
      {"plain", d, std::nullopt},  // not executable
      {"tool", "/nonexistent", std::nullopt},
      {"sh", std::nullopt, "/bin/sh"},  // PATH unset: /bin, then /usr/bin
      {tool.string(), "/nonexistent", tool.string()},
      {d + "/sub/tool", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(find_program(c.program, c.search_path), c.found) << c.program << " in " << c.search_path.value_or("-");
  }
}

// Lines of the CR-aware mode, collected with a wait for the n-th one.
struct CrLines {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> seen;

  LineHandler handler() {
    return [this](std::string_view line) {
      std::lock_guard lock(mu);
      seen.emplace_back(line);
      cv.notify_all();
    };
  }
  bool wait_for_count(std::size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 20s, [&] { return seen.size() >= n; });
  }
};

TEST(CrLines, ACarriageReturnAloneEndsALine) {
  struct Case {
    const char* printf_text;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"a\\r\\nb\\n", {"a", "b"}},            // CR LF ends one line
      {"x\\ry\\r\\rz", {"x", "y", "", "z"}},  // CR CR keeps the empty line; a last line without end
      {"\\n\\r\\n", {"", ""}},                // LF, then CR LF: two empty lines
      {"|==  | 1/3\\r|=== | 2/3\\r|====| 3/3\\n", {"|==  | 1/3", "|=== | 2/3", "|====| 3/3"}},
      {"a\\n\\rb", {"a", "", "b"}},  // LF CR: the CR ends an empty line
  };
  for (const Case& c : cases) {
    CrLines lines;
    SpawnOptions o = sh(fmt::format("printf '{}'", c.printf_text));
    o.stdout_mode = OutputMode::lines;
    o.cr_ends_line = true;
    o.on_stdout_line = lines.handler();
    auto r = run(o, 10s);
    ASSERT_TRUE(r) << r.error();
    std::lock_guard lock(lines.mu);
    EXPECT_EQ(lines.seen, c.lines) << c.printf_text;
  }
}

TEST(CrLines, EachRedrawArrivesBeforeTheNextByteIsWritten) {
  // The child writes a bar state ended by "\r" and then waits for the test: the line must arrive
  // while nothing else follows it. A "\n" split from its "\r" by a pause still ends nothing.
  CrLines lines;
  SpawnOptions o = sh("printf '| 1/2 it/s\\r'; read a; printf '| 2/2 it/s\\r'; read b; printf '\\ndone\\n'");
  o.stdin_pipe = true;
  o.stdout_mode = OutputMode::lines;
  o.cr_ends_line = true;
  o.on_stdout_line = lines.handler();
  auto child = spawn(o);
  ASSERT_TRUE(child) << child.error();
  ASSERT_TRUE(lines.wait_for_count(1));
  ASSERT_TRUE(child->write_stdin("go\n"));
  ASSERT_TRUE(lines.wait_for_count(2));
  ASSERT_TRUE(child->write_stdin("go\n"));
  ASSERT_TRUE(child->wait());
  ASSERT_TRUE(child->wait_output(10s));
  std::lock_guard lock(lines.mu);
  EXPECT_EQ(lines.seen, (std::vector<std::string>{"| 1/2 it/s", "| 2/2 it/s", "done"}));
}

TEST(CrLines, OffByDefaultAndALineLimitSkipsToEitherEnd) {
  CrLines plain;
  SpawnOptions o = sh("printf 'a\\rb\\n'");
  o.stdout_mode = OutputMode::lines;
  o.on_stdout_line = plain.handler();
  ASSERT_TRUE(run(o, 10s));
  EXPECT_EQ(plain.seen, (std::vector<std::string>{"a\rb"}));

  CrLines cut;
  SpawnOptions limited = sh("printf 'abcdefgh\\r\\nxy\\rlongerline\\rz'");
  limited.stdout_mode = OutputMode::lines;
  limited.cr_ends_line = true;
  limited.stdout_line_limit = 4;
  limited.on_stdout_line = cut.handler();
  ASSERT_TRUE(run(limited, 10s));
  EXPECT_EQ(cut.seen, (std::vector<std::string>{"abcd", "xy", "long", "z"}));
}

}  // namespace
}  // namespace quillark
