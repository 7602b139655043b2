// Text helpers every area shares: lossy UTF-8, Unicode white-space trimming, unsigned numbers, strict
// Base64 and the one readable form of an operating-system error.
//
// All functions are pure: they never touch the disk, never block, never throw (beyond std::bad_alloc)
// and do not depend on the locale. Safe from any thread.
#pragma once

#include <algorithm>
#include <charconv>
#include <concepts>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace quillark {

// ---- UTF-8 ----

// True when `bytes` is well-formed UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF,
// no truncated sequence).
bool is_valid_utf8(std::string_view bytes);

// `bytes` as valid UTF-8: every ill-formed part becomes U+FFFD. One U+FFFD stands for each maximal
// subpart (the longest prefix of a well-formed sequence that is followed by a byte that cannot
// continue it, or by the end), and for each byte that can start no sequence at all; this is the
// practice of the Unicode standard and of WHATWG decoders. Valid input is returned unchanged.
std::string lossy_utf8(std::string_view bytes);

// How many bytes (0 to 3) at the end of `bytes` are the well-formed start of a character that is not
// complete: what a reader of UTF-8 in pieces holds back until the next piece.
std::size_t utf8_incomplete_tail(std::string_view bytes);

// Decodes UTF-8 that arrives in pieces (a pipe, a response body): a character split between two
// pieces comes out whole instead of as two U+FFFD. Holds at most three bytes between calls. Not
// thread-safe; one per stream.
class Utf8Pieces {
 public:
  // `piece`, after what was held back, as valid UTF-8 (ill-formed parts as in `lossy_utf8`); an
  // incomplete but so far well-formed sequence at its end is held back for the next piece.
  std::string feed(std::string_view piece);
  // What is held back, as U+FFFD: the stream ended inside a character. Empty when nothing is held.
  std::string finish();

 private:
  std::string carry_;
};

// ---- White space ----

// True for the code points with the Unicode White_Space property: U+0009..000D, 0020, 0085, 00A0,
// 1680, 2000..200A, 2028, 2029, 202F, 205F, 3000.
bool is_white_space(char32_t c);

// `text` (UTF-8) without leading, trailing or both kinds of White_Space code points. The result views
// `text`. Bytes that are not well-formed UTF-8 are never removed.
std::string_view trim_start(std::string_view text);
std::string_view trim_end(std::string_view text);
std::string_view trim(std::string_view text);

// True when `text` holds nothing but White_Space (or nothing at all).
bool is_blank(std::string_view text);

// True when `part` occurs in `text`.
inline bool contains_text(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// True when one of `texts` is `text`.
inline bool holds_text(const std::vector<std::string>& texts, std::string_view text) {
  return std::find(texts.begin(), texts.end(), text) != texts.end();
}

// ---- ASCII case ----

// Letters A to Z lowered; every other byte unchanged, so UTF-8 text stays intact.
std::string ascii_lower(std::string_view text);

// ---- Numbers ----

// The whole of `text` read as an unsigned number of type T: digits of `base` (10 or 16) after one
// optional "+". None for an empty text, any other character (white space, "-", "0x") and a number
// that does not fit in T.
template <std::unsigned_integral T>
std::optional<T> parse_unsigned(std::string_view text, int base = 10) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  T value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// ---- Lines ----

// The lines of `text`, split at "\n", each without its line end ("\r\n" counts as one). A final line
// end starts no further line; empty text has no lines. The views point into `text`.
std::vector<std::string_view> split_lines(std::string_view text);

// `texts` one after another with `separator` between each two.
std::string join_texts(const std::vector<std::string>& texts, std::string_view separator);

// The fields of `text` between each `separator`, each trimmed of white space; a text without the
// separator is one field. The views point into `text`.
std::vector<std::string_view> split_trimmed(std::string_view text, char separator);

// ---- Base64 (RFC 4648, standard alphabet) ----

// Base64 of `bytes` with "=" padding.
std::string encode_base64(std::string_view bytes);
// The same appended to `out` (no second copy of a large text).
void append_base64(std::string& out, std::string_view bytes);

// The bytes that strict Base64 `text` encodes. Padding is required, "=" may stand only at the end,
// no character outside the alphabet is skipped (white space included) and a last symbol whose unused
// bits are not zero is refused. Empty text decodes to no bytes. The error is one of
//   "Invalid symbol {byte}, offset {offset}."       a byte outside the alphabet, or a misplaced "="
//   "Invalid last symbol {byte}, offset {offset}."  the last symbol has non-zero unused bits
//   "Invalid input length: {length}"                one symbol left over after the last group of four
//   "Invalid padding"                               symbols and "=" do not fill whole groups of four
// with the byte's value in decimal and its zero-based offset in `text`. Where a text has several
// faults the one reported is fixed: a byte outside the alphabet that ends a text whose length is one
// more than a multiple of four is reported first; then the groups are read front to back.
Result<std::string> decode_base64(std::string_view text);
// The number of bytes `text` decodes to, or the error `decode_base64` gives; nothing is decoded.
Result<std::size_t> check_base64(std::string_view text);
// `text` decoded piece after piece, for output too large to hold at once: `sink` gets the bytes in
// order, at most 48 KiB at a time, and only after the whole text has passed `check_base64` (whose
// error is then the result, before any piece). `sink` answering false stops the decoding.
Result<void> decode_base64_pieces(std::string_view text, const std::function<bool(std::string_view)>& sink);

// ---- Operating-system errors ----

// The readable text of an errno value in the form the whole program shows, e.g.
// "No such file or directory (os error 2)".
std::string os_error_text(int errno_value);

}  // namespace quillark
