// The output cap and the size text that every tool reply shares.
//
// `truncate_chars` keeps a reply below a number of characters (Unicode scalar values) and says so
// in the reply; `format_size` writes a byte count as the listings show it. Pure functions, safe from
// any thread; they never fail.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quillark {

// "\n……（内容太长，已截断，只显示前 {} 字）" with the limit.
std::string truncation_note(std::uint64_t limit);

// `text` unchanged when it holds at most `limit` characters; else its first `limit` characters
// followed by `truncation_note(limit)`. The cut never splits a character (ill-formed bytes count one
// character each).
std::string truncate_chars(std::string text, std::uint64_t limit);

// Characters (scalar values) in UTF-8 `text`; an ill-formed byte counts as one.
std::uint64_t count_chars(std::string_view text);

// "{} B" below 1 KiB, "{:.0} KB" below 1 MiB, "{:.1} MB" below 1 GiB, else "{:.1} GB"; ties round
// to the even digit.
std::string format_size(std::uint64_t bytes);

}  // namespace quillark
