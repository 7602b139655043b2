#include "util/text.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <functional>

#include <fmt/format.h>

#include "util/code_points.h"

namespace quillark {
namespace {

unsigned char byte_at(std::string_view s, std::size_t i) { return static_cast<unsigned char>(s[i]); }

// Length of the well-formed sequence that starts at s[i], or 0 when there is none. On 0, `bad` is the
// length of the maximal subpart to replace by one U+FFFD (at least 1).
std::size_t sequence_at(std::string_view s, std::size_t i, std::size_t& bad) {
  const unsigned char lead = byte_at(s, i);
  if (lead < 0x80) return 1;
  std::size_t continuations = 0;
  // The allowed range of the first continuation byte; later ones are always 80..BF. The narrowed
  // ranges are what rule out overlong forms (E0, F0), surrogates (ED) and values above U+10FFFF (F4).
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    continuations = 1;
  } else if (lead == 0xE0) {
    continuations = 2;
    lo = 0xA0;
  } else if ((lead >= 0xE1 && lead <= 0xEC) || lead == 0xEE || lead == 0xEF) {
    continuations = 2;
  } else if (lead == 0xED) {
    continuations = 2;
    hi = 0x9F;
  } else if (lead == 0xF0) {
    continuations = 3;
    lo = 0x90;
  } else if (lead >= 0xF1 && lead <= 0xF3) {
    continuations = 3;
  } else if (lead == 0xF4) {
    continuations = 3;
    hi = 0x8F;
  } else {
    bad = 1;  // 80..C1 and F5..FF start nothing
    return 0;
  }
  std::size_t k = 1;
  for (; k <= continuations; ++k) {
    if (i + k >= s.size()) break;
    const unsigned char c = byte_at(s, i + k);
    if (c < lo || c > hi) break;
    lo = 0x80;
    hi = 0xBF;
  }
  if (k > continuations) return continuations + 1;
  bad = k;
  return 0;
}

// UTF-8 encodings of the White_Space code points.
constexpr std::array<std::string_view, 25> kWhiteSpace = {
    "\t",           "\n",           "\v",           "\f",           "\r",           " ",
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
    "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
    "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
    "\xE3\x80\x80",
};

// Byte length of the White_Space code point that `text` starts (at_end false) or ends with, or 0.
std::size_t white_space_at(std::string_view text, bool at_end) {
  if (text.empty()) return 0;
  // An ASCII byte at that end decides at once (no longer encoding ends or starts with one).
  const unsigned char edge = byte_at(text, at_end ? text.size() - 1 : 0);
  if (edge < 0x80) return (edge >= 0x09 && edge <= 0x0D) || edge == 0x20 ? 1 : 0;
  for (std::string_view ws : kWhiteSpace) {
    if (at_end ? text.ends_with(ws) : text.starts_with(ws)) return ws.size();
  }
  return 0;
}

constexpr std::string_view kBase64Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr unsigned char kNotBase64 = 0xFF;
constexpr char kPad = '=';

constexpr std::array<unsigned char, 256> make_decode_table() {
  std::array<unsigned char, 256> table{};
  for (auto& v : table) v = kNotBase64;
  for (std::size_t i = 0; i < kBase64Alphabet.size(); ++i) {
    table[static_cast<unsigned char>(kBase64Alphabet[i])] = static_cast<unsigned char>(i);
  }
  return table;
}
constexpr std::array<unsigned char, 256> kDecode = make_decode_table();

std::string invalid_symbol(std::size_t offset, unsigned char byte) {
  return fmt::format("Invalid symbol {}, offset {}.", byte, offset);
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  std::size_t i = 0;
  const std::size_t n = bytes.size();
  while (i < n) {
    // ASCII runs are the common case: skip them eight bytes at a time.
    while (i + 8 <= n) {
      std::uint64_t word;
      std::memcpy(&word, bytes.data() + i, sizeof word);
      if (word & 0x8080808080808080ULL) break;
      i += 8;
    }
    if (i >= n) break;
    std::size_t bad = 0;
    const std::size_t len = sequence_at(bytes, i, bad);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::string lossy_utf8(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return std::string(bytes);
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size() + 8);
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t bad = 0;
    const std::size_t len = sequence_at(bytes, i, bad);
    if (len > 0) {
      out.append(bytes.substr(i, len));
      i += len;
    } else {
      out.append(kReplacement);
      i += bad;
    }
  }
  return out;
}

std::u32string code_points(std::string_view bytes) {
  std::u32string out;
  for (std::size_t i = 0; i < bytes.size();) {
    std::size_t bad = 0;
    const std::size_t n = sequence_at(bytes, i, bad);
    if (n == 0) {
      out.push_back(U'\uFFFD');
      i += bad;
      continue;
    }
    char32_t c = n == 1 ? byte_at(bytes, i) : byte_at(bytes, i) & (0x7F >> n);
    for (std::size_t k = 1; k < n; ++k) c = c << 6 | (byte_at(bytes, i + k) & 0x3F);
    out.push_back(c);
    i += n;
  }
  return out;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_start(std::string_view text) {
  while (std::size_t n = white_space_at(text, false)) text.remove_prefix(n);
  return text;
}

std::string_view trim_end(std::string_view text) {
  // A complete encoding found at the end of well-formed UTF-8 is always a whole code point, because
  // continuation bytes never start one.
  while (std::size_t n = white_space_at(text, true)) text.remove_suffix(n);
  return text;
}

std::string_view trim(std::string_view text) { return trim_end(trim_start(text)); }

bool is_blank(std::string_view text) { return trim_start(text).empty(); }

std::string encode_base64(std::string_view bytes) {
  std::string out;
  append_base64(out, bytes);
  return out;
}

void append_base64(std::string& out, std::string_view bytes) {
  // Sized once and written through a pointer: appending character by character costs several times
  // the encoding itself on large inputs (pictures and videos of hundreds of MiB).
  const std::size_t start = out.size();
  out.resize(start + (bytes.size() + 2) / 3 * 4);
  char* to = out.data() + start;
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = (byte_at(bytes, i) << 16) | (byte_at(bytes, i + 1) << 8) | byte_at(bytes, i + 2);
    *to++ = kBase64Alphabet[(v >> 18) & 63];
    *to++ = kBase64Alphabet[(v >> 12) & 63];
    *to++ = kBase64Alphabet[(v >> 6) & 63];
    *to++ = kBase64Alphabet[v & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    std::uint32_t v = byte_at(bytes, i) << 16;
    if (rest == 2) v |= byte_at(bytes, i + 1) << 8;
    *to++ = kBase64Alphabet[(v >> 18) & 63];
    *to++ = kBase64Alphabet[(v >> 12) & 63];
    *to++ = rest == 2 ? kBase64Alphabet[(v >> 6) & 63] : kPad;
    *to++ = kPad;
  }
}

namespace {

// The rules of `decode_base64` in one place: checks `text` and, when `Write`, writes its bytes to `out`
// (room for size / 4 × 3 + 3 bytes); gives the number of bytes.
template <bool Write>
Result<std::size_t> decode_base64_into(std::string_view text, char* out) {
  const std::size_t n = text.size();
  const std::size_t rem = n % 4;

  // A stray byte after the last whole group (typically a line break) is named before anything else.
  if (rem == 1) {
    const unsigned char last = byte_at(text, n - 1);
    if (last != kPad && kDecode[last] == kNotBase64) return Err(invalid_symbol(n - 1, last));
  }

  // Every group but the last holds four symbols and no "=". The last group (1 to 4 characters, a
  // whole one included because it may end in padding) is read separately.
  std::size_t body = n - rem;
  if (rem == 0 && body >= 4) body -= 4;

  // Written through a pointer (appending byte by byte costs several times the decoding on pictures
  // of many MiB). Symbols are checked a block at a time: every decoded value ORed together has the
  // top bit only when one of them was no Base64 symbol, which is then found.
  std::size_t written = 0;
  constexpr std::size_t kBlock = 1024;  // symbols, a multiple of 4
  for (std::size_t g = 0; g < body; g += kBlock) {
    const std::size_t end = std::min(body, g + kBlock);
    unsigned char seen = 0;
    for (std::size_t k = g; k < end; k += 4) {
      const unsigned char a = kDecode[byte_at(text, k)], b = kDecode[byte_at(text, k + 1)],
                          c = kDecode[byte_at(text, k + 2)], d = kDecode[byte_at(text, k + 3)];
      seen |= a | b | c | d;
      const std::uint32_t v = static_cast<std::uint32_t>(a) << 18 | static_cast<std::uint32_t>(b) << 12 |
                              static_cast<std::uint32_t>(c) << 6 | d;
      if constexpr (Write) {
        out[written] = static_cast<char>(v >> 16);
        out[written + 1] = static_cast<char>((v >> 8) & 0xFF);
        out[written + 2] = static_cast<char>(v & 0xFF);
      }
      written += 3;
    }
    if ((seen & 0x80) != 0) {
      for (std::size_t k = g; k < end; ++k) {
        if (kDecode[byte_at(text, k)] == kNotBase64) return Err(invalid_symbol(k, byte_at(text, k)));
      }
    }
  }

  std::size_t symbols = 0;
  std::size_t pads = 0;
  std::size_t first_pad = 0;
  unsigned char last_symbol = 0;
  std::uint32_t morsels = 0;
  for (std::size_t i = body; i < n; ++i) {
    const unsigned char c = byte_at(text, i);
    const std::size_t in_group = i - body;
    if (c == kPad) {
      // "=" may follow only the second or third symbol of a group.
      if (in_group < 2) return Err(invalid_symbol(i, c));
      if (pads == 0) first_pad = i;
      ++pads;
      continue;
    }
    // A symbol after "=": the first "=" is what is out of place.
    if (pads > 0) return Err(invalid_symbol(first_pad, kPad));
    const unsigned char d = kDecode[c];
    if (d == kNotBase64) return Err(invalid_symbol(i, c));
    last_symbol = c;
    morsels |= static_cast<std::uint32_t>(d) << (26 - 6 * symbols);
    ++symbols;
  }

  if (n > 0 && symbols < 2) return Err(fmt::format("Invalid input length: {}", body + symbols));
  if ((pads + symbols) % 4 != 0) return Err(std::string("Invalid padding"));

  // 2, 3 or 4 symbols carry 1, 2 or 3 whole bytes; the bits below them must be zero.
  const std::size_t tail_bytes = symbols * 6 / 8;
  const std::uint32_t unused = ~0U >> (tail_bytes * 8);
  if ((morsels & unused) != 0) {
    return Err(fmt::format("Invalid last symbol {}, offset {}.", last_symbol, body + symbols - 1));
  }
  for (std::size_t k = 0; k < tail_bytes; ++k) {
    if constexpr (Write) out[written] = static_cast<char>((morsels >> (24 - 8 * k)) & 0xFF);
    ++written;
  }
  return written;
}

}  // namespace

Result<std::string> decode_base64(std::string_view text) {
  std::string out;
  out.resize(text.size() / 4 * 3 + 3);
  auto size = decode_base64_into<true>(text, out.data());
  if (!size) return Err(std::move(size.error()));
  out.resize(*size);
  return out;
}

Result<std::size_t> check_base64(std::string_view text) { return decode_base64_into<false>(text, nullptr); }

Result<void> decode_base64_pieces(std::string_view text, const std::function<bool(std::string_view)>& sink) {
  auto checked = check_base64(text);
  if (!checked) return Err(std::move(checked.error()));
  // Whole groups of four, so each piece decodes alone; the last piece takes the rest, padding and all.
  constexpr std::size_t kPiece = 64 * 1024;
  std::string bytes(kPiece / 4 * 3 + 3, '\0');
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t length = text.size() - at <= kPiece + 4 ? text.size() - at : kPiece;
    const auto size = decode_base64_into<true>(text.substr(at, length), bytes.data());
    if (!sink(std::string_view(bytes.data(), *size))) break;
    at += length;
  }
  return {};
}

std::string os_error_text(int errno_value) {
  char buffer[256];
  // The GNU strerror_r: answers a pointer to the text, which may or may not be `buffer`.
  const char* text = strerror_r(errno_value, buffer, sizeof buffer);
  return fmt::format("{} (os error {})", text, errno_value);
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string join_texts(const std::vector<std::string>& texts, std::string_view separator) {
  std::string out;
  for (const std::string& text : texts) {
    if (!out.empty()) out += separator;
    out += text;
  }
  return out;
}

std::vector<std::string_view> split_trimmed(std::string_view text, char separator) {
  std::vector<std::string_view> fields;
  for (;;) {
    const std::size_t end = text.find(separator);
    fields.push_back(trim(text.substr(0, end)));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return fields;
}

namespace {

// The length of the sequence that `lead` starts, or 0 when it can start none.
std::size_t sequence_length(unsigned char lead) {
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

// Whether `second` may follow `lead` (the narrower ranges exclude overlong forms, surrogates and
// code points above U+10FFFF).
bool second_fits(unsigned char lead, unsigned char second) {
  switch (lead) {
    // clang-format off
    case 0xE0: return second >= 0xA0 && second <= 0xBF;
    case 0xED: return second >= 0x80 && second <= 0x9F;
    case 0xF0: return second >= 0x90 && second <= 0xBF;
    case 0xF4: return second >= 0x80 && second <= 0x8F;
    default: return second >= 0x80 && second <= 0xBF;
      // clang-format on
  }
}

}  // namespace

std::size_t utf8_incomplete_tail(std::string_view bytes) {
  const std::size_t look = std::min<std::size_t>(3, bytes.size());
  for (std::size_t back = 1; back <= look; ++back) {
    const std::size_t at = bytes.size() - back;
    const auto lead = static_cast<unsigned char>(bytes[at]);
    if (lead >= 0x80 && lead <= 0xBF) continue;  // a continuation byte: the lead is further back
    const std::size_t need = sequence_length(lead);
    if (need <= back) return 0;
    if (back >= 2 && !second_fits(lead, static_cast<unsigned char>(bytes[at + 1]))) return 0;
    return back;
  }
  return 0;
}

std::string Utf8Pieces::feed(std::string_view piece) {
  std::string bytes = std::move(carry_);
  carry_.clear();
  bytes.append(piece);
  const std::size_t tail = utf8_incomplete_tail(bytes);
  carry_.assign(bytes, bytes.size() - tail, tail);
  bytes.resize(bytes.size() - tail);
  return lossy_utf8(bytes);
}

std::string Utf8Pieces::finish() {
  std::string rest = lossy_utf8(carry_);
  carry_.clear();
  return rest;
}

}  // namespace quillark
