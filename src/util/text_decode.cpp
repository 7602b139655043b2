#include "util/text_decode.h"

#include "util/encoding.h"
#include "util/text.h"

namespace quillark {
namespace {

bool starts_with(std::string_view bytes, std::string_view prefix) { return bytes.substr(0, prefix.size()) == prefix; }

}  // namespace

std::string decode_text_bytes(std::string_view bytes) {
  if (starts_with(bytes, "\xEF\xBB\xBF")) return lossy_utf8(bytes.substr(3));
  if (starts_with(bytes, "\xFF\xFE")) return decode_with_encoding(bytes.substr(2), "UTF-16LE").text;
  if (starts_with(bytes, "\xFE\xFF")) return decode_with_encoding(bytes.substr(2), "UTF-16BE").text;
  if (is_valid_utf8(bytes)) return std::string(bytes);
  // The web's GBK decoder is its gb18030 one, which also reads a lone 0x80 as the euro sign.
  DecodedText gbk = decode_with_encoding(bytes, "gb18030");
  if (!gbk.malformed) return std::move(gbk.text);
  return lossy_utf8(bytes);
}

}  // namespace quillark
