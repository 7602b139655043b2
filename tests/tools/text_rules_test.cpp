// The shared text rules: output cap, size text, encoding labels, page decoding, HTML to text, and the
// search readers and query encoder on the page shapes they meet.
#include <gtest/gtest.h>

#include <string>

#include "tools/web_fetch.h"
#include "tools/web_search.h"
#include "util/encoding.h"
#include "util/text_limits.h"

namespace quillark {
namespace {

// The limit counts characters, and text exactly at it comes back unchanged. Past it the note is
// added after the kept characters, so the result is longer than the limit; with a limit of 0 only
// the note is left.
TEST(TruncateChars, CutsAtCharactersAndSaysSo) {
  EXPECT_EQ(truncate_chars("abc", 3), "abc");
  EXPECT_EQ(truncate_chars("abcd", 3), "abc\n……（内容太长，已截断，只显示前 3 字）");
  EXPECT_EQ(truncate_chars("x", 0), "\n……（内容太长，已截断，只显示前 0 字）");
  std::string chinese;
  for (int i = 0; i < 10000; ++i) chinese += "中";
  EXPECT_EQ(truncate_chars(chinese, 20000), chinese);  // 30,000 bytes but 10,000 characters
  EXPECT_EQ(truncate_chars("中文字", 2), "中文\n……（内容太长，已截断，只显示前 2 字）");
}

// The unit is picked before rounding: 1048575 is still below 1 MB, so 1023.999 KB rounds up to
// "1024 KB" instead of becoming "1.0 MB". KB has no decimals and ties go to the even number (2560
// / 1024 = 2.5 gives "2 KB"), while MB and GB keep one decimal.
TEST(FormatSize, StepsOf1024WithTiesToEven) {
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0, "0 B"},           {1023, "1023 B"},    {1024, "1 KB"},         {2560, "2 KB"},
      {1048575, "1024 KB"}, {1048576, "1.0 MB"}, {1073741824, "1.0 GB"}, {1610612736, "1.5 GB"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(format_size(bytes), text) << bytes;
}

// Labels match after trimming spaces and ignoring case, and several labels share one encoding
// name. GB2312 widens to GBK, but gb18030 keeps its own name. An unknown or empty label gives no
// value, which leaves the caller to choose a fallback.
TEST(EncodingLabels, WhatwgTableWithItsAdditions) {
  const std::pair<const char*, const char*> cases[] = {
      // clang-format off
      {"utf-8", "UTF-8"},          {" UTF8 ", "UTF-8"},         {"latin1", "windows-1252"},
      {"GB2312", "GBK"},           {"gb18030", "gb18030"},      {"shift_jis", "Shift_JIS"},
      {"iso-8859-8-i", "ISO-8859-8-I"}, {"csiso2022jp", "ISO-2022-JP"}, {"x-mac-ukrainian", "x-mac-cyrillic"},
      {"hz-gb-2312", "replacement"}, {"unicode", "UTF-16LE"},   {"x-user-defined", "x-user-defined"},
      // clang-format on
  };
  for (const auto& [label, name] : cases) EXPECT_EQ(encoding_for_label(label), std::string_view(name)) << label;
  EXPECT_FALSE(encoding_for_label("klingon"));
  EXPECT_FALSE(encoding_for_label(""));
}

// The cases fix the precedence: a byte order mark beats the header, the header beats a meta tag,
// and bytes are guessed when no usable label is found. The UTF-16 body is built with an explicit
// length of 6 because its text contains zero bytes that would end a plain literal early.
TEST(DecodeWebPage, HeaderThenHeadThenGuess) {
  const std::string gbk = "\xD6\xD0\xCE\xC4";  // 中文
  struct Case {
    const char* name;
    std::string body;
    std::string content_type;
    std::string text;
  } cases[] = {
      {"header declares gbk", gbk, "text/html; charset=gbk", "中文"},
      {"header wins over meta", "<meta charset=\"gbk\">\xE4\xB8\xAD", "text/html; charset=utf-8",
       "<meta charset=\"gbk\">中"},
      {"meta when the header has none", "<meta charset=\"gb2312\">" + gbk, "text/html",
       "<meta charset=\"gb2312\">中文"},
      {"bom beats a declared western set", "\xEF\xBB\xBF\xC3\xA9", "text/html; charset=iso-8859-1", "é"},
      {"declared western set", "caf\xE9", "text/plain; charset=windows-1252", "café"},
      {"unknown label guesses", gbk, "text/html; charset=klingon", "中文"},
      {"no declaration guesses", gbk, "", "中文"},
      {"utf-16 mark", std::string("\xFF\xFEh\0i\0", 6), "text/html; charset=utf-8", "hi"},
      {"label cut at quote", "caf\xE9", "text/html; charset=\"latin1\"; x=1", "café"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_web_page(c.body, c.content_type), c.text) << c.name;
  // The whole value is lowercased, parameters included, and a value holding a control character is
  // dropped entirely.
  EXPECT_EQ(content_type_of("Text/HTML; Charset=GBK"), "text/html; charset=gbk");
  EXPECT_EQ(content_type_of("text/html\x01"), "");
}

// Tag names must match whole, so "header" is not taken for "head" nor "svgx" for "svg". An
// unclosed style swallows the rest of the page. Entities are decoded once, which turns "&amp;lt;"
// into "&lt;" and not "<". Runs of blank lines shrink to one, and the text ends with a newline
// even when the page does not.
TEST(HtmlToText, ElementsBreaksEntitiesAndBlankLines) {
  const std::pair<const char*, const char*> cases[] = {
      {"<head><title>T</title></head><header>Top</header><p>Body</p>", "TopBody\n"},
      {"a<SCRIPT>x()</SCRIPT>b", "ab\n"},
      {"a<style>x{}", "a\n"},
      {"<p>1</p>\n\n\n\n<p>2</p>", "1\n\n2\n"},
      {"x &amp;lt; y&nbsp;z", "x &lt; y z\n"},
      {"a \t  b<br>c<Br>d", "a b\ncd\n"},
      {"<P>up</P>x", "up\nx\n"},
      {"\n\n\nstart", "\nstart\n"},
      {"<svgx>keep</svgx><svg><g/></svg>", "keep\n"},
  };
  for (const auto& [html, text] : cases) EXPECT_EQ(html_to_text(html), text) << html;
}

// Spaces become "+", so a literal plus has to be sent as %2B or an engine would read it as a
// space. Everything else outside the unreserved characters is escaped byte by byte, giving three
// escapes for one Chinese character.
TEST(EncodeQuery, BytesAsTheEnginesExpectThem) {
  EXPECT_EQ(encode_query("a b"), "a+b");
  EXPECT_EQ(encode_query("c++ *x/y"), "c%2B%2B+%2Ax%2Fy");
  EXPECT_EQ(encode_query("中"), "%E4%B8%AD");
  EXPECT_EQ(encode_query("a\nb-._~"), "a%0Ab-._~");
}

// The channel's own title must not be mistaken for an item's. An item without a link is dropped,
// so three items give two results, while a missing description merely leaves the snippet empty.
TEST(ParseRssItems, CdataEntitiesAndItemsWithoutLink) {
  const std::string page =
      "<rss><channel><title>x</title><item><title><![CDATA[One &amp; two]]></title><link>https://a.test/1</link>"
      "<description> First </description></item><item><title>No link</title></item>"
      "<item><title>Three</title><link>https://a.test/3</link></item></channel></rss>";
  const auto items = parse_rss_items(page);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0], (WebSearchResult{"One & two", "https://a.test/1", "First"}));
  EXPECT_EQ(items[1], (WebSearchResult{"Three", "https://a.test/3", ""}));
}

TEST(ParseHtmlResults, HeadingsLinksAndSnippets) {
  const std::string page =
      "<h3 class=t><a href=\"//x.test/a\" target=_blank>Alpha <em>one</em></a></h3><div>Snip <b>A</b>"
      "<script>no()</script></div>"
      "<h2><a class=l href='/rel?q=1&amp;r=2'>Beta</a></h2><p>B text</p>"
      "<h3><a href=\"https://x.test/a\">Dup</a></h3>"
      "<h3><a href=\"//duckduckgo.com/l/?uddg=https%3A%2F%2Fd.test%2F%E4%B8%AD+x&rut=1\">Duck</a></h3>"
      "<h3><a href=\"#top\">Anchor</a></h3><h3><a href=\"javascript:void(0)\">JS</a></h3>"
      "<h3><a href=\"https://x.test/one\">Z</a></h3><H3><A HREF=\"https://x.test/up\">Upper</A></H3>";
  const auto results = parse_html_results(page, "https://base.test");
  // Eight headings go in and four come out: the repeated address, the "#top" anchor, the
  // javascript link and the one-letter title are dropped. ASSERT stops the test here on a wrong
  // count, before the indexing below could run past the end.
  ASSERT_EQ(results.size(), 4u);
  EXPECT_EQ(results[0], (WebSearchResult{"Alpha one", "https://x.test/a", "Snip A"}));
  EXPECT_EQ(results[1], (WebSearchResult{"Beta", "https://base.test/rel?q=1&r=2", "B text"}));
  // The redirect link is unwrapped to its uddg parameter, cut at the next "&" and decoded, with
  // "+" read as a space.
  EXPECT_EQ(results[2].url, "https://d.test/中 x");
  EXPECT_EQ(results[3], (WebSearchResult{"Upper", "https://x.test/up", ""}));  // "Z" is too short; "Dup" repeats
}

TEST(ParseHtmlResults, SnippetCutAtACharacterBoundary) {
  std::string page = "<h3><a href=\"https://x.test/\">Title</a></h3>";
  page += "a";  // one byte, so 3,000 bytes end inside a three-byte character
  for (int i = 0; i < 2000; ++i) page += "中";
  const auto results = parse_html_results(page, "");
  ASSERT_EQ(results.size(), 1u);
  // The finished snippet holds 200 characters: the "a" and 199 three-byte characters, 598 bytes in
  // all.
  EXPECT_EQ(results[0].snippet.size(), 1u + 199 * 3);
}

}  // namespace
}  // namespace quillark
