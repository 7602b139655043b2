// Office text extraction over packages the tests write (with the faults they need) and over the
// committed LibreOffice fixtures.
#include "attach/office.h"

#include <sys/resource.h>

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <utility>
#include <vector>

#include "support/zip_writer.h"
#include "util/file_read.h"
#include "util/text.h"
#include "util/xml_text.h"

namespace quillark {
namespace {

using testing::write_zip;
using testing::ZipEntry;

// Checks the text taken from Word, PowerPoint and Excel packages. Fixed tables show the single
// rules, and random markup is run through both the program and slow reference versions that apply
// the same rules over the whole text. Later tests feed in damaged, oversized and real documents.
// The reference functions restate the rules, so a change to the conversion has to be made in them
// as well. Most packages are written in memory by write_zip, which can also build in faults.
std::string slide(std::string_view text) {
  return "<p:sld><a:p><a:r><a:t>" + std::string(text) + "</a:t></a:r></a:p></p:sld>";
}
// The wrapper contains neither "<row" nor "<c ", the markers the sheet rules look for, so it adds
// nothing to the text.
std::string sheet(std::string_view rows) {
  return "<worksheet><sheetData>" + std::string(rows) + "</sheetData></worksheet>";
}

std::string text_of_package(const std::string& package, OfficeKind kind, const OfficeLimits& limits = {}) {
  Result<OfficeText> out = extract_office_text(package, kind, limits);
  // The prefix lets a table hold an expected text or an expected error in one string, and keeps a
  // failure apart from a document that is merely empty.
  return out ? out->text : "ERROR " + out.error();
}
std::string text_of(const std::vector<ZipEntry>& entries, OfficeKind kind, const OfficeLimits& limits = {}) {
  return text_of_package(write_zip(entries), kind, limits);
}

// Only `<w:tab/>` and `<w:br/>` in exactly that form become a tab or a line break. A page break
// with an attribute is dropped like any other tag, so the text on both sides of it joins. `<w:p/>`
// ends no line, as only the closing `</w:p>` does.
TEST(OfficeXmlToText, ConvertsOnlyExactSpellings) {
  const struct {
    const char* xml;
    const char* prefix;
    const char* text;
  } cases[] = {
      {"<w:p><w:r><w:t>one</w:t></w:r><w:tab/><w:r><w:t>two</w:t></w:r></w:p>", "w", "one\ttwo\n"},
      {"<w:p>a</w:p><w:p></w:p><w:p></w:p><w:p></w:p><w:p>b</w:p>", "w", "a\n\nb\n"},
      {"<w:p>a \t\xE3\x80\x80</w:p><w:p>\xE3\x80\x80 b</w:p>", "w", "a\n\xE3\x80\x80 b\n"},
      {"<w:p>x<w:br/>y<w:br w:type=\"page\"/>z</w:p>", "w", "x\nyz\n"},
      {"<a:p>x<a:br></a:br>y</a:p>", "a", "xy\n"},
      {"<w:p/>a<w:p/>b", "w", "ab\n"},
      {"<w:p>&amp;lt; &#60; &#x3C; &nbsp;&quot;</w:p>", "w", "&lt; &#60; &#x3C;  \"\n"},
      {"</w:p></w:p></w:p>x", "w", "\n\nx\n"},
      {"<w:p>a\r\n</w:p>", "w", "a\n\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(office_xml_to_text(c.xml, c.prefix), c.text) << c.xml;
}

// The conversion as its rules state it, pass after pass over the whole text; the program makes them
// in one scan.
std::string office_text_pass_by_pass(std::string_view xml, std::string_view prefix) {
  // Paragraph ends, tabs and breaks are replaced before the tags are stripped; afterwards there
  // would be nothing left to replace.
  std::string text = replace_all(xml, "</" + std::string(prefix) + ":p>", "\n");
  text = replace_all(text, "<" + std::string(prefix) + ":tab/>", "\t");
  text = replace_all(text, "<" + std::string(prefix) + ":br/>", "\n");
  // Stripping comes before the references are decoded. The other way round, text such as
  // `&lt;b&gt;` would turn into a tag and vanish.
  text = strip_xml_tags(text);
  // `&amp;` is decoded last, so `&amp;lt;` gives the text `&lt;`. Decoded first, it would be
  // decoded a second time into `<`. Other numeric references than `&#39;` stay as written.
  for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{{"&lt;", "<"},
                                                                                 {"&gt;", ">"},
                                                                                 {"&quot;", "\""},
                                                                                 {"&apos;", "'"},
                                                                                 {"&#39;", "'"},
                                                                                 {"&nbsp;", " "},
                                                                                 {"&amp;", "&"}}) {
    text = replace_all(text, from, to);
  }
  std::string out;
  for (std::string_view line : split_lines(text)) {
    // Only the end of a line is trimmed, of the ideographic space too; leading white space stays.
    line = trim_end(line);
    if (!line.empty()) {
      out.append(line);
      out.push_back('\n');
    } else if (!out.ends_with("\n\n")) {
      // Blank lines in a row shrink to one: after "a\n" a blank line is added, after "a\n\n" no
      // more. At the very start two line breaks can remain, as in the case "\n\nx\n".
      out.push_back('\n');
    }
  }
  return out;
}

// Up to `most` random pieces, joined.
std::string random_text(std::mt19937& random, const std::vector<std::string>& pieces, int most) {
  std::string text;
  // The count runs from 0 to most - 1, so empty text comes up as well.
  const int count = static_cast<int>(random() % static_cast<unsigned>(most));
  for (int i = 0; i < count; ++i) text += pieces[random() % pieces.size()];
  return text;
}

// Random markup made of the pieces that interact: elements inside tags, references split by tags,
// brackets that never close, white space of several kinds at line ends.
std::string random_markup(std::mt19937& random) {
  // Parts of references are pieces of their own, so "&", "<w:t>" and "lt;" can meet: once the tag
  // is stripped they form `&lt;`, which must then decode to "<". A single scan has to see that
  // across the tag.
  static const std::vector<std::string> pieces = {
      "<w:p>", "</w:p>", "<w:tab/>", "<w:br/>", "<a:p>",        "</a:p>",   "<a:tab/>", "<a:br/>",  "<",
      ">",     "<w:t>",  "</w:t>",   "<x ",     "&lt;",         "&gt;",     "&amp;",    "&amp;lt;", "&",
      "lt;",   "amp;",   "&nbsp;",   "&#39;",   "&quot;",       "&apos;",   "a",        "bc",       "\xE4\xB8\xAD",
      " ",     "\t",     "\r",       "\n",      "\xE3\x80\x80", "\xC2\xA0",
  };
  return random_text(random, pieces, 40);
}

TEST(OfficeXmlToText, OneScanMatchesThePassByPassRules) {
  // The seed is fixed, and the standard defines the numbers mt19937 gives, so a failing round
  // comes back on the next run.
  std::mt19937 random(39);
  for (int round = 0; round < 3000; ++round) {
    const std::string xml = random_markup(random);
    // The same markup is converted with both prefixes. Under "w" the "a:" elements are ordinary
    // tags, and the reverse.
    for (const char* prefix : {"w", "a"}) {
      ASSERT_EQ(office_xml_to_text(xml, prefix), office_text_pass_by_pass(xml, prefix)) << prefix << " " << xml;
    }
  }
}

// The sizes of the pieces a part is scanned in: every edge falls inside a tag, a reference, a row, a
// paragraph and a character somewhere.
constexpr std::size_t kPieceSizes[] = {1, 2, 3, 5, 8, 64u << 10};

// A part scanned as it inflates, in pieces of any size, gives what the rules give over the whole part.
TEST(OfficeXmlToText, PiecesGiveWhatTheWholePartGives) {
  std::mt19937 random(3939);
  for (int round = 0; round < 400; ++round) {
    // Every piece of the markup is whole UTF-8, so the body is not refused as unreadable, however
    // the pieces are joined.
    const std::string xml = random_markup(random) + random_markup(random);
    const std::string document = write_zip({{"word/document.xml", xml}});
    const std::string slides = write_zip({{"ppt/slides/slide1.xml", xml}});
    for (std::size_t piece : kPieceSizes) {
      // Only the piece size is set; the other limits keep their defaults.
      const OfficeLimits limits{.piece_bytes = piece};
      // A Word body is given as it is, while a slide gets a header line before its text and two
      // line breaks after it.
      ASSERT_EQ(text_of_package(document, OfficeKind::docx, limits), office_text_pass_by_pass(xml, "w"))
          << piece << " " << xml;
      ASSERT_EQ(text_of_package(slides, OfficeKind::pptx, limits),
                "【第 1 页】\n" + office_text_pass_by_pass(xml, "a") + "\n\n")
          << piece << " " << xml;
    }
  }
}

// The pieces of `text` after each `separator`, as a split states it (the text before the first one
// left out).
std::vector<std::string_view> pieces_after(std::string_view text, std::string_view separator) {
  // The results are views into `text`, so the text must outlive them. For "x<si>a<si>b" split at
  // "<si>" they are "a" and "b".
  std::vector<std::string_view> pieces;
  std::size_t at = text.find(separator);
  while (at != std::string_view::npos) {
    const std::size_t start = at + separator.size();
    at = text.find(separator, start);
    // The last piece has no separator after it and runs to the end of the text.
    pieces.push_back(text.substr(start, at == std::string_view::npos ? at : at - start));
  }
  return pieces;
}
// When `end` does not occur, find gives npos and the whole text comes back, so an element that is
// never closed reaches to the end of its piece.
std::string_view before(std::string_view text, std::string_view end) { return text.substr(0, text.find(end)); }

// The shared-string table and the sheet text as their rules state them, split by split over the
// whole part; the program scans them in pieces.
std::vector<std::string> shared_strings_by_the_rules(std::string_view xml) {
  std::vector<std::string> table;
  // Each `<si>` adds one entry, even an empty one, because cells refer to strings by position and
  // a skipped entry would shift all later ones.
  for (std::string_view item : pieces_after(xml, "<si>")) {
    std::string joined;
    // "<t" without the bracket also finds `<t xml:space="preserve">`. The text starts after the
    // next '>', and a piece without one adds nothing.
    for (std::string_view t : pieces_after(before(item, "</si>"), "<t")) {
      const std::size_t gt = t.find('>');
      if (gt != std::string_view::npos) joined += before(t.substr(gt + 1), "</t>");
    }
    // References are decoded after the runs are joined, so one that is spread over two runs still
    // counts.
    table.push_back(unescape_xml_entities(joined));
  }
  return table;
}
std::string sheet_text_by_the_rules(std::string_view xml, const std::vector<std::string>& shared) {
  std::string body;
  for (std::string_view row : pieces_after(xml, "<row")) {
    std::vector<std::string> cells;
    // The space is part of the marker: `<c>` and `<c/>`, which have no attributes, are not cells
    // and leave no gap.
    for (std::string_view piece : pieces_after(before(row, "</row>"), "<c ")) {
      const std::size_t gt = piece.find('>');
      if (gt == std::string_view::npos) continue;
      const std::string_view attributes = piece.substr(0, gt);
      // A cell closed in its own tag holds no value but keeps its place, so the values after it
      // stay in their columns.
      if (attributes.ends_with('/')) {
        cells.emplace_back();
        continue;
      }
      const std::string_view content = before(piece.substr(gt + 1), "</c>");
      std::string_view value;
      const std::size_t v = content.find("<v>");
      // Without `<v>`, or with one that is never closed, v_end is npos and the value stays empty.
      // For `<v>42</v>`, v is 0 and v_end 5, and the two characters from index 3 are taken.
      const std::size_t v_end = v == std::string_view::npos ? v : content.find("</v>", v + 3);
      if (v_end != std::string_view::npos) value = content.substr(v + 3, v_end - v - 3);
      // The closing quote is part of the search, so t="str" does not match and its value is used
      // directly below.
      if (attributes.find("t=\"s\"") != std::string_view::npos) {
        const auto index = parse_unsigned<std::uint64_t>(trim(value));
        // The value is a position in the shared table. " 3 " and "+1" are accepted, while text,
        // nothing at all or a position past the end gives an empty cell and no error.
        cells.push_back(index && *index < shared.size() ? shared[*index] : "");
      } else if (attributes.find("t=\"inlineStr\"") != std::string_view::npos) {
        // Tags go first and references after, so that a decoded "<" in the text is not taken for
        // the start of a tag.
        cells.push_back(unescape_xml_entities(strip_xml_tags(content)));
      } else {
        cells.push_back(unescape_xml_entities(value));
      }
    }
    while (!cells.empty() && cells.back().empty()) cells.pop_back();
    // Empty cells have been removed from the end of the row only; one before a value still gives
    // its tab. A row left without cells gives no line at all.
    for (std::size_t i = 0; i < cells.size(); ++i) body += (i == 0 ? "" : "\t") + cells[i];
    if (!cells.empty()) body += "\n";
  }
  return body;
}

// Random workbooks: rows and cells of every kind, markers cut in two ("<ro" + "w"), white space and
// Chinese inside values, shared strings with rich text, phonetic guides and references.
TEST(SheetText, PiecesGiveWhatTheWholePartGives) {
  // The digits serve both as plain values and as positions in the shared table, some of them past
  // its end. Cells without attributes are included, since the rules pass over them.
  const std::vector<std::string> sheet_pieces = {
      "<row>",
      "<row r=\"2\">",
      "</row>",
      "<c r=\"A1\">",
      "<c t=\"s\">",
      "<c r=\"B1\" t=\"s\">",
      "<c t=\"inlineStr\">",
      "<c t=\"str\">",
      "<c/>",
      "<c r=\"C1\"/>",
      "<c ",
      "<c>",
      "</c>",
      "<v>",
      "</v>",
      "<is><t>",
      "</t></is>",
      "<f>A1</f>",
      "0",
      "1",
      " 2 ",
      "+3",
      "9",
      "x",
      "&amp;",
      "&lt;",
      "中文",
      "\xE3\x80\x80",
      " ",
      "\t",
      "<",
      ">",
      "/",
      "<ro",
      "</ro",
      "w",
      "w>",
      "<si>",
  };
  const std::vector<std::string> string_pieces = {
      "<si>", "</si>",    "<t>",   "<t xml:space=\"preserve\">",
      "</t>", "<r>",      "</r>",  "<rPh>",
      "a",    "中",       "&amp;", "&lt;",
      "<",    ">",        "<s",    "i>",
      "<t",   "\xC2\xA0", "1 ",    "</s",
  };
  std::mt19937 random(4242);
  for (int round = 0; round < 400; ++round) {
    const std::string strings = random_text(random, string_pieces, 30);
    const std::string rows = random_text(random, sheet_pieces, 80);
    const std::vector<std::string> shared = shared_strings_by_the_rules(strings);
    // The table reader is compared first, then the sheet reader given that table, and last the
    // whole workbook in pieces, so the first failure shows which step differs.
    ASSERT_EQ(read_shared_strings(strings), shared) << strings;
    const std::string text = sheet_text_by_the_rules(rows, shared);
    ASSERT_EQ(read_sheet_text(rows, shared), text) << rows;
    const std::string book = write_zip({{"xl/sharedStrings.xml", strings}, {"xl/worksheets/sheet1.xml", rows}});
    for (std::size_t piece : kPieceSizes) {
      // A sheet is its header line, its rows and one more line break, also when it has no rows.
      ASSERT_EQ(text_of_package(book, OfficeKind::xlsx, {.piece_bytes = piece}), "【工作表 1】\n" + text + "\n")
          << piece << "\n"
          << strings << "\n"
          << rows;
    }
  }
}

TEST(SheetText, CellsRowsAndSharedStrings) {
  const std::vector<std::string> shared = read_shared_strings(
      "<sst><si><t>zero</t></si><si><r><t>ri</t></r><r><t xml:space=\"preserve\">ch</t></r></si>"
      "<si><t/></si><si><t>th&amp;ree</t><rPh><t>ruby</t></rPh></si></sst>");
  // Text runs join into "rich", `<t/>` keeps index 2 as an empty string, and the phonetic guide is
  // added to its string because its `<t>` is read like the others.
  ASSERT_EQ(shared, (std::vector<std::string>{"zero", "rich", "", "th&reeruby"}));
  // The columns come from the order of the cells, not from their r attributes: A1 followed by C1
  // gives two neighbouring cells, and only a written B1 leaves a gap. A cell with a single space
  // is not empty, so its row stays.
  const struct {
    const char* name;
    std::string rows;
    std::string text;
  } cases[] = {
      {"gap keeps place", R"(<row r="1"><c r="A1" t="s"><v>0</v></c><c r="B1"/><c r="C1" t="s"><v>1</v></c></row>)",
       "zero\t\trich\n"},
      {"missing column leaves none", R"(<row><c r="A1" t="s"><v>0</v></c><c r="C1" t="s"><v>1</v></c></row>)",
       "zero\trich\n"},
      {"empty row gives no line",
       R"(<row><c r="A1"/><c r="B1"><v></v></c></row><row><c r="A2"><v>7</v></c><c r="B2"/></row>)", "7\n"},
      {"index with spaces", R"(<row><c t="s"><v> 3 </v></c></row>)", "th&reeruby\n"},
      {"bad indices are empty",
       R"(<row><c t="s"><v>x</v></c><c t="s"><v></v></c><c t="s"><v>9</v></c><c t="s"><v>+1</v></c></row>)",
       "\t\t\trich\n"},
      {"str is not s", R"(<row><c t="str"><f>A1</f><v>text &lt;r&gt;</v></c></row>)", "text <r>\n"},
      {"inline string", R"(<row><c t="inlineStr"><is><t>a &amp; b</t></is></c></row>)", "a & b\n"},
      {"space cell kept", R"(<row><c r="A1"><v> </v></c></row>)", " \n"},
      {"a c without attributes is no cell", R"(<row><c><v>1</v></c><c r="B1"><v>2</v></c></row>)", "2\n"},
      {"no close bracket", R"(<row><c r="A1")", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(read_sheet_text(sheet(c.rows), shared), c.text) << c.name;
}

TEST(NumberedParts, NumbersAndStableOrder) {
  EXPECT_EQ(part_number("ppt/slides/slide12.xml", "ppt/slides/slide"), 12u);
  // A plus sign is accepted, but a minus sign, a space or no digits at all gives 0.
  EXPECT_EQ(part_number("ppt/slides/slide+7.xml", "ppt/slides/slide"), 7u);
  EXPECT_EQ(part_number("ppt/slides/slide-7.xml", "ppt/slides/slide"), 0u);
  EXPECT_EQ(part_number("ppt/slides/slide 7.xml", "ppt/slides/slide"), 0u);
  // This is 2 to the power of 32, one more than a 32-bit unsigned number holds; it gives 0 and
  // does not wrap round.
  EXPECT_EQ(part_number("ppt/slides/slide4294967296.xml", "ppt/slides/slide"), 0u);
  EXPECT_EQ(part_number("ppt/slides/slide.xml", "ppt/slides/slide"), 0u);
  std::vector<std::string> names = {"s10.xml", "s9.xml", "sx.xml", "s1.xml", "s.xml"};
  numbered_part_sort(names, "s");
  // Names without a usable number count as 0 and come first in the order they had, so sx.xml stays
  // before s.xml. The rest go by number, with 9 before 10, which a sort by text would reverse.
  EXPECT_EQ(names, (std::vector<std::string>{"sx.xml", "s.xml", "s1.xml", "s9.xml", "s10.xml"}));
}

TEST(ExtractOfficeText, PackagesAndTheirFaults) {
  const std::string doc = "<w:document><w:body><w:p><w:r><w:t>正文</w:t></w:r></w:p></w:body></w:document>";
  // A Word file has a single body, so a missing or unreadable one is an error. A package without
  // slides or sheets gives empty text instead, and an unreadable slide is left out while the
  // others remain. Slide headers do not use the number in the file name: slide10.xml is fourth in
  // order and is headed 4.
  const struct {
    const char* name;
    std::vector<ZipEntry> entries;
    OfficeKind kind;
    std::string text;
  } cases[] = {
      {"word", {{"word/document.xml", doc}}, OfficeKind::docx, "正文\n"},
      {"word stored", {{.name = "word/document.xml", .data = doc, .deflate = false}}, OfficeKind::docx, "正文\n"},
      {"no body", {{"other.xml", "x"}}, OfficeKind::docx, "ERROR 找不到正文（word/document.xml）"},
      {"no slides", {{"other.xml", "x"}}, OfficeKind::pptx, ""},
      {"no sheets", {{"other.xml", "x"}}, OfficeKind::xlsx, ""},
      {"body with bad CRC",
       {{.name = "word/document.xml", .data = doc, .wrong_crc = true}},
       OfficeKind::docx,
       "ERROR 找不到正文（word/document.xml）"},
      {"body not UTF-8",
       {{"word/document.xml", "<w:p>\xFF</w:p>"}},
       OfficeKind::docx,
       "ERROR 找不到正文（word/document.xml）"},
      {"slides in number order",
       // clang-format off
       {{"ppt/slides/slide3.xml", slide("c")}, {"ppt/slides/slide10.xml", slide("d")},
        {"ppt/slides/slide1.xml", slide("a")}, {"ppt/slides/slide2.xml", slide("b")},
        {"ppt/slides/_rels/slide1.xml.rels", "r"}, {"ppt/notesSlides/notesSlide1.xml", slide("n")}},
       OfficeKind::pptx, "【第 1 页】\na\n\n\n【第 2 页】\nb\n\n\n【第 3 页】\nc\n\n\n【第 4 页】\nd\n\n\n"},
      // clang-format on
      {"unreadable slides keep their numbers",
       {{"ppt/slides/slide1.xml", slide("a")},
        {.name = "ppt/slides/slide2.xml", .data = slide("b"), .wrong_crc = true},
        {.name = "ppt/slides/slide3.xml", .data = slide("c"), .encrypted = true},
        {"ppt/slides/slide4.xml", slide("d")}},
       OfficeKind::pptx,
       "【第 1 页】\na\n\n\n【第 3 页】\nd\n\n\n"},
      {"empty slide keeps its header", {{"ppt/slides/slide1.xml", "<p:sld/>"}}, OfficeKind::pptx, "【第 1 页】\n\n\n"},
      {"workbook without shared strings",
       {{"xl/worksheets/sheet1.xml", sheet(R"(<row><c t="s"><v>0</v></c><c r="B1"><v>42</v></c></row>)")}},
       OfficeKind::xlsx,
       "【工作表 1】\n\t42\n\n"},
      {"sheet without rows", {{"xl/worksheets/sheet1.xml", sheet("")}}, OfficeKind::xlsx, "【工作表 1】\n\n"},
      {"two sheets",
       {{"xl/sharedStrings.xml", "<sst><si><t>名字</t></si></sst>"},
        {"xl/worksheets/sheet2.xml", sheet(R"(<row><c r="A1"><v>2</v></c></row>)")},
        {"xl/worksheets/sheet1.xml", sheet(R"(<row><c t="s"><v>0</v></c></row>)")}},
       OfficeKind::xlsx,
       "【工作表 1】\n名字\n\n【工作表 2】\n2\n\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(text_of(c.entries, c.kind), c.text) << c.name;

  // A damaged local header costs that slide at most; the slides after it survive.
  const std::string damaged =
      text_of({{"ppt/slides/slide1.xml", slide("first")},
               {.name = "ppt/slides/slide2.xml", .data = slide("second"), .damaged_local_header = true},
               {"ppt/slides/slide3.xml", slide("third")}},
              OfficeKind::pptx);
  // These checks look for the slides' text alone and leave open how the slides are numbered after
  // the damaged one.
  EXPECT_NE(damaged.find("\nfirst\n"), std::string::npos) << damaged;
  EXPECT_EQ(damaged.find("second"), std::string::npos) << damaged;
  EXPECT_NE(damaged.find("\nthird\n"), std::string::npos) << damaged;

  for (std::string_view not_zip :
       {std::string_view(""), std::string_view("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1 old office"),
        std::string_view("PK\x03\x04 cut short")}) {
    // All three kinds must give the same message, because the package itself fails before its kind
    // matters. The inputs are nothing at all, the first bytes of an old Office file, and a zip
    // entry that breaks off.
    for (OfficeKind kind : {OfficeKind::docx, OfficeKind::pptx, OfficeKind::xlsx}) {
      EXPECT_EQ(extract_office_text(not_zip, kind).error(), "文件损坏或不是 Office 文档");
    }
  }
}

// A gigabyte of zeros as the body inflates only up to the cap, and the text says it was cut.
TEST(ExtractOfficeText, ZipBombStaysWithinTheCap) {
  // Deflate shrinks a run of zeros about a thousand times, so the gigabyte makes a package of
  // roughly one megabyte, below the 2 MiB tested next.
  const std::string bomb = write_zip({{.name = "word/document.xml", .zeros = 1ull << 30}});
  EXPECT_LT(bomb.size(), 2u << 20);
  // The part limit is the lower of the two, so it is the one that stops this single part. Being
  // cut is no error; the result only says so through `truncated`.
  const OfficeLimits limits{.part_bytes = 8u << 20, .document_bytes = 16u << 20};
  Result<OfficeText> out = extract_office_text(bomb, OfficeKind::docx, limits);
  ASSERT_TRUE(out) << out.error();
  EXPECT_TRUE(out->truncated);
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  // Linux gives ru_maxrss in KiB, hence the division. The value is the peak of the whole test
  // process so far, so it is printed for the reader and not tested.
  std::printf("peak memory after the zip bomb: %ld MiB\n", usage.ru_maxrss / 1024);

  // The document cap counts every part: the second big sheet gets only what is left.
  const std::string rows(6u << 20, ' ');
  Result<OfficeText> sheets = extract_office_text(
      write_zip({{"xl/worksheets/sheet1.xml", sheet(rows + R"(<row><c r="A1"><v>1</v></c></row>)")},
                 {"xl/worksheets/sheet2.xml", sheet(rows + R"(<row><c r="A1"><v>2</v></c></row>)")}}),
      OfficeKind::xlsx, OfficeLimits{.part_bytes = 8u << 20, .document_bytes = 10u << 20});
  ASSERT_TRUE(sheets);
  EXPECT_TRUE(sheets->truncated);
  EXPECT_EQ(sheets->text, "【工作表 1】\n1\n\n【工作表 2】\n\n");
}

// Documents saved by LibreOffice (tests/attach/fixtures, made by make-fixtures.sh).
TEST(ExtractOfficeText, LibreOfficeDocuments) {
  const std::string dir = std::string(QUILLARK_SOURCE_DIR) + "/tests/attach/fixtures/";
  // A file that cannot be read or extracted gives a text saying so, which the checks below print
  // when they do not find what they expect.
  auto extract = [&](const char* file, OfficeKind kind) {
    auto bytes = read_whole_file(dir + file);
    if (!bytes) return std::string("missing ") + file;
    Result<OfficeText> out = extract_office_text(*bytes, kind);
    return out ? out->text : out.error();
  };
  const std::string word = extract("report.docx", OfficeKind::docx);
  EXPECT_NE(word.find("季度报告"), std::string::npos) << word;
  EXPECT_NE(word.find("第二段：收入增长 12%。"), std::string::npos) << word;
  const std::string slides = extract("slides.pptx", OfficeKind::pptx);
  EXPECT_NE(slides.find("【第 1 页】\n"), std::string::npos) << slides;
  EXPECT_NE(slides.find("【第 3 页】\n"), std::string::npos) << slides;
  // The opening text must come before the closing one, so the slides have to be joined in their
  // own order.
  EXPECT_LT(slides.find("开场"), slides.find("结束语")) << slides;
  const std::string book = extract("book.xlsx", OfficeKind::xlsx);
  EXPECT_NE(book.find("【工作表 1】\n"), std::string::npos) << book;
  EXPECT_NE(book.find("【工作表 2】\n"), std::string::npos) << book;
  // The tab between the words shows that neighbouring cells stay on one line, and the last check
  // shows that a number stands next to its name.
  EXPECT_NE(book.find("名称\t数量"), std::string::npos) << book;
  EXPECT_NE(book.find("苹果\t3"), std::string::npos) << book;
}

}  // namespace
}  // namespace quillark
