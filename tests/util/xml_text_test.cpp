/*
 * Checks three string helpers by exact output: two tests walk tables of input and expected text,
 * and the third calls replace_all directly.
 */
#include "util/xml_text.h"

#include <string>

#include <gtest/gtest.h>

namespace quillark {
namespace {

struct Case {
  const char* input;
  const char* output;
};

TEST(StripXmlTags, DropsTagsKeepsLoneClosingBracket) {
  // An opening bracket drops everything up to the next closing one, newlines included, or to the
  // end of the text if none follows.
  const Case cases[] = {
      {"", ""},
      {"<w:t>Hello</w:t> <b>world</b>", "Hello world"},
      {"a > b", "a > b"},
      {"keep<never closed and more", "keep"},
      {"<<nested>>x", ">x"},  // the second "<" is dropped inside the tag, the first ">" closes it
      {"x<a\nb>y", "xy"},
      {"\xE4\xB8\xAD<p>\xE6\x96\x87</p>", "\xE4\xB8\xAD\xE6\x96\x87"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(strip_xml_tags(c.input), c.output);
  }
}

TEST(UnescapeXmlEntities, SevenPassesOneLevel) {
  // Names match by exact case and need their semicolon; of the numeric forms here, only &#39; is
  // decoded.
  const Case cases[] = {
      {"&lt;a&gt; &quot;q&quot; &apos;s&#39; x&nbsp;y &amp;", "<a> \"q\" 's' x y &"},
      {"&amp;lt;", "&lt;"},  // one level only
      {"&#60; &#x3C; &LT; &nbsp", "&#60; &#x3C; &LT; &nbsp"},
      {"&&amp;amp;", "&&amp;"},
      {"no entities", "no entities"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(unescape_xml_entities(c.input), c.output);
  }
}

TEST(ReplaceAll, ScansTheOriginalLeftToRight) {
  EXPECT_EQ(replace_all("aaa", "aa", "b"), "ba");
  EXPECT_EQ(replace_all("abc", "x", "y"), "abc");
  // The replacement contains the search text, so rescanning output would never finish.
  EXPECT_EQ(replace_all("a-b-c", "-", "--"), "a--b--c");
  // An empty search string leaves the text unchanged.
  EXPECT_EQ(replace_all("abc", "", "y"), "abc");
}

}  // namespace
}  // namespace quillark
