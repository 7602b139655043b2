// JSON values, the texts that describe them in error messages, and the one JSON writer.
//
// `Json` keeps members in the order they were inserted: records are written with their keys in the
// order their formats specify, and the strict reader (util/json_reader.h) keeps the order of the text
// it read.
//
// Writing. Both writers give the same bytes for strings and numbers:
// - strings in double quotes; `"` and `\` escaped with a backslash; backspace, tab, line feed, form
//   feed and carriage return as \b \t \n \f \r; every other byte below 0x20 as \u00xx (lower-case
//   hex); everything else as raw UTF-8, the slash and 0x7F included. A string that is not valid UTF-8
//   has each ill-formed part written as U+FFFD, so whatever is written reads back.
// - integers in decimal; floating-point numbers in the shortest form that reads back to the same
//   double, a whole number keeping ".0" (8.0), in exponent form when the magnitude is at least 1e16
//   or below 1e-5 ("1e+16", "1.5e-7": a one-digit mantissa has no point, the exponent always has its
//   sign and no leading zeros). A number that is not finite is written null.
// The writers never fail, never throw (beyond std::bad_alloc) and depend on nothing but their input:
// safe from any thread.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace quillark {

using Json = nlohmann::ordered_json;

// How error texts name a value that was found: "null", "boolean `true`", "integer `5`",
// "floating point `1.5`", "string \"abc\"", "sequence" or "map". A floating-point number is always
// shown in plain decimal with a point, never in exponent form ("floating point `8686.0`",
// "floating point `0.00000015`"); a string is shown with the writers' escapes.
std::string describe_value(const Json& value);

// The pretty form: two-space indentation; every element and member on its own line; the closing
// bracket or brace on its own line at the indentation of the line that opened it; "key": value with
// one space after the colon; "[]" and "{}" for empty containers; no line feed after the last byte.
std::string write_json_pretty(const Json& value);

// The compact form: the same values without any white space between tokens.
std::string write_json_compact(const Json& value);

// A 32-bit float as a JSON number that both writers print in the float's own shortest form: 0.1f is
// written 0.1, not 0.10000000149011612. The value held is the double nearest to that decimal form, so
// reading it back as f64 and narrowing to float gives `value` again. Not finite: null.
Json json_f32(float value);

// A 64-bit float as JSON: null for NaN and the infinities, which JSON cannot carry.
Json json_finite(double value);

// The longest text a record the program stores takes from the page (a setting, a provider's key or
// address): far above any path, address, key or argument list, far below what would bloat the file.
inline constexpr std::size_t kMaxStoredTextBytes = 64 * 1024;

// The key of the first member, in document order at any depth, whose text (or whose own key) is longer
// than `max_bytes`; "" for such a text outside any member; nothing when every text fits (pure).
std::optional<std::string> oversized_text(const Json& value, std::size_t max_bytes);

// The value, or null when there is none.
template <class T>
Json json_optional(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

}  // namespace quillark
