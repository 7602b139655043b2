// The workspace path rules and the agent's file tools on real temporary trees: replies, the escapes a
// link or a special file could open, and a link swapped while a write runs.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "support/scripted_dialogs.h"
#include "support/temp_dir.h"
#include "tools/agent_dispatch.h"
#include "tools/chat_files.h"
#include "tools/folder_commands.h"
#include "tools/workspace_files.h"
#include "tools/workspace_paths.h"

namespace quillark {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(WorkspacePaths, NormaliseAndContain) {
  const std::pair<const char*, const char*> norm[] = {
      {"/ws/sub/../../x", "/x"}, {"/ws/..", "/"},    {"/..", "/"},     {"a/../..", ""},
      {"//a//b/", "/a/b"},       {"./a/./b", "a/b"}, {"a\\b", "a\\b"},
  };
  for (const auto& [in, out] : norm) EXPECT_EQ(normalize_path(in), out) << in;
  EXPECT_TRUE(path_is_within("/ws", "/ws"));
  EXPECT_TRUE(path_is_within("/ws/a", "/ws/"));
  EXPECT_FALSE(path_is_within("/ws2", "/ws"));
  EXPECT_FALSE(path_is_within("/ws/Work", "/ws/work"));  // case-sensitive
  EXPECT_TRUE(path_is_within("/anything", "/"));
}

TEST(WorkspacePaths, ResolveAgainstTheWorkspace) {
  struct Case {
    const char* ws;
    const char* path;
    const char* resolved;
    bool inside;
  } cases[] = {
      {"/ws", "sub/../../x", "/x", false}, {"/ws", "..", "/", false},           {"/ws", "a\\b", "/ws/a\\b", true},
      {" /ws ", "\"\"", "/ws", true},      {"/ws", "  \"a\"  ", "/ws/a", true}, {"/ws", "/ws2/a", "/ws2/a", false},
      {"", "rel", "rel", false},           {"/ws", "/tmp/a", "/tmp/a", false},
  };
  for (const auto& c : cases) {
    const ResolvedPath r = resolve_workspace_path(c.ws, c.path);
    EXPECT_EQ(r.path, c.resolved) << c.path;
    EXPECT_EQ(r.inside, c.inside) << c.path;
  }
}

class Workspace : public ::testing::Test {
 protected:
  TempDir dir;
  fs::path ws = dir / "ws";
  fs::path out = dir / "outside";
  std::string w = ws.string();
  void SetUp() override {
    fs::create_directories(ws);
    fs::create_directories(out);
  }
};

TEST_F(Workspace, LinksOutMakePathsOutsideAndStepsFail) {
  dir.write("outside/secret.txt", "secret");
  fs::create_directory_symlink(out, ws / "link-out");
  fs::create_symlink("../outside/secret.txt", ws / "rel-out.txt");
  // An existing file and a new one behind the link: both outside, although named inside.
  EXPECT_FALSE(resolve_workspace_path(w, "link-out/secret.txt").inside);
  EXPECT_FALSE(resolve_workspace_path(w, "link-out/new.txt").inside);
  EXPECT_TRUE(resolve_workspace_path(w, "plain/new.txt").inside);
  const std::string leaving = "经过链接指向工作文件夹以外，请直接写它的真实路径";
  for (const char* path : {"link-out/new.txt", "link-out/secret.txt", "rel-out.txt"}) {
    auto written = agent_write_file(w, path, "x");
    ASSERT_FALSE(written) << path;
    EXPECT_NE(written.error().find(leaving), std::string::npos) << written.error();
  }
  EXPECT_FALSE(fs::exists(out / "new.txt"));
  EXPECT_EQ(slurp(out / "secret.txt"), "secret");
  auto read = agent_read_file(w, "link-out/secret.txt", 1, 0, nullptr);
  ASSERT_FALSE(read);
  EXPECT_NE(read.error().find(leaving), std::string::npos);
  EXPECT_FALSE(agent_make_dir(w, "link-out/made"));
  EXPECT_FALSE(fs::exists(out / "made"));
  // The same file named by its real path acts as written (the page asked the user).
  EXPECT_TRUE(agent_write_file(w, (out / "secret.txt").string(), "new"));
  EXPECT_EQ(slurp(out / "secret.txt"), "new");
  // Deleting the link removes the link, not what it points to.
  EXPECT_EQ(agent_delete_path(w, "link-out").value(), "已删除 " + w + "/link-out");
  EXPECT_TRUE(fs::exists(out / "secret.txt"));
}

TEST_F(Workspace, SpecialFilesAreRefusedAndSkipped) {
  ASSERT_EQ(::mkfifo((ws / "fifo").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", ws / "zero");  // absolute: leaves the workspace
  { std::ofstream sparse(ws / "big.txt"); }
  fs::resize_file(ws / "big.txt", 100ull << 20);
  dir.write("ws/ok.txt", "needle here\n");
  auto fifo = agent_read_file(w, "fifo", 1, 0, nullptr);
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error(), "读取失败：不是普通文件");
  EXPECT_EQ(agent_read_file(w, "/dev/zero", 1, 0, nullptr).error(), "读取失败：不是普通文件");
  EXPECT_EQ(agent_read_file(w, "big.txt", 1, 0, nullptr).error(), "文件太大（超过 60 MB）");
  EXPECT_EQ(agent_edit_file(w, "big.txt", "a", "b", false).error(), "文件太大（超过 60 MB）");
  EXPECT_EQ(agent_write_file(w, "fifo", "x").error(), "写入失败：不是普通文件");
  EXPECT_EQ(agent_search_files(w, "needle", "", "").value(),
            "在 " + w + " 里找到 1 处「needle」：\nok.txt:1: needle here");
  EXPECT_EQ(write_text_file((ws / "fifo").string(), "x").error(), "写入失败：不是普通文件");
}

TEST_F(Workspace, SearchVisitsEachFolderOnceThroughLinks) {
  dir.write("ws/a/f.txt", "Hit ABC\n");
  fs::create_directory_symlink(".", ws / "a" / "self1");
  fs::create_directory_symlink(".", ws / "a" / "self2");
  fs::create_directory_symlink("..", ws / "a" / "up");
  auto reply = agent_search_files(w, "abc", "", "*");
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(*reply, "在 " + w + " 里找到 1 处「abc」：\na/f.txt:1: Hit ABC");
}

TEST_F(Workspace, FlippingALinkNeverLetsAWriteOut) {
  fs::create_directories(ws / "d");
  std::atomic<bool> stop{false};
  std::thread flipper([&] {
    const fs::path d = ws / "d";
    const fs::path kept = ws / "d-folder";
    const fs::path temp_link = ws / "d-link";
    std::error_code ec;
    fs::create_directory_symlink(out, temp_link, ec);
    while (!stop) {
      fs::rename(d, kept, ec);       // the folder steps aside
      fs::rename(temp_link, d, ec);  // the link takes its place
      fs::rename(d, temp_link, ec);
      fs::rename(kept, d, ec);
    }
  });
  for (int i = 0; i < 1000; ++i) (void)agent_write_file(w, "d/f", "x");
  stop = true;
  flipper.join();
  EXPECT_TRUE(fs::is_empty(out));
}

TEST_F(Workspace, FailedWriteKeepsTheOldFile) {
  dir.write("ws/keep.txt", "old content");
  fs::permissions(ws / "keep.txt", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  EXPECT_EQ(agent_write_file(w, "keep.txt", "a\nb").value(), "已覆盖 " + w + "/keep.txt（2 行）");
  EXPECT_EQ(fs::status(ws / "keep.txt").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  // A folder the tool cannot write into: the write fails and the file stays whole.
  fs::permissions(ws, fs::perms::owner_read | fs::perms::owner_exec);
  const bool root = ::geteuid() == 0;
  auto failed = agent_write_file(w, "keep.txt", "lost");
  fs::permissions(ws, fs::perms::owner_all);
  if (!root) {
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().rfind("写入失败：", 0), 0u);
  }
  EXPECT_EQ(slurp(ws / "keep.txt"), root ? "lost" : "a\nb");
}

TEST_F(Workspace, DeleteRefusesTheWorkspaceInEveryForm) {
  fs::create_directory_symlink(ws, dir / "ws-link");
  const std::string link = (dir / "ws-link").string();
  const std::pair<std::string, std::string> refused[] = {
      {w, ""},   {w + " ", ""}, {dir.path().string() + "/./ws", ""}, {"/" + w, ""}, {w, ".."}, {link, w},
      {w, link}, {w, "/"},
  };
  for (const auto& [workspace, path] : refused) {
    EXPECT_EQ(agent_delete_path(workspace, path).error(), "不能删除工作文件夹本身或它的上级文件夹")
        << workspace << "|" << path;
  }
  EXPECT_TRUE(fs::exists(ws));
  dir.write("outside/x/y.txt", "y");
  EXPECT_EQ(agent_delete_path(w, (out / "x").string()).value(), "已删除 " + (out / "x").string());
  EXPECT_EQ(agent_delete_path(w, "nothing").error(), "不存在：" + w + "/nothing");
}

TEST_F(Workspace, ListReadWriteEditReplies) {
  dir.write("ws/b/inner.txt", "1");
  dir.write("ws/A/x.txt", "22");
  dir.write("ws/a.txt", "ab");
  fs::create_directories(ws / "node_modules" / "z");
  fs::create_directories(ws / "Node_Modules");
  EXPECT_EQ(agent_list_files(w, "", 0).value(),
            w + "：\nA/\nb/\nnode_modules/  （已跳过）\nNode_Modules/\na.txt  (2 B)");
  EXPECT_EQ(
      agent_list_files(w, "", 3).value(),
      w + "：\nA/\n  x.txt  (2 B)\nb/\n  inner.txt  (1 B)\nnode_modules/  （已跳过）\nNode_Modules/\na.txt  (2 B)");
  EXPECT_EQ(agent_list_files(w, "a.txt", 1).error(), w + "/a.txt 不是文件夹");
  EXPECT_EQ(agent_list_files(w, "Node_Modules", 1).value(), w + "/Node_Modules 是空文件夹");

  dir.write("ws/lines.txt", "one\r\ntwo\nthree\r");
  EXPECT_EQ(agent_read_file(w, "lines.txt", 0, 0, nullptr).value(),
            w + "/lines.txt（共 3 行）：\n    1│one\n    2│two\n    3│three\r\n");
  EXPECT_EQ(agent_read_file(w, "lines.txt", 10, 0, nullptr).value(), w + "/lines.txt（共 3 行，显示第 10-3 行）：\n");
  EXPECT_EQ(agent_read_file(w, "lines.txt", 2, 1, nullptr).value(),
            w + "/lines.txt（共 3 行，显示第 2-2 行）：\n    2│two\n");
  dir.write("ws/gbk.txt", "\xD6\xD0\xCE\xC4");
  EXPECT_EQ(agent_read_file(w, "gbk.txt", 1, 0, nullptr).value(), w + "/gbk.txt（共 1 行）：\n    1│中文\n");
  EXPECT_EQ(agent_edit_file(w, "gbk.txt", "中", "x", false).error(),
            "读取 " + w + "/gbk.txt 失败：stream did not contain valid UTF-8");
  std::string seen;
  dir.write("ws/u16.txt", std::string("\xFF\xFEh\0", 4));
  auto doc = agent_read_file(w, "u16.txt", 1, 0, [&](const std::string& p) -> Result<std::string> {
    seen = p;
    return std::string("document");
  });
  EXPECT_EQ(doc.value(), "document");
  EXPECT_EQ(seen, w + "/u16.txt");

  EXPECT_EQ(agent_write_file(w, "new/deep/f.txt", "").value(), "已创建 " + w + "/new/deep/f.txt（0 行）");
  EXPECT_EQ(agent_write_file(w, "", "x").error(), w + " 是文件夹");

  dir.write("ws/crlf.txt", "a\r\nb\r\na\r\nb\r\n");
  EXPECT_EQ(agent_edit_file(w, "crlf.txt", "a\nb", "c\nd", false).error(),
            "要替换的原文在 " + w + "/crlf.txt 里出现了 2 次。请多带几行上下文让它唯一，或者设置 replace_all=true");
  EXPECT_EQ(agent_edit_file(w, "crlf.txt", "a\nb", "c\nd", true).value(), "已修改 " + w + "/crlf.txt（替换了 2 处）");
  EXPECT_EQ(slurp(ws / "crlf.txt"), "c\r\nd\r\nc\r\nd\r\n");
  EXPECT_EQ(agent_edit_file(w, "missing.txt", "", "x", false).error().rfind("读取 " + w + "/missing.txt 失败：", 0),
            0u);
  EXPECT_EQ(agent_edit_file(w, "crlf.txt", "", "x", false).error(), "old_text 不能为空；要新建文件请用 write_file");
}

TEST_F(Workspace, SearchRepliesAndFilters) {
  dir.write("ws/abc.rs", "fn main() {}\n  let Abc = 1;  \n");
  dir.write("ws/b.ts", "abc\n");
  dir.write("ws/c.md", "ABC\n");
  dir.write("ws/bin.dat", std::string("abc\0", 4));
  EXPECT_EQ(parse_file_types("*.RS, .ts py"), (std::vector<std::string>{"rs", "ts", "py"}));
  EXPECT_EQ(parse_file_types(" * , "), std::vector<std::string>{});
  auto hits = agent_search_files(w, "ABC", "", "rs");
  EXPECT_EQ(hits.value(), "在 " + w + " 里找到 2 处「ABC」：\nabc.rs（文件名匹配）\nabc.rs:2: let Abc = 1;");
  EXPECT_EQ(agent_search_files(w, "zzz", "", "").value(), "在 " + w + " 的 3 个文件里没找到「zzz」");
  EXPECT_EQ(agent_search_files(w, "  ", "", "").error(), "搜索内容不能为空");
  EXPECT_EQ(agent_search_files(w, "x", "abc.rs", "").value(), "在 " + w + "/abc.rs 的 0 个文件里没找到「x」");
}

TEST(ReadIntArg, DefaultsAndConversions) {
  const std::pair<Json, std::uint64_t> cases[] = {
      {Json::parse(R"({"t":"30"})"), 30}, {Json::parse(R"({"t":"30 "})"), 99},
      {Json::parse(R"({"t":"+7"})"), 7},  {Json::parse(R"({"t":-5})"), 0},
      {Json::parse(R"({"t":7.9})"), 7},   {Json::parse(R"({"t":1e30})"), UINT64_MAX},
      {Json::parse(R"({"t":null})"), 99}, {Json::parse(R"({"t":"-1"})"), 99},
      {Json::parse(R"([1])"), 99},        {Json::parse(R"({"t":"99999999999999999999"})"), 99},
  };
  for (const auto& [args, value] : cases) EXPECT_EQ(read_int_arg(args, "t", 99), value) << args.dump();
  EXPECT_EQ(agent_command_limit(read_int_arg(Json::parse(R"({"t":-5})"), "t", 120)), 5u);
  EXPECT_EQ(agent_command_limit(6), 6u);
  EXPECT_EQ(agent_command_limit(100000), 600u);
}

TEST_F(Workspace, DispatchByExactNameWithDefaults) {
  dir.write("ws/f.txt", "x\n");
  AgentToolContext context;
  EXPECT_EQ(run_agent_tool(w, "Read_File", Json::object(), context).error(), "没有这个工具：Read_File");
  EXPECT_EQ(run_agent_tool(w, "list_files", Json::array(), context).value(), w + "：\nf.txt  (2 B)");
  EXPECT_EQ(run_agent_tool(w, "list_files", Json::parse(R"({"depth":"deep"})"), context).value(),
            w + "：\nf.txt  (2 B)");
  EXPECT_EQ(
      run_agent_tool(w, "edit_file",
                     Json::parse(R"({"path":"f.txt","old_text":"x","new_text":"y","replace_all":"true"})"), context)
          .value(),
      "已修改 " + w + "/f.txt（替换了 1 处）");
}

TEST(ChatFiles, FolderListingAndWriter) {
  TempDir dir;
  dir.write("a.txt", "ab");
  fs::create_directories(dir / "b");
  fs::create_directories(dir / "A");
  fs::create_directory_symlink(dir / "b", dir / "link");
  const std::string d = dir.path().string();
  EXPECT_EQ(describe_folder(" " + d + " ").value(), d + " 里有 4 项：\n[文件夹] A\n[文件夹] b\na.txt  (2 B)\nlink  (" +
                                                        std::to_string(fs::read_symlink(dir / "link").string().size()) +
                                                        " B)");
  EXPECT_EQ(describe_folder(d + "/a.txt").error(), "打不开文件夹：Not a directory (os error 20)");
  EXPECT_EQ(write_text_file(" " + d + "/n/x.txt ", "中文\r\n").value(), "已写入 " + d + "/n/x.txt（4 字）");
  EXPECT_EQ(slurp(dir / "n/x.txt").size(), 8u);
  EXPECT_EQ(write_text_file(d + "/a.txt/x", "").error(), "创建文件夹失败：Not a directory (os error 20)");
  EXPECT_EQ(copy_into_workspace(d + "/a.txt", d + "/c/d/e.txt").value(), d + "/c/d/e.txt");
  EXPECT_EQ(slurp(dir / "c/d/e.txt"), "ab");
  EXPECT_EQ(copy_into_workspace(d + "/none", d + "/f/g.txt").error(),
            "复制失败：No such file or directory (os error 2)");
  EXPECT_TRUE(fs::is_directory(dir / "f"));
}

TEST(ChatFiles, ReadFileAsText) {
  TempDir dir;
  const std::string d = dir.path().string();
  dir.write("short.txt", "hello");
  EXPECT_EQ(read_file_as_text(" " + d + "/short.txt ").value(), "文件  " + d + "/short.txt  的内容：\n\nhello");
  EXPECT_EQ(read_file_as_text(d).value(), describe_folder(d).value());
  dir.write("long.txt", std::string(30000, 'a'));
  const std::string capped = read_file_as_text(d + "/long.txt").value();
  EXPECT_EQ(capped.find("（太长，已截断）"), std::string::npos);
  EXPECT_TRUE(capped.ends_with("\n……（内容太长，已截断，只显示前 20000 字）"));
  dir.write("huge.txt", std::string(200000, 'b'));
  EXPECT_TRUE(
      read_file_as_text(d + "/huge.txt").value().starts_with("文件 " + d + "/huge.txt 的内容（太长，已截断）：\n\n"));
  dir.write("empty.txt", "");
  EXPECT_EQ(read_file_as_text(d + "/empty.txt").error(),
            "没有读到文字（可能是扫描件或图片型 PDF，可以截图后按图片上传）");
  dir.write("bin.dat", std::string("a\0b", 3));
  EXPECT_EQ(read_file_as_text(d + "/bin.dat").error(),
            "不支持这种文件，可以上传图片、PDF、Word、PPT、Excel 或文本 / 代码文件");
  // The agent's read_file hands a file with a NUL byte to the same reader.
  EXPECT_EQ(agent_read_file(d, "bin.dat", 1, 0, read_file_as_text).error(),
            "不支持这种文件，可以上传图片、PDF、Word、PPT、Excel 或文本 / 代码文件");
}

TEST(FolderCommands, PickTheWorkspaceFolder) {
  testing::ScriptedDialogs dialogs;
  dialogs.answers = {ChosenLocation{"file:///home/u/proj", "/home/u/proj"}, std::nullopt,
                     ChosenLocation{"sftp://host/x", std::nullopt}};
  EXPECT_EQ(choose_workspace_folder(dialogs).value(), std::optional<std::string>("/home/u/proj"));
  EXPECT_EQ(choose_workspace_folder(dialogs).value(), std::nullopt);  // cancelled
  EXPECT_EQ(choose_workspace_folder(dialogs).value(), std::nullopt);  // no local path
  ASSERT_EQ(dialogs.asked.size(), 3u);
  EXPECT_EQ(dialogs.asked[0].first, "选择 Agent 的工作文件夹");
  EXPECT_EQ(choose_workspace_folder(dialogs).error(), "no scripted answer");
}

}  // namespace
}  // namespace quillark
