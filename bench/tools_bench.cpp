// Timing driver for the agent tools: `search DIR NEEDLE` runs search_files over a folder once;
// `html MIB` times html_to_text on a generated page of about MIB mebibytes (median of 5). Used by
// `run COMMAND SECONDS` runs one command through the runner (for its peak memory). Used by
// scripts/bench-tools, which runs `grep -rilF` beside the search.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tools/command_runner.h"
#include "tools/web_fetch.h"
#include "tools/workspace_files.h"

int main(int argc, char** argv) {
  using namespace quillark;
  if (argc == 4 && std::string(argv[1]) == "search") {
    auto reply = agent_search_files(argv[2], argv[3], "", "");
    const std::string text = reply ? *reply : reply.error();
    std::printf("%s\n", text.substr(0, text.find('\n')).c_str());
    return reply ? 0 : 1;
  }
  if (argc == 3 && std::string(argv[1]) == "html") {
    const std::size_t bytes = std::strtoull(argv[2], nullptr, 10) << 20;
    std::string page = "<html><head><title>t</title><style>p{}</style></head><body>";
    const std::string block =
        "<div class=\"c\"><h2>Heading</h2><p>Some text &amp; more   text</p><br><script>var x = 1;</script>"
        "<ul><li>one</li><li>two</li></ul></div>\n\n";
    while (page.size() < bytes) page += block;
    page += "</body></html>";
    std::vector<double> ms;
    std::size_t out = 0;
    for (int i = 0; i < 5; ++i) {
      const auto start = std::chrono::steady_clock::now();
      out += html_to_text(page).size();
      ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(ms.begin(), ms.end());
    std::printf("html_to_text %zu MiB: %.1f ms (median of 5; %zu bytes out)\n", bytes >> 20, ms[2], out / 5);
    return 0;
  }
  if (argc == 4 && std::string(argv[1]) == "run") {
    auto reply = run_powershell(argv[2], std::strtoull(argv[3], nullptr, 10), std::nullopt);
    const std::string text = reply ? *reply : reply.error();
    std::printf("%zu bytes of reply, %s\n", text.size(), text.substr(0, text.find('\n')).c_str());
    return 0;
  }
  std::fprintf(stderr, "usage: tools_bench search DIR NEEDLE | html MIB | run COMMAND SECONDS\n");
  return 2;
}
