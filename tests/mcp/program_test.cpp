// Finding a local server's program: the extended search path and the lookup with its install hints.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "mcp/stdio_server.h"
#include "support/temp_dir.h"

namespace quillark {
namespace {

using testing::TempDir;

// The mode is set by chmod after writing, so the umask has no say in whether the file counts as
// executable.
std::string make_file(const TempDir& dir, const std::string& name, bool executable) {
  auto path = dir.write(name, "#!/bin/sh\n");
  ::chmod(path.c_str(), executable ? 0755 : 0644);
  return path.string();
}

// The empty entry between the two colons and the second /a drop out, while /usr/local/bin keeps
// its place and appears once. The folders under the home come last.
TEST(ProgramLookup, ExtendedPathAppendsUserFoldersWithoutDuplicates) {
  ProgramSearch search{"/a::/b:/a:/usr/local/bin", "/home/u"};
  EXPECT_EQ(build_extended_path(search),
            "/a:/b:/usr/local/bin:/home/u/.local/bin:/home/u/.cargo/bin:/home/u/.bun/bin:/home/u/.npm-global/bin");
}

TEST(ProgramLookup, FirstRegularExecutableFileInPathOrder) {
  TempDir a, b, c;
  make_file(a, "tool", false);                      // not executable
  std::filesystem::create_directories(b / "tool");  // a folder
  const std::string wanted = make_file(c, "tool", true);
  make_file(c, "tool.cmd", true);
  // Both decoys come before the real program, so a lookup that stopped at the first matching name
  // would fail here.
  const std::string path = a.path().string() + ":" + b.path().string() + ":" + c.path().string();
  EXPECT_EQ(resolve_program("tool", path), wanted);
  // Only the name as written: no suffixes are tried.
  EXPECT_FALSE(resolve_program("tool.exe", path));
}

TEST(ProgramLookup, PathsAreTakenAsWritten) {
  TempDir dir;
  const std::string file = make_file(dir, "x", true);
  EXPECT_EQ(resolve_program("/no/such/program", ""), "/no/such/program");  // absolute: no test
  EXPECT_EQ(resolve_program(file, ""), file);
  auto relative = resolve_program("no/such/dir/prog", dir.path().string());
  ASSERT_FALSE(relative);
  EXPECT_EQ(relative.error(), "找不到程序「no/such/dir/prog」，请确认已经安装，或者在 command 里写完整路径");
}

// Names match without regard to case, and python also with a version after it, but dockerd is not
// docker and gets the general message. The search path is one empty folder, so programs installed
// on the machine cannot be found.
TEST(ProgramLookup, NotFoundHints) {
  TempDir empty;
  const std::pair<const char*, const char*> cases[] = {
      {"uvx", "找不到 uv（uvx）。"},
      {"UV", "找不到 uv（uvx）。"},
      {"npx", "找不到 Node.js（npx）。"},
      {"node", "找不到 Node.js（npx）。"},
      {"python3", "找不到 Python。"},
      {"Python3.12", "找不到 Python。"},
      {"Docker", "找不到 Docker。请先安装并打开 Docker Desktop"},
      {"dockerd", "找不到程序「dockerd」，请确认已经安装，或者在 command 里写完整路径"},
  };
  for (const auto& [command, start] : cases) {
    auto found = resolve_program(command, empty.path().string());
    ASSERT_FALSE(found) << command;
    // The table holds only the start of each message; a longer install hint may follow.
    EXPECT_TRUE(found.error().starts_with(start)) << found.error();
  }
}

}  // namespace
}  // namespace quillark
