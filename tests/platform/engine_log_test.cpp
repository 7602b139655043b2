// The shared engine log's generations: a restart empties it and follows the new spawn, lines of any
// other spawn are refused, and reads asking for a spawn's own lines answer none once it is not followed.
// (The bound and the redrawn-line rule are shown with the engines' own lines in tests/server and
// tests/imagegen.)
#include "platform/engine_log.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace quillark {
namespace {

using Lines = std::vector<std::string>;

TEST(EngineLog, RestartFollowsOneGenerationAndFilteredReadsAnswerOnlyIt) {
  EngineLog log;
  EXPECT_TRUE(log.append(0, "before any spawn"));
  log.restart(3);
  EXPECT_EQ(log.lines(), Lines{});
  EXPECT_FALSE(log.append(0, "an older engine's last words"));
  EXPECT_FALSE(log.append(4, "from no engine yet"));
  for (const char* line : {"a", "b", "c"}) EXPECT_TRUE(log.append(3, line));

  struct Case {
    std::size_t count;
    std::optional<std::uint64_t> generation;
    Lines lines;
  };
  const Case cases[] = {
      {2, std::nullopt, {"b", "c"}},
      {2, 3, {"b", "c"}},
      {9, 3, {"a", "b", "c"}},
      {0, 3, {}},
      {9, 2, {}},  // an older spawn's reader
      {9, 4, {}},  // a newer one's
  };
  for (const Case& c : cases) {
    EXPECT_EQ(log.last_lines(c.count, c.generation), c.lines) << c.count << " " << c.generation.value_or(99);
  }
  EXPECT_EQ(log.lines(3), (Lines{"a", "b", "c"}));
  EXPECT_EQ(log.lines(2), Lines{});

  log.restart(4);
  EXPECT_EQ(log.lines(3), Lines{});
  EXPECT_TRUE(log.append(4, "d"));
  EXPECT_EQ(log.lines(), Lines{"d"});
}

}  // namespace
}  // namespace quillark
