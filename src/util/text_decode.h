// Decoding the bytes of a text file of unknown encoding into UTF-8.
//
// Pure: never touches the disk, never blocks, never fails and never throws (beyond std::bad_alloc).
// Safe from any thread (each call opens its own iconv converters).
#pragma once

#include <string>
#include <string_view>

namespace quillark {

// The text of a file's bytes, decided in this order:
//   - EF BB BF: the rest as UTF-8, ill-formed parts replaced by U+FFFD;
//   - FF FE: the rest as UTF-16 little-endian, FE FF: the rest as UTF-16 big-endian (an unpaired
//     surrogate or an odd last byte becomes U+FFFD);
//   - bytes that are valid UTF-8 as they are;
//   - otherwise GBK as the WHATWG decoder reads it (gb18030, with 0x80 as U+20AC); when that meets a malformed or
//   cut-off
//     sequence, the whole input as UTF-8 with U+FFFD instead.
// Empty input gives the empty text.
std::string decode_text_bytes(std::string_view bytes);

}  // namespace quillark
