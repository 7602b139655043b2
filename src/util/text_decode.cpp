#include "util/text_decode.h"

#include <iconv.h>

#include <cerrno>
#include <optional>

#include "util/text.h"

namespace quillark {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// How a converter goes on after an input sequence it cannot decode.
enum class OnBadInput { kGiveUp, kReplaceUnit };

// `bytes` in the encoding `from` converted to UTF-8 by iconv. With kReplaceUnit an undecodable or
// cut-off sequence becomes U+FFFD and the conversion skips `unit` bytes; with kGiveUp it answers
// nothing. A converter that cannot be opened counts as a failure.
std::optional<std::string> iconv_to_utf8(std::string_view bytes, const char* from, OnBadInput on_bad,
                                         std::size_t unit) {
  iconv_t cd = iconv_open("UTF-8", from);
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  std::string out;
  out.reserve(bytes.size() * 3 / 2 + 16);
  char buffer[16384];
  char* in = const_cast<char*>(bytes.data());
  std::size_t in_left = bytes.size();
  std::optional<std::string> result;
  while (true) {
    char* dst = buffer;
    std::size_t dst_left = sizeof buffer;
    const std::size_t rc = iconv(cd, in_left > 0 ? &in : nullptr, &in_left, &dst, &dst_left);
    const int err = errno;
    out.append(buffer, dst - buffer);
    if (rc != static_cast<std::size_t>(-1)) {
      if (in_left == 0) {
        result = std::move(out);
        break;
      }
      continue;
    }
    if (err == E2BIG) continue;
    if (on_bad == OnBadInput::kGiveUp) break;
    // EILSEQ in the middle, EINVAL for a sequence cut off at the end of the input.
    out.append(kReplacement);
    const std::size_t skip = std::min(unit, in_left);
    in += skip;
    in_left -= skip;
    if (in_left == 0) {
      result = std::move(out);
      break;
    }
  }
  iconv_close(cd);
  return result;
}

bool starts_with(std::string_view bytes, std::string_view prefix) {
  return bytes.substr(0, prefix.size()) == prefix;
}

}  // namespace

std::string decode_text_bytes(std::string_view bytes) {
  if (starts_with(bytes, "\xEF\xBB\xBF")) return lossy_utf8(bytes.substr(3));
  if (starts_with(bytes, "\xFF\xFE")) {
    return iconv_to_utf8(bytes.substr(2), "UTF-16LE", OnBadInput::kReplaceUnit, 2).value_or(std::string());
  }
  if (starts_with(bytes, "\xFE\xFF")) {
    return iconv_to_utf8(bytes.substr(2), "UTF-16BE", OnBadInput::kReplaceUnit, 2).value_or(std::string());
  }
  if (is_valid_utf8(bytes)) return std::string(bytes);
  if (auto gbk = iconv_to_utf8(bytes, "GB18030", OnBadInput::kGiveUp, 1)) return std::move(*gbk);
  return lossy_utf8(bytes);
}

}  // namespace quillark
