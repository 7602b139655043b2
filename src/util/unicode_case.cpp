/*
 * Maps case on a UTF-16 copy of the text: the input is repaired to valid UTF-8, converted to an
 * ICU string, mapped as a whole and written back as UTF-8.
 */
#include "util/unicode_case.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "util/text.h"

namespace quillark {

namespace {

icu::UnicodeString to_unicode(std::string_view text) {
  const std::string valid = lossy_utf8(text);
  return icu::UnicodeString::fromUTF8(icu::StringPiece(valid.data(), static_cast<int32_t>(valid.size())));
}

std::string to_utf8(const icu::UnicodeString& unicode) {
  std::string out;
  unicode.toUTF8String(out);
  return out;
}

}  // namespace

std::string unicode_lower(std::string_view text) {
  icu::UnicodeString unicode = to_unicode(text);
  // The root locale keeps "I" becoming "i" even where the process runs under Turkish rules.
  unicode.toLower(icu::Locale::getRoot());
  return to_utf8(unicode);
}

std::string unicode_upper(std::string_view text) {
  icu::UnicodeString unicode = to_unicode(text);
  unicode.toUpper(icu::Locale::getRoot());
  return to_utf8(unicode);
}

}  // namespace quillark
