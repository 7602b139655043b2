#include "util/unicode_case.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "util/text.h"

namespace quillark {

std::string unicode_lower(std::string_view text) {
  const std::string valid = lossy_utf8(text);
  icu::UnicodeString unicode =
      icu::UnicodeString::fromUTF8(icu::StringPiece(valid.data(), static_cast<int32_t>(valid.size())));
  unicode.toLower(icu::Locale::getRoot());
  std::string out;
  unicode.toUTF8String(out);
  return out;
}

}  // namespace quillark
