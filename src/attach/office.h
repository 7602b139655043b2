// Office Open XML text extraction: the plain text of a Word, PowerPoint or Excel file held in memory.
//
// A few fixed parts of the ZIP package are read (word/document.xml; ppt/slides/slideN.xml in number
// order; xl/sharedStrings.xml and xl/worksheets/sheetN.xml) and turned into text by plain substring
// search, split and replacement: no XML parser and no tree, so numeric references stay as written,
// only the exact break spelling `<w:br/>` breaks a line, and entities are decoded one level. Each part
// is scanned as it inflates, through a window of a few pieces: the text is the one the rules give
// over the whole part, wherever the pieces end, and memory stays flat whatever the part's size (a row
// or shared string is held whole until it closes).
//
// Damaged packages degrade as far as the ZIP index allows: an entry that does not open (encrypted,
// unknown method, damaged local header) or does not read (bad data, CRC, not UTF-8) counts as absent,
// and the other slides and sheets survive. Inflation is capped per part and per document: text beyond
// the cap is dropped and the result says `truncated`, so a zip bomb costs bounded memory and time.
//
// Pure functions of their input apart from the caps; no state; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace quillark {

enum class OfficeKind { docx, pptx, xlsx };

struct OfficeLimits {
  std::uint64_t part_bytes = 48u << 20;      // inflated bytes read from one part at most
  std::uint64_t document_bytes = 96u << 20;  // inflated bytes read from all parts together at most
  std::size_t piece_bytes = 64u << 10;       // inflated bytes scanned at a time
};

struct OfficeText {
  std::string text;        // not trimmed; may be empty
  bool truncated = false;  // a part or the document hit its cap; the text lacks what lay beyond
};

// Where extracted text goes, piece by piece in order. Before each part the extraction calls `mark`;
// when the part turns out unreadable after some of its text was given (a wrong checksum shows only at
// its end), it calls `take_back`, which drops everything appended since the mark.
class TextSink {
 public:
  virtual ~TextSink() = default;
  virtual void append(std::string_view text) = 0;
  virtual void mark() = 0;
  virtual void take_back() = 0;
};

// The text of `bytes` as `kind`, or "文件损坏或不是 Office 文档" (not a readable ZIP archive) or, for
// Word, "找不到正文（word/document.xml）".
Result<OfficeText> extract_office_text(std::string_view bytes, OfficeKind kind, const OfficeLimits& limits = {});
// The text of the open file `fd` (read through a descriptor of its own from offset 0; `fd` is neither
// moved nor closed) into `sink`: true when a cap cut it, or the error texts above. The file is never
// read whole: only its directory and the parts named above, as they inflate, so a caller that keeps
// only some of the text holds no more than that.
Result<bool> extract_office_file_text(int fd, OfficeKind kind, TextSink& sink, const OfficeLimits& limits = {});

// One Word ("w") or PowerPoint ("a") part as text: paragraph ends, tabs and breaks of exactly these
// spellings converted, tags stripped, entities unescaped, trailing white space cut from each line and
// runs of blank lines shrunk to one.
std::string office_xml_to_text(std::string_view xml, std::string_view prefix);

// The shared-string table of an Excel package: one entry per "<si>" item, its "<t" texts joined.
std::vector<std::string> read_shared_strings(std::string_view xml);

// The text of one worksheet part: one line per row with cells, cells joined by tabs.
std::string read_sheet_text(std::string_view xml, const std::vector<std::string>& shared);

// The number in a slide or sheet entry name after its prefix ("ppt/slides/slide12.xml" → 12); 0 when
// there is none or it does not fit 32 bits.
std::uint32_t part_number(std::string_view name, std::string_view prefix);

// `names` stably sorted by part_number (names without a number first, in their given order).
void numbered_part_sort(std::vector<std::string>& names, std::string_view prefix);

}  // namespace quillark
