// Web page fetch and web search against local servers on 127.0.0.1 serving the engines' page shapes,
// the address policy's refusals, and the tool commands through the test host.
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "support/local_server.h"
#include "support/temp_dir.h"
#include "support/testhost_client.h"
#include "tools/web_fetch.h"
#include "tools/web_search.h"
#include "util/text_limits.h"

namespace quillark {
namespace {

using testing::LocalServer;

// Opens loopback for this server's port alone; other local ports stay refused, which the refusal
// tests rely on. The 1.5 second search limit is shorter than the 5 second stall of the search
// fixture, so a stalled engine times out first.
WebOptions admitting(const LocalServer& server) {
  WebOptions o;
  o.admitted_loopback_ports = {server.port()};
  o.search_timeout = std::chrono::milliseconds(1500);
  return o;
}

// Zeros compress to a small fraction of their size, so the body sent is tiny and exceeds the page
// limit only once it is inflated. The output is binary, hence the append by byte count.
std::string gzip_of_zeros(std::size_t mib) {
  std::string out;
  FILE* p = ::popen(("head -c " + std::to_string(mib) + "M /dev/zero | gzip -c").c_str(), "r");
  char buffer[65536];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, p)) > 0;) out.append(buffer, n);
  ::pclose(p);
  return out;
}

// Each test gets its own fixture object and so its own server and request log, which is why a test
// can treat the first logged request as its own.
class WebFetch : public ::testing::Test {
 protected:
  LocalServer server;
  void SetUp() override {
    auto& h = server.http();
    h.Get("/gbk", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("<html><head><title>T</title></head><body><p>\xD6\xD0\xCE\xC4</p></body></html>",
                      "text/html; charset=GBK");
    });
    h.Get("/json",
          [](const httplib::Request&, httplib::Response& res) { res.set_content("{\"a\": 1}", "application/json"); });
    h.Get("/plain-html",
          [](const httplib::Request&, httplib::Response& res) { res.set_content("  <b>bold</b>", "text/plain"); });
    h.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content("not here", "text/plain");
    });
    // 17 << 20 is 17,825,792 bytes, one MiB over the 16 MB limit.
    h.Get("/huge", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(17u << 20, 'x'), "text/plain");
    });
    // Captured by value below, since the handler runs after SetUp has returned and this local is
    // gone.
    const std::string bomb = gzip_of_zeros(20);
    h.Get("/bomb", [bomb](const httplib::Request&, httplib::Response& res) {
      // The body is already compressed, and this header is what makes the client inflate it.
      res.set_header("Content-Encoding", "gzip");
      res.set_content(bomb, "text/plain");
    });
    // Redirects to whatever "u" holds. The parameter is decoded by the server, so callers must
    // encode a target that contains reserved characters.
    h.Get("/to", [](const httplib::Request& req, httplib::Response& res) {
      res.status = 302;
      res.set_header("Location", req.get_param_value("u"));
    });
    server.start();
  }
};

// The address is trimmed before use and appears trimmed in the reply. JSON passes through as it
// is, but a text/plain body holding markup is still reduced to its text.
TEST_F(WebFetch, PagesAsText) {
  const WebOptions o = admitting(server);
  EXPECT_EQ(tool_web_fetch("  " + server.url("/gbk") + " ", o).value(),
            "网页 " + server.url("/gbk") + " 的内容：\n\n中文");
  EXPECT_EQ(tool_web_fetch(server.url("/json"), o).value(), "网页 " + server.url("/json") + " 的内容：\n\n{\"a\": 1}");
  EXPECT_EQ(tool_web_fetch(server.url("/plain-html"), o).value(),
            "网页 " + server.url("/plain-html") + " 的内容：\n\nbold");
  EXPECT_EQ(tool_web_fetch(server.url("/missing"), o).error(), "网页返回 HTTP 404");
  EXPECT_EQ(tool_web_fetch("HTTP://x.test/", o).error(), "只能打开 http:// 或 https:// 开头的网址");
  EXPECT_EQ(tool_web_fetch("ftp://x.test/", o).error(), "只能打开 http:// 或 https:// 开头的网址");
  EXPECT_EQ(tool_web_fetch(server.url("/huge"), o).error(), "读取网页失败：网页太大（超过 16 MB）");
  // The limit applies to the inflated size: 20 MiB of zeros fail just like the 17 MiB plain page.
  EXPECT_EQ(tool_web_fetch(server.url("/bomb"), o).error(), "读取网页失败：网页太大（超过 16 MB）");
  const auto seen = server.requests();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.front().header("User-Agent").value_or(""), kBrowserUserAgent);
}

TEST_F(WebFetch, BrokenBodiesAndLongPages) {
  // A 404 whose body breaks off: the read failure comes first, since the body is read before the status.
  testing::RawServer broken([](int fd) {
    testing::read_until(fd, "\r\n\r\n");
    // The header promises 100 bytes and only 10 follow before the connection ends, so reading the
    // body fails.
    testing::write_all(fd, "HTTP/1.1 404 Not Found\r\nContent-Length: 100\r\n\r\nonly ten b");
  });
  WebOptions o = admitting(server);
  o.admitted_loopback_ports.push_back(broken.port());
  auto reply = tool_web_fetch(broken.url("/"), o);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().rfind("读取网页失败：", 0), 0u) << reply.error();
  // The search fetcher meets the same broken reply but reports the status, the opposite order from
  // the page tool.
  EXPECT_EQ(fetch_search_page(broken.url("/"), "", o).error(), "HTTP 404");

  LocalServer long_page;
  long_page.http().Get("/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(30000, 'a'), "text/plain");
  });
  long_page.start();
  o.admitted_loopback_ports.push_back(long_page.port());
  const std::string text = tool_web_fetch(long_page.url("/"), o).value();
  EXPECT_TRUE(text.ends_with("\n……（内容太长，已截断，只显示前 20000 字）"));
  // The limit covers the whole reply, heading line included, so fewer than 20000 of the page's
  // letters are kept. Only the note comes on top.
  EXPECT_EQ(count_chars(text), 20000 + count_chars(truncation_note(20000)));
}

// Each target is tried directly and as a redirect from the admitted server. The second form passes
// the check on the first address, so it is refused only if the policy is applied again to the
// redirect's target.
TEST_F(WebFetch, RefusesThisMachineAndItsNetwork) {
  const WebOptions o = admitting(server);
  // A loopback port other than the admitted one, so admission has to be decided per port and not
  // for the whole address.
  const int other = testing::closed_port();
  const std::string targets[] = {
      // clang-format off
      "http://127.0.0.1:" + std::to_string(other) + "/", "http://[::1]:" + std::to_string(other) + "/",
      "http://localhost:" + std::to_string(other) + "/", "http://0.0.0.0/",
      "http://10.1.2.3/",                                "http://169.254.169.254/latest/meta-data/",
      "http://[::ffff:127.0.0.1]:" + std::to_string(other) + "/", "http://100.64.0.1/",
      // clang-format on
  };
  for (const std::string& target : targets) {
    auto direct = tool_web_fetch(target, o);
    ASSERT_FALSE(direct) << target;
    EXPECT_EQ(direct.error().rfind("不能打开本机或局域网地址：", 0), 0u) << target << " " << direct.error();
    // The target is encoded because its colons, slashes and brackets have to survive as one query
    // parameter.
    auto redirected = tool_web_fetch(server.url("/to?u=" + encode_query(target)), o);
    ASSERT_FALSE(redirected) << target;
    EXPECT_EQ(redirected.error().rfind("不能打开本机或局域网地址：", 0), 0u) << target << " " << redirected.error();
  }
  EXPECT_FALSE(tool_web_fetch(server.url("/to?u=file:///etc/passwd"), o));
  // Without the test's admission the local server itself is refused.
  EXPECT_EQ(tool_web_fetch(server.url("/json")).error(), "不能打开本机或局域网地址：127.0.0.1");
}

// Six engines on one local server, each under its own prefix, serving each one's page shape.
class WebSearch : public ::testing::Test {
 protected:
  LocalServer server;
  // Tests fill this before searching. An engine that a test does not mention counts as failing
  // with HTTP 500, so each test sets only the engines it cares about.
  std::map<std::string, std::string> pages;  // prefix -> page ("" = 500, "stall" = never answers)
  // Points each engine at its own prefix by position, so this list must follow the order of the
  // default engines and be at least as long. Engines that read HTML also get a distinct base for
  // resolving relative links.
  SearchOptions options() {
    SearchOptions o;
    o.web = admitting(server);
    const char* prefixes[] = {"/bing", "/cnbing", "/baidu", "/so", "/sogou", "/ddg"};
    for (std::size_t i = 0; i < o.engines.size(); ++i) {
      o.engines[i].origin = server.url("") + prefixes[i];
      if (!o.engines[i].rss) o.engines[i].base = "https://base" + std::to_string(i) + ".test";
    }
    return o;
  }
  void SetUp() override {
    // The first path segment selects the page; whatever follows it, query included, does not
    // affect the answer.
    server.http().Get(R"(/(\w+)/.*)", [this](const httplib::Request& req, httplib::Response& res) {
      // Indexing the map with an unknown prefix yields an empty string, which is what leads to the
      // 500 below.
      const std::string page = pages[req.matches[1]];
      if (page == "stall") {
        server.pause(std::chrono::seconds(5));
        return;
      }
      if (page.empty()) {
        res.status = 500;
        return;
      }
      res.set_content(page, "text/html; charset=utf-8");
    });
    server.start();
  }
};

// With 0 items this is still a well-formed feed, which tells "no results" apart from a failed
// request.
std::string rss(int items) {
  std::string page = "<?xml version=\"1.0\"?><rss><channel><title>Bing</title>";
  for (int i = 1; i <= items; ++i) {
    page += "<item><title>R" + std::to_string(i) + "</title><link>https://r.test/" + std::to_string(i) +
            "</link><description>D" + std::to_string(i) + "</description></item>";
  }
  return page + "</channel></rss>";
}

// The first engine has no page and fails, the second has twelve items and the third has a result
// too. The reply must come from the second, and it lists eight of the twelve.
TEST_F(WebSearch, FirstEngineWithResultsWins) {
  pages["cnbing"] = rss(12);
  pages["baidu"] = "<h3 class=\"t\"><a href=\"/link?url=1\">百度结果</a></h3>";
  const std::string reply = tool_web_search(" a+b 中 ", options()).value();
  EXPECT_TRUE(reply.starts_with("搜索「a+b 中」的结果（来自必应中国）：\n\n1. R1\n   https://r.test/1\n   D1\n\n"))
      << reply;
  EXPECT_NE(reply.find("8. R8\n"), std::string::npos);
  EXPECT_EQ(reply.find("9. R9"), std::string::npos);
  EXPECT_TRUE(reply.ends_with("需要详细内容时，可以用 web_fetch 打开上面的网址。"));
  // Without this flag the checks in the loop would pass unnoticed if no request had reached the
  // first engine.
  bool saw_bing = false;
  for (const auto& r : server.requests()) {
    if (r.target.starts_with("/bing/")) {
      saw_bing = true;
      // The trimmed query "a+b 中" is encoded with the plus as %2B, the space as "+" and the
      // character as three escaped bytes.
      EXPECT_EQ(r.target, "/bing/search?format=rss&count=10&q=a%2Bb+%E4%B8%AD");
      EXPECT_EQ(r.header("Referer").value_or(""), options().engines[0].origin + "/");
      EXPECT_EQ(r.header("Accept-Language").value_or(""), "zh-CN,zh;q=0.9,en;q=0.8");
      EXPECT_EQ(r.header("User-Agent").value_or(""), kBrowserUserAgent);
    }
  }
  EXPECT_TRUE(saw_bing);
}

// Three kinds of useless but successful answers come first: a feed without items, a page asking
// for a code, and a page without result headings. Each must count as no result, so the fourth
// engine supplies the reply.
TEST_F(WebSearch, EmptyFeedsVerificationPagesAndHtmlShapes) {
  pages["bing"] = rss(0);
  pages["cnbing"] = "<html><body>请输入验证码</body></html>";
  pages["baidu"] = "<div>verify</div>";
  pages["so"] =
      "<h3 class=\"res-title\"><a href=\"https://so.test/1\" data-x>360 一</a></h3><p class=\"res-desc\">摘要</p>";
  const std::string reply = tool_web_search("q", options()).value();
  EXPECT_EQ(reply,
            "搜索「q」的结果（来自360 搜索）：\n\n1. 360 一\n   https://so.test/1\n   摘要\n\n"
            "需要详细内容时，可以用 web_fetch 打开上面的网址。");
}

// The stalled engine must run into its time limit without sinking the search: the four engines
// left unset answer 500 and the last one still delivers.
TEST_F(WebSearch, AllFailingListsEveryNoteAndAStallEndsAtItsLimit) {
  pages["bing"] = "stall";
  pages["ddg"] =
      "<h2 class=\"result__title\"><a rel=\"nofollow\" class=\"result__a\" "
      "href=\"//duckduckgo.com/l/?uddg=https%3A%2F%2Fd.test%2Fx&amp;rut=1\">Duck result</a></h2>";
  const std::string reply = tool_web_search("q", options()).value();
  EXPECT_TRUE(reply.starts_with("搜索「q」的结果（来自DuckDuckGo）：\n\n1. Duck result\n   https://d.test/x\n"))
      << reply;
  // Emptying both pages makes all six engines answer 500, and the error then lists one note per
  // engine in engine order.
  pages["ddg"] = "";
  pages["bing"] = "";
  EXPECT_EQ(
      tool_web_search("q", options()).error(),
      "联网搜索暂时用不了（必应：HTTP 500；必应中国：HTTP 500；百度：HTTP 500；360 搜索：HTTP 500；搜狗：HTTP 500；"
      "DuckDuckGo：HTTP 500）。请检查网络后再试");
  EXPECT_EQ(tool_web_search("   ", options()).error(), "搜索词是空的");
}

// Runs the commands through the host process, so their argument parsing and reply format are
// covered as well. Replies are read by position and must match the order of the requests.
TEST(ToolCommands, ThroughTheTestHost) {
  LocalServer proxy;
  // A proxied request carries the full address as its target, so the pattern accepts anything.
  proxy.http().Get(R"(.*)", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("<p>via proxy</p>", "text/html");
  });
  proxy.start();
  testing::TempDir dir;
  testing::TestHostOptions options;
  // An empty no_proxy keeps an exception inherited from the environment from bypassing the proxy.
  options.env = {{"http_proxy", proxy.url("")}, {"no_proxy", ""}};
  const auto replies = testing::call_testhost(
      {
          testing::request("tool_web_fetch", {{"url", "http://example.test/page"}}),
          testing::request("tool_web_fetch", {{"url", "http://127.0.0.1:9/"}}),
          testing::request("agent_resolve", {{"ws", dir.path().string()}, {"path", "\"a/../b\""}}),
          testing::request(
              "agent_tool",
              {{"ws", dir.path().string()}, {"name", "write_file"}, {"args", {{"path", "x.txt"}, {"content", "hi"}}}}),
          testing::request("agent_pick_folder"),
          testing::request("computer_action", {{"action", {{"action", "scroll"}, {"amount", 3.0}}}}),
          testing::request("tool_run_command", {{"command", "echo $((6*7))"}}),
          testing::request("agent_tool", {{"ws", dir.path().string()}, {"name", "list_files"}}),
      },
      options);
  EXPECT_EQ(replies.replies[0]["ok"], "网页 http://example.test/page 的内容：\n\nvia proxy");
  // A configured proxy does not lift the refusal of loopback addresses.
  EXPECT_EQ(replies.replies[1]["err"], "不能打开本机或局域网地址：127.0.0.1");
  // The surrounding quotes are stripped and "a/.." cancels out, leaving "b" directly in the
  // workspace. The file need not exist for the path to resolve.
  EXPECT_EQ(replies.replies[2]["ok"].dump(),
            Json({{"path", dir.path().string() + "/b"}, {"inside", true}, {"exists", false}}).dump());
  EXPECT_EQ(replies.replies[3]["ok"], "已创建 " + dir.path().string() + "/x.txt（1 行）");
  EXPECT_EQ(replies.replies[4]["err"], "这个窗口没有文件对话框");
  // 3.0 is a whole number, yet it is refused because the argument must arrive as an integer.
  EXPECT_EQ(replies.replies[5]["err"],
            "invalid args `action` for command `computer_action`: invalid type: floating point `3.0`, expected i32");
  EXPECT_EQ(replies.replies[6]["ok"], "退出码：0\n输出：\n42\n");
  // The request leaves out "args"; only the start of the message is compared, not the parser's
  // wording after it.
  EXPECT_EQ(replies.replies[7]["err"].get<std::string>().rfind("invalid args `args` for command `agent_tool`", 0), 0u);
  ASSERT_FALSE(proxy.requests().empty());
  // The full address in the target proves that the page was requested through the proxy.
  EXPECT_EQ(proxy.requests().front().target, "http://example.test/page");
}

// A NUL inside a path would cut it where the system reads it ("keep.txt\0.jpg" names keep.txt): every
// path tool refuses such a path and leaves the file it would have named alone.
TEST(ToolCommands, PathsHoldingANulAreRefused) {
  testing::TempDir dir;
  dir.write("ws/keep.txt", "kept");
  const std::string w = (dir / "ws").string();
  // Joined from pieces because a single literal converted to a string would end at the NUL and
  // name keep.txt itself.
  const std::string nul_name = std::string("keep.txt") + '\0' + ".jpg";
  const std::string nul_path = w + "/" + nul_name;
  auto tool = [&](const char* name, Json args, const std::string& ws) {
    return testing::request("agent_tool", {{"ws", ws}, {"name", name}, {"args", std::move(args)}});
  };
  // The NUL sits in a relative path, in the workspace folder itself, in absolute paths and in a
  // copy's source, so each way in has to make the check.
  const auto replies = testing::call_testhost({
      tool("delete_path", {{"path", nul_name}}, w),
      tool("write_file", {{"path", nul_name}, {"content", "over"}}, w),
      tool("edit_file", {{"path", nul_name}, {"old_text", "kept"}, {"new_text", "x"}}, w),
      tool("list_files", Json::object(), w + std::string(1, '\0') + "x"),
      testing::request("tool_write_file", {{"path", nul_path}, {"content", "over"}}),
      testing::request("tool_read_file", {{"path", nul_path}}),
      testing::request("tool_list_dir", {{"path", w + std::string(1, '\0')}}),
      testing::request("agent_copy_file", {{"src", nul_path}, {"dst", w + "/copy.txt"}}),
  });
  for (const Json& reply : replies.replies) {
    ASSERT_TRUE(reply.contains("err")) << reply.dump();
    EXPECT_TRUE(reply["err"].get<std::string>().starts_with("路径里不能有空字符（NUL）：")) << reply.dump();
  }
  // The message shows the NUL as a visible backslash and zero, so the refused name can be read in
  // full.
  EXPECT_EQ(replies.replies[0]["err"], "路径里不能有空字符（NUL）：keep.txt\\0.jpg");
  std::ifstream kept(dir / "ws/keep.txt");
  // Unchanged content shows that the delete, both writes and the edit were refused before touching
  // the file.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "kept");
  EXPECT_FALSE(std::filesystem::exists(dir / "ws/copy.txt"));
}

// A path that leaves the workspace through a link is refused, for new and existing files alike,
// whereas a path that openly names a place outside is written there. The difference is whether the
// caller can see where the file will end up.
TEST(ToolCommands, WorkspaceEscapesThroughTheHost) {
  testing::TempDir dir;
  const std::filesystem::path ws = dir / "ws";
  std::filesystem::create_directories(ws);
  std::filesystem::create_directories(dir / "out");
  dir.write("out/kept.txt", "kept");
  std::filesystem::create_directory_symlink(dir / "out", ws / "link-out");
  // Opening a pipe for reading normally blocks until a writer appears, so the read tool has to
  // reject it by file type instead of waiting.
  ASSERT_EQ(::mkfifo((ws / "fifo").c_str(), 0600), 0);
  const std::string w = ws.string();
  auto tool = [&](const char* name, Json args) {
    return testing::request("agent_tool", {{"ws", w}, {"name", name}, {"args", std::move(args)}});
  };
  const auto replies = testing::call_testhost({
      tool("write_file", {{"path", "link-out/new.txt"}, {"content", "x"}}),
      tool("write_file", {{"path", "link-out/kept.txt"}, {"content", "x"}}),
      tool("read_file", {{"path", "fifo"}}),
      tool("delete_path", {{"path", ".."}}),
      tool("write_file", {{"path", "../escaped.txt"}, {"content", "named outside, written as named"}}),
      testing::request("agent_resolve", {{"ws", w}, {"path", "link-out/new.txt"}}),
  });
  const std::string leaving = " 经过链接指向工作文件夹以外，请直接写它的真实路径";
  EXPECT_EQ(replies.replies[0]["err"], w + "/link-out/new.txt" + leaving);
  EXPECT_EQ(replies.replies[1]["err"], w + "/link-out/kept.txt" + leaving);
  EXPECT_EQ(replies.replies[2]["err"], "读取失败：不是普通文件");
  EXPECT_EQ(replies.replies[3]["err"], "不能删除工作文件夹本身或它的上级文件夹");
  EXPECT_EQ(replies.replies[4]["ok"], "已创建 " + dir.path().string() + "/escaped.txt（1 行）");
  // The path looks as if it lay under the workspace, but the link is followed before deciding,
  // although new.txt does not exist.
  EXPECT_EQ(replies.replies[5]["ok"]["inside"], false);
  EXPECT_FALSE(std::filesystem::exists(dir / "out" / "new.txt"));
}

}  // namespace
}  // namespace quillark
