// A body kept within its limit: the piece that reaches the limit exactly is kept, the one that would
// pass it is not and stops the reading; no limit keeps everything.
#include "util/bounded_body.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillark {
namespace {

TEST(BoundedBody, KeepsPiecesUpToTheLimitAndStopsAtTheOneThatWouldPassIt) {
  struct Case {
    std::uint64_t limit;
    std::vector<std::string> pieces;
    std::string kept;
    bool too_large;
  };
  const Case cases[] = {
      {5, {"ab", "cde"}, "abcde", false},          // exactly the limit
      {5, {"ab", "cdef", "g"}, "ab", true},        // the passing piece is not kept, nor any after it
      {0, {"ab", "cdef", "g"}, "abcdefg", false},  // no limit
      {3, {"abcd"}, "", true},                     // the first piece alone passes it
  };
  for (const Case& c : cases) {
    BoundedBody body{c.limit};
    for (const std::string& piece : c.pieces) {
      if (!body.take(piece)) break;
    }
    EXPECT_EQ(body.text, c.kept) << c.limit;
    EXPECT_EQ(body.too_large, c.too_large) << c.limit;
  }
}

}  // namespace
}  // namespace quillark
