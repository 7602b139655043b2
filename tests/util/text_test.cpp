/*
 * Checks the text helpers for byte-exact results: UTF-8 repair in one go and in pieces, white
 * space and trimming, base64 both ways, system error texts, splitting and number parsing. Most
 * tests walk a table of inputs with expected outputs, and SCOPED_TRACE or a streamed value names
 * the failing row. Several expectations are derived by running one helper against another, so a
 * fault in one can show up in the checks of its partner. The tests share no mutable state and can
 * run in any order.
 */
#include "util/text.h"

#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace quillark {
namespace {

constexpr const char* R = "\xEF\xBF\xBD";  // U+FFFD

// Builds the expected text for n replacements in a row; zero gives an empty string.
std::string reps(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += R;
  return s;
}

// A row is well-formed exactly when input and expected are the same bytes; the loop relies on this
// to decide what is_valid_utf8 must say.
struct Utf8Case {
  const char* name;
  std::string input;
  std::string expected;
};

// One U+FFFD per maximal subpart; valid input comes back unchanged.
TEST(LossyUtf8, ReplacesEachMaximalSubpartOnce) {
  // The count of replacements depends on how far a sequence could still have become a character.
  // E2 82 is a correct start of a three-byte character, so both bytes give one U+FFFD. In E0 80 80
  // the first 80 may not follow E0, so nothing joins up and each byte gives its own, three in all.
  const Utf8Case cases[] = {
      {"empty", "", ""},
      {"ascii", "plain text, longer than eight bytes", "plain text, longer than eight bytes"},
      {"valid multi-byte", "h\xC3\xA9 \xE2\x82\xAC \xF0\x9D\x84\x9E", "h\xC3\xA9 \xE2\x82\xAC \xF0\x9D\x84\x9E"},
      {"range edges", "\xED\x9F\xBF\xEE\x80\x80\xF4\x8F\xBF\xBF\xC2\x80",
       "\xED\x9F\xBF\xEE\x80\x80\xF4\x8F\xBF\xBF\xC2\x80"},
      {"lone continuation", "a\x80z", std::string("a") + R + "z"},
      {"invalid after ascii run", "abcdefghij\x80", std::string("abcdefghij") + R},
      {"overlong two-byte NUL", "\xC0\x80", reps(2)},
      {"overlong three-byte", "\xE0\x80\x80", reps(3)},
      {"overlong four-byte", "\xF0\x80\x80\x80", reps(4)},
      {"surrogate", "\xED\xA0\x80", reps(3)},
      {"above U+10FFFF", "\xF4\x90\x80\x80", reps(4)},
      {"F5 lead", "\xF5\x80\x80\x80", reps(4)},
      {"FF byte", "\xFF", reps(1)},
      {"truncated three-byte at end", "x\xE2\x82", std::string("x") + R},
      {"truncated four-byte at end", "\xF0\x9F\x98", reps(1)},
      {"truncated then ascii",
       "\xE2\x82"
       "A",
       std::string(R) + "A"},
      {"truncated then valid", "\xF0\x9F\x98\xF0\x9F\x98\x80", std::string(R) + "\xF0\x9F\x98\x80"},
      {"two-byte lead then lead", "\xC3\xC3\xA9", std::string(R) + "\xC3\xA9"},
      // The example of the Unicode standard (U+FFFD substitution of maximal subparts).
      {"standard example", "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
       std::string("a") + R + R + R + "b" + R + "c" + R + R + "d"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(lossy_utf8(c.input), c.expected);
    EXPECT_EQ(is_valid_utf8(c.input), c.input == c.expected);
    // Repaired text must itself pass the validity check, whatever went in.
    EXPECT_TRUE(is_valid_utf8(lossy_utf8(c.input)));
  }
}

TEST(Utf8Pieces, CharactersSplitBetweenPiecesComeOutWhole) {
  const std::string text = "a中文😀b";
  // The text is 12 bytes long, so the two cuts visit each way to make three pieces, including
  // empty pieces and cuts inside the four-byte emoji. finish() must add nothing here, because no
  // bytes are left over.
  for (std::size_t cut1 = 0; cut1 <= text.size(); ++cut1) {
    for (std::size_t cut2 = cut1; cut2 <= text.size(); ++cut2) {
      Utf8Pieces d;
      std::string out = d.feed(text.substr(0, cut1));
      out += d.feed(text.substr(cut1, cut2 - cut1));
      out += d.feed(text.substr(cut2));
      out += d.finish();
      EXPECT_EQ(out, text) << cut1 << " " << cut2;
    }
  }
  Utf8Pieces bad;
  EXPECT_EQ(bad.feed("x\xE4\xB8"), "x");
  EXPECT_EQ(bad.feed("y"), "\xEF\xBF\xBDy");  // the held bytes could not continue
  // The same object goes on working after a bad sequence. These two bytes could still grow into a
  // character, so nothing comes out until finish() gives them up as one U+FFFD.
  EXPECT_EQ(bad.feed("\xF0\x9F"), "");
  EXPECT_EQ(bad.finish(), "\xEF\xBF\xBD");
  // FF and C0 can never begin a character, so they are replaced at once instead of being held for
  // the next piece.
  EXPECT_EQ(Utf8Pieces().feed("\xFF\xC0"), "\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(WhiteSpace, HoldsExactlyTheWhiteSpaceProperty) {
  for (char32_t c : {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0, 0x1680, 0x2000, 0x2005, 0x200A, 0x2028, 0x2029,
                     0x202F, 0x205F, 0x3000}) {
    EXPECT_TRUE(is_white_space(c)) << std::hex << static_cast<unsigned>(c);
  }
  // Look-alikes that are not White_Space: zero-width space, Mongolian vowel separator, BOM, word joiner.
  for (char32_t c : {0x08, 0x0E, 0x1F, 0x21, 0x84, 0x200B, 0x180E, 0xFEFF, 0x2060, 0x3001}) {
    // Several of these sit right beside a white space character: 08 and 0E around 09 to 0D, 1F and
    // 21 around the space, 84 before 85, 200B after 200A, 3001 after 3000. They catch a range that
    // is one too wide.
    EXPECT_FALSE(is_white_space(c)) << std::hex << static_cast<unsigned>(c);
  }
}

struct TrimCase {
  std::string input;
  std::string start;  // trim_start
  std::string end;    // trim_end
};

TEST(Trim, RemovesUnicodeWhiteSpaceOnEachSide) {
  // Holds characters of one, two and three UTF-8 bytes, so trimming from the end has to step back
  // over whole characters, such as E3 80 80 for U+3000.
  const std::string all_ws =
      "\t\n\v\f\r \xC2\x85\xC2\xA0\xE1\x9A\x80\xE2\x80\x80\xE2\x80\x8A\xE2\x80\xA8\xE2\x80\xA9\xE2\x80\xAF"
      "\xE2\x81\x9F\xE3\x80\x80";
  const TrimCase cases[] = {
      {"", "", ""},
      {"  a b  ", "a b  ", "  a b"},
      {"\r\n x \r\n", "x \r\n", "\r\n x"},
      {"\xC2\xA0x\xE3\x80\x80", "x\xE3\x80\x80", "\xC2\xA0x"},
      {all_ws + "mid" + all_ws, "mid" + all_ws, all_ws + "mid"},
      {all_ws, "", ""},
      // Zero-width space and BOM are not white space and stop the trim.
      {"\xE2\x80\x8B x \xEF\xBB\xBF", "\xE2\x80\x8B x \xEF\xBB\xBF", "\xE2\x80\x8B x \xEF\xBB\xBF"},
      // Ill-formed bytes are never removed, even next to white space.
      {" \xE2\x80 ", "\xE2\x80 ", " \xE2\x80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(trim_start(c.input), c.start);
    EXPECT_EQ(trim_end(c.input), c.end);
    EXPECT_EQ(trim(c.input), trim_end(trim_start(c.input)));
    // Text is blank when trimming its start leaves nothing, so the empty string counts as blank.
    EXPECT_EQ(is_blank(c.input), c.start.empty());
  }
}

TEST(Base64, EncodesTheRfcVectorsAndRoundTripsEveryByte) {
  const std::pair<std::string, std::string> vectors[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, encoded] : vectors) {
    EXPECT_EQ(encode_base64(plain), encoded);
    EXPECT_EQ(decode_base64(encoded), plain);
  }
  std::string all;
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  // Lengths 256 down to 252 cover each remainder modulo three, and so each form of padding.
  for (std::size_t len = 0; len <= 4; ++len) {
    const std::string part = all.substr(0, all.size() - len);
    EXPECT_EQ(decode_base64(encode_base64(part)), part);
  }
  // The bits 111110 111111 1111, filled up with 00, are the values 62, 63 and 60, which reaches
  // the two symbols that differ in the URL-safe alphabet.
  EXPECT_EQ(encode_base64("\xFB\xFF"), "+/8=");
  // Appending keeps what the text held and adds each piece after the last.
  std::string out = "data:,";
  append_base64(out, "foo");
  // The first piece is three bytes long and ends without padding, so the joined symbols still read
  // as one base64 text. A first piece of "fo" would leave "=" in the middle, which decode_base64
  // refuses.
  append_base64(out, "ba");
  EXPECT_EQ(out, "data:,Zm9vYmE=");
}

struct Base64Error {
  std::string text;
  std::string error;
};

TEST(Base64, RefusesMalformedTextWithTheDecoderTexts) {
  // Symbols are reported by their decimal byte value and offsets count from zero. In "Zh==" the h
  // stands for 33, or 100001; one byte needs just its top two bits, and the low four are not zero.
  // "Zg==" passes because g is 32, or 100000.
  const Base64Error cases[] = {
      // A trailing line break after whole groups.
      {"Zm9v\n", "Invalid symbol 10, offset 4."},
      {"Zm9vYmFy\r\n", "Invalid symbol 13, offset 8."},
      // The trailing byte is named even when an earlier one is bad too.
      {"Z!9v\n", "Invalid symbol 10, offset 4."},
      {"Zm 9v", "Invalid symbol 32, offset 2."},
      {"Zm9vYm\tF", "Invalid symbol 9, offset 6."},
      {"-_8=", "Invalid symbol 45, offset 0."},
      {"\xFF", "Invalid symbol 255, offset 0."},
      // "=" inside the text, or too early in the last group.
      {"Zg==Zg==", "Invalid symbol 61, offset 2."},
      {"Zg===", "Invalid symbol 61, offset 2."},
      {"=", "Invalid symbol 61, offset 0."},
      {"Z===", "Invalid symbol 61, offset 1."},
      {"Zm9vY=", "Invalid symbol 61, offset 5."},
      {"Zm9vYmFy====", "Invalid symbol 61, offset 8."},
      // A symbol after "=" names the first "=".
      {"Zg=a", "Invalid symbol 61, offset 2."},
      {"Zg=!", "Invalid symbol 61, offset 2."},
      // Missing or short padding.
      {"Zm9", "Invalid padding"},
      {"Zg", "Invalid padding"},
      {"Zg=", "Invalid padding"},
      {"Zm9vYm=", "Invalid padding"},
      // One symbol left over.
      {"Zm9vY", "Invalid input length: 5"},
      {"A", "Invalid input length: 1"},
      // Unused bits of the last symbol set.
      {"Zh==", "Invalid last symbol 104, offset 1."},
      {"Zm9=", "Invalid last symbol 57, offset 2."},
      {"Zm9vYh==", "Invalid last symbol 104, offset 5."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto decoded = decode_base64(c.text);
    // Ends the test at the first text that decodes, before error() is read from a result that
    // holds a value.
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error(), c.error);
  }
}

TEST(OsErrorText, NamesTheErrorAndItsNumber) {
  EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
  EXPECT_EQ(os_error_text(EPIPE), "Broken pipe (os error 32)");
  // A number the system does not know still gets a text.
  EXPECT_EQ(os_error_text(9999), "Unknown error 9999 (os error 9999)");
}

TEST(SplitTrimmed, FieldsAreTrimmedAndEmptyOnesKept) {
  using Fields = std::vector<std::string_view>;
  EXPECT_EQ(split_trimmed("", ','), Fields{""});
  // The extra parentheses keep the macro from splitting its arguments at the commas inside the
  // braces.
  EXPECT_EQ(split_trimmed(" a , b,,c ", ','), (Fields{"a", "b", "", "c"}));
  EXPECT_EQ(split_trimmed("a,", ','), (Fields{"a", ""}));
}

TEST(SplitLines, LineEndsAndTheLastLine) {
  using Lines = std::vector<std::string_view>;
  // A line break ends a line here, whereas a separator in split_trimmed stands between two fields.
  // So empty text has no lines but one field, and "a\n" is one line while "a," is two fields.
  EXPECT_EQ(split_lines(""), Lines{});
  EXPECT_EQ(split_lines("a"), (Lines{"a"}));
  EXPECT_EQ(split_lines("a\n"), (Lines{"a"}));
  EXPECT_EQ(split_lines("a\r\nb\n\nc"), (Lines{"a", "b", "", "c"}));
  EXPECT_EQ(split_lines("\n"), (Lines{""}));
}

// Whole text only, one "+" at most, no white space or sign, and nothing that overflows the type.
TEST(ParseUnsigned, ReadsOnlyWholeUnsignedNumbersThatFit) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> expected;
  };
  // The largest 64-bit value is accepted and the next one up gives no value instead of wrapping to
  // 0.
  const Case cases[] = {
      {"0", 0},
      {"+42", 42},
      {"007", 7},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"++1", std::nullopt},
      {"-1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"12a", std::nullopt},
      {"0x10", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_unsigned<std::uint64_t>(c.text), c.expected) << c.text;

  // The limit follows the type asked for: this value plus one fits 64 bits but is refused for 32.
  EXPECT_EQ(parse_unsigned<std::uint32_t>("4294967295"), UINT32_MAX);
  EXPECT_EQ(parse_unsigned<std::uint32_t>("4294967296"), std::nullopt);
  // Base 16 takes bare digits in either case.
  EXPECT_EQ(parse_unsigned<std::uint32_t>("10DE", 16), 0x10DEu);
  EXPECT_EQ(parse_unsigned<std::uint32_t>("10de", 16), 0x10DEu);
}

}  // namespace
}  // namespace quillark
