// The engine's output: progress lines, the log's bar and size rules, and the reader over a real pipe.
#include "imagegen/engine/engine_output.h"

#include <chrono>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/process.h"

namespace quillark {
namespace {

using namespace std::chrono_literals;
using Steps = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

// The numbers are read behind the last "|", and the line must carry an "it/s" or "s/it" rate. A
// download bar in MB/s has the same shape but is no step. A leading "+" is accepted and a leading
// "-" is not, and each number must fit in 32 bits: 4294967295 passes, 4294967296 gives nothing.
TEST(ProgressLine, ReadsCurrentAndTotalOnlyFromRatedBars) {
  struct Case {
    std::string line;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> step;
  };
  const Case cases[] = {
      {"|==================================================| 20/20 - 3.21it/s", std::make_pair(20u, 20u)},
      {"|=====>    | 3/20 - 1.75s/it", std::make_pair(3u, 20u)},
      {"|====| +5/20 - 1.00it/s", std::make_pair(5u, 20u)},
      {"|==| 25/20 - 1.00it/s", std::make_pair(25u, 20u)},  // current may pass total
      {"|==| 0/0 - 1.00it/s", std::make_pair(0u, 0u)},
      {"|==| 4294967295/1 it/s", std::make_pair(4294967295u, 1u)},
      {"|==| 4294967296/1 it/s", std::nullopt},  // overflow
      {"|#####| 5/20", std::nullopt},            // no rate
      {"|====| /20 - 1.00it/s", std::nullopt},
      {"|====| 5/ - 1.00it/s", std::nullopt},
      {"|===| ?/20 - 1.0it/s", std::nullopt},
      {"|==| -5/20 - 1.00it/s", std::nullopt},
      {"|==| 5/20x - 1.00it/s", std::nullopt},
      {"|==| 520 - 1.00it/s", std::nullopt},
      {"|  it/s |", std::nullopt},        // nothing after the last "|"
      {"5/20 - 1.00it/s", std::nullopt},  // no "|"
      {"|==  | 10/100 - 5.00MB/s", std::nullopt},
  };
  // The line is printed on a mismatch, so a failure names its row.
  for (const Case& c : cases) EXPECT_EQ(parse_progress_line(c.line), c.step) << c.line;
}

TEST(EngineLog, RedrawnBarsKeepOneLineAndTheOldestLineGoesPastTheLimit) {
  // The log is handed its test for bars. Two bars in a row are what makes it overwrite its last
  // line instead of adding one.
  EngineLog log(is_bar_line);
  log.append(0, "[Quillark] header");
  log.append(0, "|==  | 10/100 - 5.00MB/s");
  log.append(0, "|====| 20/100 - 5.00MB/s");
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"[Quillark] header", "|====| 20/100 - 5.00MB/s"}));
  log.append(0, "loading");
  // The line before this one is "loading", not a bar, so the new bar is added and the 20/100 bar
  // above stays as it was.
  log.append(0, "|====| 30/100 - 5.00MB/s");
  log.append(0, "|");  // one "|" is no bar: it neither replaces nor is replaced
  log.append(0, "|");
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"[Quillark] header", "|====| 20/100 - 5.00MB/s", "loading",
                                                   "|====| 30/100 - 5.00MB/s", "|", "|"}));

  EngineLog full(is_bar_line);
  for (int i = 0; i < 400; ++i) full.append(0, "line " + std::to_string(i));
  full.append(0, "one more");
  const auto lines = full.lines();
  ASSERT_EQ(lines.size(), 400u);
  EXPECT_EQ(lines.front(), "line 1");
  EXPECT_EQ(lines.back(), "one more");
  EXPECT_EQ(full.last_lines(2), (std::vector<std::string>{"line 399", "one more"}));
  // Asking for more lines than the log holds returns those there are.
  EXPECT_EQ(full.last_lines(1000).size(), 400u);
}

// The engine's two streams read as the launcher reads them: CR-aware lines into the handler.
struct Reader {
  EngineLog log{is_bar_line};
  // Guards steps: the handler takes it to add a pair, and the test takes it to compare them.
  std::mutex mu;
  Steps steps;

  // Runs a shell script and feeds both of its streams to the engine's line handler. It returns
  // when the script has ended or the 20 seconds are up, so the Reader that the handler points to
  // stays alive throughout.
  Result<RunOutput> run_script(const std::string& script) {
    SpawnOptions o;
    // The C++ literals double their backslashes, so the shell's printf receives \n, \r and octal
    // escapes and turns them into bytes itself.
    o.argv = {"/bin/sh", "-c", script};
    o.stdout_mode = OutputMode::lines;
    o.stderr_mode = OutputMode::lines;
    // Redrawn bars end in a carriage return without a newline. Without this option three redraws
    // would reach the handler as one long line.
    o.cr_ends_line = true;
    auto handler = [this](std::string_view line) {
      handle_image_engine_line(line, log, 0, [this](std::uint32_t current, std::uint32_t total) {
        std::lock_guard lock(mu);
        steps.emplace_back(current, total);
      });
    };
    o.on_stdout_line = handler;
    o.on_stderr_line = handler;
    return run(o, 20s);
  }
};

TEST(EngineOutput, LinesOverARealPipe) {
  struct Case {
    std::string script;
    std::vector<std::string> log;
    Steps steps;
  };
  // A rated step line goes to the steps and stays out of the log, while other bars are logged.
  // Blank lines are dropped. In the escape row the first bar is a step; the second, "|==| x", has
  // no numbers and is therefore logged with its escape sequence. Byte \377 can never occur in
  // UTF-8, and \342\200\203 encodes U+2003, a space that ASCII trimming would miss.
  const Case cases[] = {
      {"printf 'a\\r\\nb\\n'", {"a", "b"}, {}},
      {"printf '   \\n\\t\\n'", {}, {}},
      {"printf '|=====| 5/20 - 2.00it/s\\n'", {}, {{5, 20}}},
      {"printf '|#####| 5/20\\n'", {"|#####| 5/20"}, {}},
      {"printf '|=  | 1/3 - 1.0s/it\\r|== | 2/3 - 1.0s/it\\r|===| 3/3 - 1.0s/it\\r\\ndone'",
       {"done"},
       {{1, 3}, {2, 3}, {3, 3}}},
      {"printf '|==  | 10/100 - 5.00MB/s\\r|====| 20/100 - 5.00MB/s\\rsaved\\n'",
       {"|====| 20/100 - 5.00MB/s", "saved"},
       {}},
      // ESC [K stays in a bar line; invalid UTF-8 becomes U+FFFD; a last line without an end counts.
      {"printf '\\033[K|==| 1/2 - 1.0it/s\\r\\033[K|==| x\\n\\377ok\\n  last  '",
       {"\033[K|==| x", "\xEF\xBF\xBDok", "last"},
       {{1, 2}}},
      {"printf '\\342\\200\\203 spaced \\342\\200\\203\\n'", {"spaced"}, {}},  // Unicode white space trimmed
  };
  for (const Case& c : cases) {
    // A new Reader for each row keeps log lines and steps from carrying over to the next.
    Reader reader;
    auto r = reader.run_script(c.script);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(reader.log.lines(), c.log) << c.script;
    std::lock_guard lock(reader.mu);
    EXPECT_EQ(reader.steps, c.steps) << c.script;
  }
}

}  // namespace
}  // namespace quillark
