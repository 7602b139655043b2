#include "util/text_decode.h"

#include <string>

#include <gtest/gtest.h>

namespace quillark {
namespace {

constexpr const char* kFffd = "\xEF\xBF\xBD";  // U+FFFD

struct DecodeCase {
  const char* name;
  std::string bytes;
  std::string text;
};

TEST(DecodeTextBytes, ByteOrderMarkThenUtf8ThenGbk) {
  const DecodeCase cases[] = {
      {"empty", "", ""},
      {"plain ascii", "hello", "hello"},
      {"utf-8 chinese", "\xE4\xB8\xAD\xE6\x96\x87", "\xE4\xB8\xAD\xE6\x96\x87"},  // 中文
      {"utf-8 bom is dropped", "\xEF\xBB\xBFok", "ok"},
      {"utf-8 bom, bad byte replaced",
       "\xEF\xBB\xBF"
       "a\xFF"
       "b",
       std::string("a") + kFffd + "b"},
      // UTF-8 with a BOM that would also read as GBK still goes the UTF-8 way.
      {"utf-8 bom only", "\xEF\xBB\xBF", ""},
      {"utf-16le",
       std::string("\xFF\xFE"
                   "h\0i\0\x2D\x4E",
                   8),
       "hi\xE4\xB8\xAD"},
      {"utf-16be", std::string("\xFE\xFF\0h\0i\x4E\x2D", 8), "hi\xE4\xB8\xAD"},
      {"utf-16le surrogate pair", std::string("\xFF\xFE\x3D\xD8\x00\xDE", 6), "\xF0\x9F\x98\x80"},
      // clang-format off
      {"utf-16le lone surrogate", std::string("\xFF\xFE\x3D\xD8" "a\0", 6), std::string(kFffd) + "a"},
      {"utf-16le odd last byte", std::string("\xFF\xFE" "a\0b", 5), std::string("a") + kFffd},
      // clang-format on
      // 中文 in GBK: D6 D0 CE C4.
      {"gbk", "\xD6\xD0\xCE\xC4 ok", "\xE4\xB8\xAD\xE6\x96\x87 ok"},
      // A GBK lead byte cut off at the end: the whole input falls back to lossy UTF-8.
      {"gbk cut off falls back", "\xD6\xD0\xCE", std::string(kFffd) + kFffd + kFffd},
      // 0xFF is no GBK byte: lossy UTF-8 for the whole input, the valid part kept.
      {"neither falls back", "\xE4\xB8\xAD\xFF", std::string("\xE4\xB8\xAD") + kFffd},
      // The web's GBK decoder reads a lone 0x80 as the euro sign; glibc's GB18030 refuses it.
      {"lone 0x80 is the euro sign", "\x80", "\xE2\x82\xAC"},
      {"0x80 as a second byte stays a pair", "\x81\x80", "\xE4\xBA\x90"},
      {"lone 0xFF", "\xFF", kFffd},
      {"latin-1 falls back", "caf\xE9", std::string("caf") + kFffd},
      {"gb18030 four-byte form", "\x81\x30\x81\x30", "\xC2\x80"},
      {"utf-16 mark alone", "\xFF\xFE", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode_text_bytes(c.bytes), c.text);
  }
}

TEST(DecodeTextBytes, LargeGbkTextDecodesWhole) {
  std::string gbk, utf8;
  for (int i = 0; i < 20000; ++i) {
    gbk += "\xD6\xD0\n";
    utf8 += "\xE4\xB8\xAD\n";
  }
  EXPECT_EQ(decode_text_bytes(gbk), utf8);
}

}  // namespace
}  // namespace quillark
