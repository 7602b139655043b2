// Full Unicode case mapping: one character may become several, and bytes that are not UTF-8 read as
// U+FFFD.
#include "util/unicode_case.h"

#include <gtest/gtest.h>

#include <string>

namespace quillark {
namespace {

TEST(UnicodeCase, UpperAndLowerByTheFullMapping) {
  struct Case {
    std::string text, upper, lower;
  };
  const Case cases[] = {
      {"iq4_xs", "IQ4_XS", "iq4_xs"}, {"straße", "STRASSE", "straße"},  // one letter becomes two
      {"ﬁle", "FILE", "ﬁle"},                                           // a ligature spelled out
      {"ΣΑ ǆ", "ΣΑ Ǆ", "σα ǆ"},       {std::string("a\xff", 2), "A\xEF\xBF\xBD", "a\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(unicode_upper(c.text), c.upper) << c.text;
    EXPECT_EQ(unicode_lower(c.text), c.lower) << c.text;
  }
}

}  // namespace
}  // namespace quillark
