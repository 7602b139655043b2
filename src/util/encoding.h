// Character sets of the web: the labels of the WHATWG Encoding Standard and decoders for them.
//
// `encoding_for_label` maps a label ("latin1", " Shift_JIS ", "gb2312") to the standard's encoding
// name, as the standard's label table does: ASCII white space around the label is ignored and letter
// case does not matter. `decode_with_encoding` turns bytes in one of those encodings into UTF-8 with
// glibc's iconv, every malformed sequence replaced by U+FFFD, and says whether it met one.
//
// Where glibc and the standard differ, the standard wins: gb18030 (and GBK, whose decoder it is)
// reads a lone 0x80 as U+20AC, which glibc refuses; Big5 is Big5-HKSCS, Shift_JIS is Windows-31J,
// EUC-KR is code page 949, ISO-8859-8-I reads as ISO-8859-8, "x-user-defined" maps 0x80..0xFF to
// U+F780..U+F7FF and "replacement" gives one U+FFFD for any non-empty input.
//
// Pure functions: no shared state, safe from any thread; never throw beyond std::bad_alloc.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quillark {

// The encoding name the standard gives `label` ("UTF-8", "gb18030", "windows-1252", ...), or
// nothing for a label it does not list (the empty label included).
std::optional<std::string_view> encoding_for_label(std::string_view label);

struct DecodedText {
  std::string text;        // UTF-8
  bool malformed = false;  // at least one sequence was replaced by U+FFFD
};

// `bytes` decoded from `encoding` (a name `encoding_for_label` answers). No byte-order mark is looked
// at or skipped here. An encoding name that is not one of the standard's decodes as lossy UTF-8.
DecodedText decode_with_encoding(std::string_view bytes, std::string_view encoding);

}  // namespace quillark
