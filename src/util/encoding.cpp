/*
 * Turns a charset label into an encoding name, and bytes in that encoding into UTF-8. The two
 * public functions are meant to run in sequence: the name that the label lookup answers selects
 * the decoder. The decoder settles two special names itself, hands names with an iconv counterpart
 * to a conversion loop that puts in U+FFFD and goes on after a refused sequence, and reads the
 * rest as lossy UTF-8. Calls share nothing but constant tables; a converter is opened and closed
 * within one call.
 */
#include "util/encoding.h"

#include <iconv.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <utility>

#include "util/text.h"

namespace quillark {
namespace {

// One row of the label table. Both views point at string literals, so a name taken from a row
// stays valid for the whole run.
struct LabelEntry {
  // Lower case, since the lookup folds its input before comparing; a row with a capital letter
  // would never match.
  std::string_view label;
  // Spelled exactly as `iconv_name` and `decode_with_encoding` compare it; a name neither of them
  // knows ends in the UTF-8 fallback.
  std::string_view name;
};

// The WHATWG label table, sorted by label for a binary search.
constexpr LabelEntry kLabels[] = {
    {"866", "IBM866"},
    {"ansi_x3.4-1968", "windows-1252"},
    {"arabic", "ISO-8859-6"},
    {"ascii", "windows-1252"},
    {"asmo-708", "ISO-8859-6"},
    {"big5", "Big5"},
    {"big5-hkscs", "Big5"},
    {"chinese", "GBK"},
    {"cn-big5", "Big5"},
    {"cp1250", "windows-1250"},
    {"cp1251", "windows-1251"},
    {"cp1252", "windows-1252"},
    {"cp1253", "windows-1253"},
    {"cp1254", "windows-1254"},
    {"cp1255", "windows-1255"},
    {"cp1256", "windows-1256"},
    {"cp1257", "windows-1257"},
    {"cp1258", "windows-1258"},
    {"cp819", "windows-1252"},
    {"cp866", "IBM866"},
    {"csbig5", "Big5"},
    {"cseuckr", "EUC-KR"},
    {"cseucpkdfmtjapanese", "EUC-JP"},
    {"csgb2312", "GBK"},
    {"csibm866", "IBM866"},
    {"csiso2022jp", "ISO-2022-JP"},
    {"csiso2022kr", "replacement"},
    {"csiso58gb231280", "GBK"},
    {"csiso88596e", "ISO-8859-6"},
    {"csiso88596i", "ISO-8859-6"},
    {"csiso88598e", "ISO-8859-8"},
    {"csiso88598i", "ISO-8859-8-I"},
    {"csisolatin1", "windows-1252"},
    {"csisolatin2", "ISO-8859-2"},
    {"csisolatin3", "ISO-8859-3"},
    {"csisolatin4", "ISO-8859-4"},
    {"csisolatin5", "windows-1254"},
    {"csisolatin6", "ISO-8859-10"},
    {"csisolatin9", "ISO-8859-15"},
    {"csisolatinarabic", "ISO-8859-6"},
    {"csisolatincyrillic", "ISO-8859-5"},
    {"csisolatingreek", "ISO-8859-7"},
    {"csisolatinhebrew", "ISO-8859-8"},
    {"cskoi8r", "KOI8-R"},
    {"csksc56011987", "EUC-KR"},
    {"csmacintosh", "macintosh"},
    {"csshiftjis", "Shift_JIS"},
    {"csunicode", "UTF-16LE"},
    {"cyrillic", "ISO-8859-5"},
    {"dos-874", "windows-874"},
    {"ecma-114", "ISO-8859-6"},
    {"ecma-118", "ISO-8859-7"},
    {"elot_928", "ISO-8859-7"},
    {"euc-jp", "EUC-JP"},
    {"euc-kr", "EUC-KR"},
    {"gb18030", "gb18030"},
    {"gb2312", "GBK"},
    {"gb_2312", "GBK"},
    {"gb_2312-80", "GBK"},
    {"gbk", "GBK"},
    {"greek", "ISO-8859-7"},
    {"greek8", "ISO-8859-7"},
    {"hebrew", "ISO-8859-8"},
    {"hz-gb-2312", "replacement"},
    {"ibm819", "windows-1252"},
    {"ibm866", "IBM866"},
    {"iso-10646-ucs-2", "UTF-16LE"},
    {"iso-2022-cn", "replacement"},
    {"iso-2022-cn-ext", "replacement"},
    {"iso-2022-jp", "ISO-2022-JP"},
    {"iso-2022-kr", "replacement"},
    {"iso-8859-1", "windows-1252"},
    {"iso-8859-10", "ISO-8859-10"},
    {"iso-8859-11", "windows-874"},
    {"iso-8859-13", "ISO-8859-13"},
    {"iso-8859-14", "ISO-8859-14"},
    {"iso-8859-15", "ISO-8859-15"},
    {"iso-8859-16", "ISO-8859-16"},
    {"iso-8859-2", "ISO-8859-2"},
    {"iso-8859-3", "ISO-8859-3"},
    {"iso-8859-4", "ISO-8859-4"},
    {"iso-8859-5", "ISO-8859-5"},
    {"iso-8859-6", "ISO-8859-6"},
    {"iso-8859-6-e", "ISO-8859-6"},
    {"iso-8859-6-i", "ISO-8859-6"},
    {"iso-8859-7", "ISO-8859-7"},
    {"iso-8859-8", "ISO-8859-8"},
    {"iso-8859-8-e", "ISO-8859-8"},
    {"iso-8859-8-i", "ISO-8859-8-I"},
    {"iso-8859-9", "windows-1254"},
    {"iso-ir-100", "windows-1252"},
    {"iso-ir-101", "ISO-8859-2"},
    {"iso-ir-109", "ISO-8859-3"},
    {"iso-ir-110", "ISO-8859-4"},
    {"iso-ir-126", "ISO-8859-7"},
    {"iso-ir-127", "ISO-8859-6"},
    {"iso-ir-138", "ISO-8859-8"},
    {"iso-ir-144", "ISO-8859-5"},
    {"iso-ir-148", "windows-1254"},
    {"iso-ir-149", "EUC-KR"},
    {"iso-ir-157", "ISO-8859-10"},
    {"iso-ir-58", "GBK"},
    {"iso8859-1", "windows-1252"},
    {"iso8859-10", "ISO-8859-10"},
    {"iso8859-11", "windows-874"},
    {"iso8859-13", "ISO-8859-13"},
    {"iso8859-14", "ISO-8859-14"},
    {"iso8859-15", "ISO-8859-15"},
    {"iso8859-2", "ISO-8859-2"},
    {"iso8859-3", "ISO-8859-3"},
    {"iso8859-4", "ISO-8859-4"},
    {"iso8859-5", "ISO-8859-5"},
    {"iso8859-6", "ISO-8859-6"},
    {"iso8859-7", "ISO-8859-7"},
    {"iso8859-8", "ISO-8859-8"},
    {"iso8859-9", "windows-1254"},
    {"iso88591", "windows-1252"},
    {"iso885910", "ISO-8859-10"},
    {"iso885911", "windows-874"},
    {"iso885913", "ISO-8859-13"},
    {"iso885914", "ISO-8859-14"},
    {"iso885915", "ISO-8859-15"},
    {"iso88592", "ISO-8859-2"},
    {"iso88593", "ISO-8859-3"},
    {"iso88594", "ISO-8859-4"},
    {"iso88595", "ISO-8859-5"},
    {"iso88596", "ISO-8859-6"},
    {"iso88597", "ISO-8859-7"},
    {"iso88598", "ISO-8859-8"},
    {"iso88599", "windows-1254"},
    {"iso_8859-1", "windows-1252"},
    {"iso_8859-15", "ISO-8859-15"},
    {"iso_8859-1:1987", "windows-1252"},
    {"iso_8859-2", "ISO-8859-2"},
    {"iso_8859-2:1987", "ISO-8859-2"},
    {"iso_8859-3", "ISO-8859-3"},
    {"iso_8859-3:1988", "ISO-8859-3"},
    {"iso_8859-4", "ISO-8859-4"},
    {"iso_8859-4:1988", "ISO-8859-4"},
    {"iso_8859-5", "ISO-8859-5"},
    {"iso_8859-5:1988", "ISO-8859-5"},
    {"iso_8859-6", "ISO-8859-6"},
    {"iso_8859-6:1987", "ISO-8859-6"},
    {"iso_8859-7", "ISO-8859-7"},
    {"iso_8859-7:1987", "ISO-8859-7"},
    {"iso_8859-8", "ISO-8859-8"},
    {"iso_8859-8:1988", "ISO-8859-8"},
    {"iso_8859-9", "windows-1254"},
    {"iso_8859-9:1989", "windows-1254"},
    {"koi", "KOI8-R"},
    {"koi8", "KOI8-R"},
    {"koi8-r", "KOI8-R"},
    {"koi8-ru", "KOI8-U"},
    {"koi8-u", "KOI8-U"},
    {"koi8_r", "KOI8-R"},
    {"korean", "EUC-KR"},
    {"ks_c_5601-1987", "EUC-KR"},
    {"ks_c_5601-1989", "EUC-KR"},
    {"ksc5601", "EUC-KR"},
    {"ksc_5601", "EUC-KR"},
    {"l1", "windows-1252"},
    {"l2", "ISO-8859-2"},
    {"l3", "ISO-8859-3"},
    {"l4", "ISO-8859-4"},
    {"l5", "windows-1254"},
    {"l6", "ISO-8859-10"},
    {"l9", "ISO-8859-15"},
    {"latin1", "windows-1252"},
    {"latin2", "ISO-8859-2"},
    {"latin3", "ISO-8859-3"},
    {"latin4", "ISO-8859-4"},
    {"latin5", "windows-1254"},
    {"latin6", "ISO-8859-10"},
    {"logical", "ISO-8859-8-I"},
    {"mac", "macintosh"},
    {"macintosh", "macintosh"},
    {"ms932", "Shift_JIS"},
    {"ms_kanji", "Shift_JIS"},
    {"replacement", "replacement"},
    {"shift-jis", "Shift_JIS"},
    {"shift_jis", "Shift_JIS"},
    {"sjis", "Shift_JIS"},
    {"sun_eu_greek", "ISO-8859-7"},
    {"tis-620", "windows-874"},
    {"ucs-2", "UTF-16LE"},
    {"unicode", "UTF-16LE"},
    {"unicode-1-1-utf-8", "UTF-8"},
    {"unicode11utf8", "UTF-8"},
    {"unicode20utf8", "UTF-8"},
    {"unicodefeff", "UTF-16LE"},
    {"unicodefffe", "UTF-16BE"},
    {"us-ascii", "windows-1252"},
    {"utf-16", "UTF-16LE"},
    {"utf-16be", "UTF-16BE"},
    {"utf-16le", "UTF-16LE"},
    {"utf-8", "UTF-8"},
    {"utf8", "UTF-8"},
    {"visual", "ISO-8859-8"},
    {"windows-1250", "windows-1250"},
    {"windows-1251", "windows-1251"},
    {"windows-1252", "windows-1252"},
    {"windows-1253", "windows-1253"},
    {"windows-1254", "windows-1254"},
    {"windows-1255", "windows-1255"},
    {"windows-1256", "windows-1256"},
    {"windows-1257", "windows-1257"},
    {"windows-1258", "windows-1258"},
    {"windows-31j", "Shift_JIS"},
    {"windows-874", "windows-874"},
    {"windows-949", "EUC-KR"},
    {"x-cp1250", "windows-1250"},
    {"x-cp1251", "windows-1251"},
    {"x-cp1252", "windows-1252"},
    {"x-cp1253", "windows-1253"},
    {"x-cp1254", "windows-1254"},
    {"x-cp1255", "windows-1255"},
    {"x-cp1256", "windows-1256"},
    {"x-cp1257", "windows-1257"},
    {"x-cp1258", "windows-1258"},
    {"x-euc-jp", "EUC-JP"},
    {"x-gbk", "GBK"},
    {"x-mac-cyrillic", "x-mac-cyrillic"},
    {"x-mac-roman", "macintosh"},
    {"x-mac-ukrainian", "x-mac-cyrillic"},
    {"x-sjis", "Shift_JIS"},
    {"x-unicode20utf8", "UTF-8"},
    {"x-user-defined", "x-user-defined"},
    {"x-x-big5", "Big5"},
};

// U+FFFD as its three UTF-8 bytes, ready to append to output that is already UTF-8.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Vertical tab is not in the set, and unlike std::isspace the answer does not depend on the
// locale.
bool ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// The iconv name for an encoding of the standard; empty for those decoded here without iconv.
std::string_view iconv_name(std::string_view encoding) {
  // GBK shares the GB18030 converter, and `decode_with_encoding` goes by that iconv name to turn
  // on the 0x80 rule for both. UTF-8, "replacement" and "x-user-defined" have no row and so get
  // the empty answer.
  static constexpr std::pair<std::string_view, std::string_view> kMap[] = {
      // clang-format off
      {"IBM866", "IBM866"},          {"ISO-8859-2", "ISO-8859-2"},     {"ISO-8859-3", "ISO-8859-3"},
      {"ISO-8859-4", "ISO-8859-4"},  {"ISO-8859-5", "ISO-8859-5"},     {"ISO-8859-6", "ISO-8859-6"},
      {"ISO-8859-7", "ISO-8859-7"},  {"ISO-8859-8", "ISO-8859-8"},     {"ISO-8859-8-I", "ISO-8859-8"},
      {"ISO-8859-10", "ISO-8859-10"}, {"ISO-8859-13", "ISO-8859-13"},  {"ISO-8859-14", "ISO-8859-14"},
      {"ISO-8859-15", "ISO-8859-15"}, {"ISO-8859-16", "ISO-8859-16"},  {"KOI8-R", "KOI8-R"},
      {"KOI8-U", "KOI8-U"},          {"macintosh", "MACINTOSH"},       {"windows-874", "CP874"},
      {"windows-1250", "CP1250"},    {"windows-1251", "CP1251"},       {"windows-1252", "CP1252"},
      {"windows-1253", "CP1253"},    {"windows-1254", "CP1254"},       {"windows-1255", "CP1255"},
      {"windows-1256", "CP1256"},    {"windows-1257", "CP1257"},       {"windows-1258", "CP1258"},
      {"x-mac-cyrillic", "MAC-CYRILLIC"}, {"GBK", "GB18030"},          {"gb18030", "GB18030"},
      {"Big5", "BIG5-HKSCS"},        {"EUC-JP", "EUC-JP"},             {"ISO-2022-JP", "ISO-2022-JP"},
      {"Shift_JIS", "CP932"},        {"EUC-KR", "CP949"},              {"UTF-16BE", "UTF-16BE"},
      // clang-format on
      {"UTF-16LE", "UTF-16LE"},
  };
  // Names match byte for byte, letter case included: "GBK" is found, "gbk" is not. Labels have to
  // go through `encoding_for_label` first.
  for (const auto& [whatwg, glibc] : kMap) {
    if (whatwg == encoding) return glibc;
  }
  return {};
}

// Appends one code point in the shortest UTF-8 form, six bits to each byte after the first. U+F780
// takes the three-byte branch: 0xE0 | 0xF, 0x80 | 0x1E and 0x80 | 0 give EF 9E 80. The value is
// not checked, so the caller must pass a valid code point that is no surrogate.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// iconv from `from` to UTF-8. A sequence iconv refuses becomes U+FFFD and one `unit` is skipped; for
// gb18030 a refused 0x80 in the place of a first byte is the euro sign, as the standard reads it.
std::optional<DecodedText> iconv_decode(std::string_view bytes, const char* from, bool gb18030, std::size_t unit) {
  // iconv_open takes the target first and the source second. Failure is the value -1, not null,
  // and the empty answer it leads to is distinct from a decode that met malformed input.
  iconv_t cd = ::iconv_open("UTF-8", from);
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  DecodedText out;
  // A first estimate, not a limit: one legacy byte can become three bytes of UTF-8, and the string
  // grows when it has to.
  out.text.reserve(bytes.size() + bytes.size() / 2);
  std::array<char, 16384> buffer;
  // iconv's signature wants a pointer to non-const char, but it only moves the pointer and does
  // not write to the input.
  char* in = const_cast<char*>(bytes.data());
  std::size_t in_left = bytes.size();
  for (;;) {
    char* dst = buffer.data();
    std::size_t dst_left = buffer.size();
    const std::size_t rc = ::iconv(cd, in_left > 0 ? &in : nullptr, &in_left, &dst, &dst_left);
    // errno means something only after a failed call; a success may leave an old value in it, so
    // it is read just when the result is -1.
    const int error = rc == static_cast<std::size_t>(-1) ? errno : 0;
    // Comes before any look at the error: iconv may have converted good text before it stopped,
    // and that text belongs ahead of the replacement character.
    out.text.append(buffer.data(), static_cast<std::size_t>(dst - buffer.data()));
    // The output buffer was full. iconv has already moved `in` past what it converted, so the next
    // round goes on from there with the buffer empty again.
    if (error == E2BIG) continue;
    if (error == EILSEQ || error == EINVAL) {
      // On a refusal iconv leaves `in` at the start of the refused sequence, so this tests a first
      // byte; 0x80 as the second byte of a valid pair never gets here. The euro sign counts as
      // proper text, so `malformed` stays as it was.
      if (gb18030 && error == EILSEQ && static_cast<unsigned char>(*in) == 0x80) {
        out.text += "\xE2\x82\xAC";
      } else {
        out.text += kReplacement;
        out.malformed = true;
      }
      // One U+FFFD stands for the whole unfinished tail. UTF-16LE bytes 41 00 42 give "A" and then
      // a single U+FFFD for the odd last byte.
      if (error == EINVAL) break;  // a sequence cut off by the end of the input
      // Skipping a whole unit keeps UTF-16 aligned: in UTF-16LE 00 DC 41 00 the lone surrogate is
      // replaced, two bytes are skipped and "A" is still read. Elsewhere one byte is skipped, so a
      // good character right after a bad lead byte is not lost. The minimum keeps `in_left` from
      // wrapping below zero.
      const std::size_t skip = std::min(unit, in_left);
      in += skip;
      in_left -= skip;
      ::iconv(cd, nullptr, nullptr, nullptr, nullptr);
      continue;
    }
    if (in_left == 0) break;
  }
  ::iconv_close(cd);
  return out;
}

}  // namespace

// Trims the ends only, folds case, then searches the table: " Latin1\n" becomes "latin1" and
// answers "windows-1252". White space inside a label stays and makes it unknown. The view returned
// points into the table, not into `label`, so it outlives the argument.
std::optional<std::string_view> encoding_for_label(std::string_view label) {
  while (!label.empty() && ascii_space(label.front())) label.remove_prefix(1);
  while (!label.empty() && ascii_space(label.back())) label.remove_suffix(1);
  const std::string lower = ascii_lower(label);
  const auto* end = std::end(kLabels);
  // The search relies on byte order in the table, and a row out of place can be missed. Mind the
  // punctuation when adding one: "iso_8859-15" stands before "iso_8859-1:1987" because '5' sorts
  // below ':'.
  const auto* it = std::lower_bound(std::begin(kLabels), end, lower,
                                    [](const LabelEntry& e, const std::string& l) { return e.label < l; });
  // lower_bound answers the first row not below the key, which need not be equal: "latin7" lands
  // on "logical". The end test must come first, as a key above the last row has no row to compare.
  if (it == end || it->label != lower) return std::nullopt;
  return it->name;
}

// Tries the two names decoded by hand, then iconv, then UTF-8. The name is taken as it stands,
// without trimming or case folding.
DecodedText decode_with_encoding(std::string_view bytes, std::string_view encoding) {
  // The content of the input is never looked at: one byte or a thousand give the same single
  // U+FFFD, flagged as malformed, while empty input gives empty text without the flag.
  if (encoding == "replacement") {
    if (bytes.empty()) return {};
    return {std::string(kReplacement), true};
  }
  if (encoding == "x-user-defined") {
    DecodedText out;
    for (char b : bytes) {
      // Plain char may be signed; without the cast, bytes from 0x80 up could turn negative and
      // land on wrong code points.
      const auto u = static_cast<unsigned char>(b);
      // ASCII stays as it is and the upper half moves as a block: 0x80 becomes U+F780 and 0xFF
      // becomes 0xF780 + 0x7F = U+F7FF. Every byte has a mapping, so `malformed` stays false.
      append_utf8(out.text, u < 0x80 ? char32_t(u) : char32_t(0xF780 + (u - 0x80)));
    }
    return out;
  }
  const std::string_view from = iconv_name(encoding);
  if (!from.empty()) {
    // iconv_open needs a terminated C string, which a string_view does not promise.
    const std::string name(from);
    const std::size_t unit = name.starts_with("UTF-16") ? 2 : 1;
    // No result means that the converter could not be opened; the bytes then go on to the UTF-8
    // reading below. Malformed input still returns from here, with its flag set.
    if (auto decoded = iconv_decode(bytes, name.c_str(), name == "GB18030", unit)) return std::move(*decoded);
  }
  std::string text = lossy_utf8(bytes);
  // Asked of the input, not of the result: a U+FFFD properly encoded in `bytes` looks the same in
  // `text` as one put in for a bad sequence.
  const bool malformed = !is_valid_utf8(bytes);
  return {std::move(text), malformed};
}

}  // namespace quillark
