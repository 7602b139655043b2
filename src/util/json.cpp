/*
 * Turns JSON trees into text, words single values for error messages, makes JSON numbers from
 * floats and searches trees for overlong text. Both public writers start one recursive walk that
 * appends to a single string, and differ only in the indent they pass. A double is first split
 * into sign, digits and power of ten, then laid out as plain decimal or in exponent form. Error
 * wording shares the number and string helpers but picks its own layout for floats. Nothing is
 * kept between calls.
 */
#include "util/json.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

namespace quillark {
namespace {

// The shortest decimal digits of a finite, non-zero double that read back to it, with the power of
// ten of the first digit: 1.5e-7 gives {"15", -7}, 8686.0 gives {"8686", 3}.
struct ShortestDigits {
  bool negative = false;
  // Significant digits only, without a point or sign; the layout functions read the first one
  // unchecked, so it must not be empty.
  std::string digits;
  int exponent = 0;
};

// Prints the value in scientific form and takes that text apart. The value must be finite: "inf"
// and "nan" have no 'e' to split at.
ShortestDigits shortest_digits(double value) {
  char buffer[64];
  // With no precision given, to_chars picks the fewest digits that read back to the same double;
  // 24 characters is the longest such text, so the buffer cannot run out.
  const auto done = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  const std::string_view text(buffer, static_cast<std::size_t>(done.ptr - buffer));  // "-1.5e-07"
  ShortestDigits out;
  std::size_t i = 0;
  if (text[i] == '-') {
    out.negative = true;
    ++i;
  }
  const std::size_t e = text.find('e');
  for (; i < e; ++i) {
    if (text[i] != '.') out.digits += text[i];
  }
  const std::string_view exponent = text.substr(e + 1);
  // from_chars accepts a minus sign but no plus, so "+03" is read from its first digit; leading
  // zeros are harmless.
  const std::size_t skip = exponent.front() == '+' ? 1 : 0;
  std::from_chars(exponent.data() + skip, exponent.data() + exponent.size(), out.exponent);
  return out;
}

// Plain decimal with a point: {"15", -7} -> "0.00000015", {"8", 0} -> "8.0", {"1", 16} ->
// "10000000000000000.0".
std::string plain_decimal(const ShortestDigits& d) {
  std::string out = d.negative ? "-" : "";
  if (d.exponent < 0) {
    out += "0.";
    // The first digit of exponent -7 stands in the seventh decimal place, so six zeros come before
    // it.
    out.append(static_cast<std::size_t>(-d.exponent - 1), '0');
    out += d.digits;
    return out;
  }
  // Digits before the point: {"12345", 2} has three and gives "123.45", while {"8", 2} is padded
  // with zeros to "800.0".
  const auto whole = static_cast<std::size_t>(d.exponent) + 1;
  if (d.digits.size() <= whole) {
    out += d.digits;
    out.append(whole - d.digits.size(), '0');
    out += ".0";
  } else {
    out.append(d.digits, 0, whole);
    out += '.';
    out.append(d.digits, whole);
  }
  return out;
}

// Exponent form: {"1", 16} -> "1e+16", {"15", -7} -> "1.5e-7".
std::string exponent_form(const ShortestDigits& d) {
  std::string out = d.negative ? "-" : "";
  out += d.digits[0];
  if (d.digits.size() > 1) {
    out += '.';
    out.append(d.digits, 1);
  }
  out += d.exponent < 0 ? "e-" : "e+";
  out += std::to_string(d.exponent < 0 ? -d.exponent : d.exponent);
  return out;
}

// A finite double as the writers print it.
std::string format_double(double value) {
  // Negative zero compares equal to 0.0, so only its sign bit tells the two apart.
  if (value == 0.0) return std::signbit(value) ? "-0.0" : "0.0";
  const ShortestDigits d = shortest_digits(value);
  // The shortest digits' leading power of ten is the magnitude's: plain decimal for [1e-5, 1e16).
  if (d.exponent < -5 || d.exponent >= 16) return exponent_form(d);
  return plain_decimal(d);
}

void write_string(std::string& out, const Json& string_value) {
  // The library's escaping is exactly the one the files need (see the header); `replace` turns
  // ill-formed UTF-8 into U+FFFD instead of throwing.
  out += string_value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Wraps the name in a string value so that names and values share one escaping path.
void write_key(std::string& out, const std::string& key) { write_string(out, Json(key)); }

void write_number(std::string& out, const Json& value) {
  char buffer[32];
  std::to_chars_result done{};
  // The unsigned test comes first because is_number_integer is true for unsigned values too;
  // reading those as signed would be wrong for values above the signed maximum.
  if (value.is_number_unsigned()) {
    done = std::to_chars(buffer, buffer + sizeof buffer, value.get_ref<const Json::number_unsigned_t&>());
  } else if (value.is_number_integer()) {
    done = std::to_chars(buffer, buffer + sizeof buffer, value.get_ref<const Json::number_integer_t&>());
  } else {
    const double d = value.get_ref<const Json::number_float_t&>();
    out += std::isfinite(d) ? format_double(d) : "null";
    return;
  }
  out.append(buffer, done.ptr);
}

void newline(std::string& out, int indent, int depth) {
  out += '\n';
  out.append(static_cast<std::size_t>(indent * depth), ' ');
}

// indent < 0: compact.
void write_value(std::string& out, const Json& value, int indent, int depth) {
  // Each nested container is one more level of recursion, so stack use grows with the depth of the
  // tree.
  switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
    case Json::value_t::binary:
      out += "null";
      return;
    case Json::value_t::boolean:
      out += value.get<bool>() ? "true" : "false";
      return;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      write_number(out, value);
      return;
    case Json::value_t::string:
      write_string(out, value);
      return;
    case Json::value_t::array: {
      if (value.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      bool first = true;
      for (const Json& element : value) {
        // The comma goes before each element except the first, so none trails before the closing
        // bracket.
        if (!first) out += ',';
        first = false;
        if (indent >= 0) newline(out, indent, depth + 1);
        write_value(out, element, indent, depth + 1);
      }
      // Uses the container's own depth, one less than its elements', to line the bracket up with
      // the opening line.
      if (indent >= 0) newline(out, indent, depth);
      out += ']';
      return;
    }
    case Json::value_t::object: {
      if (value.empty()) {
        out += "{}";
        return;
      }
      out += '{';
      bool first = true;
      // Iterates the member list itself, so a tree that holds a repeated name writes both members.
      for (const auto& [key, member] : value.get_ref<const Json::object_t&>()) {
        if (!first) out += ',';
        first = false;
        if (indent >= 0) newline(out, indent, depth + 1);
        write_key(out, key);
        out += indent >= 0 ? ": " : ":";
        write_value(out, member, indent, depth + 1);
      }
      if (indent >= 0) newline(out, indent, depth);
      out += '}';
      return;
    }
  }
}

}  // namespace

// Floats go straight to plain_decimal, past the exponent-form choice in format_double: 1e16 is
// described as "10000000000000000.0" but written as "1e+16".
std::string describe_value(const Json& value) {
  switch (value.type()) {
    case Json::value_t::boolean:
      return fmt::format("boolean `{}`", value.get<bool>());
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: {
      std::string number;
      write_number(number, value);
      return fmt::format("integer `{}`", number);
    }
    case Json::value_t::number_float: {
      const double d = value.get_ref<const Json::number_float_t&>();
      // NaN and the infinities are named here, before shortest_digits, which needs a finite value.
      if (std::isnan(d)) return "floating point `NaN`";
      if (std::isinf(d)) return d < 0 ? "floating point `-inf`" : "floating point `inf`";
      if (d == 0.0) return std::signbit(d) ? "floating point `-0.0`" : "floating point `0.0`";
      return fmt::format("floating point `{}`", plain_decimal(shortest_digits(d)));
    }
    case Json::value_t::string: {
      std::string quoted;
      write_string(quoted, value);
      return "string " + quoted;
    }
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    case Json::value_t::null:
    case Json::value_t::discarded:
    case Json::value_t::binary:
      break;
  }
  return "null";
}

std::string write_json_pretty(const Json& value) {
  std::string out;
  write_value(out, value, 2, 0);
  return out;
}

std::string write_json_compact(const Json& value) {
  std::string out;
  // A negative indent turns off both the line breaks and the space after a colon.
  write_value(out, value, -1, 0);
  return out;
}

Json json_finite(double value) { return std::isfinite(value) ? Json(value) : Json(nullptr); }

// Goes through text on purpose: 0.1f prints as "0.1", which is then parsed as a double. A direct
// conversion would keep the float's binary error and show it as extra digits.
Json json_f32(float value) {
  if (!std::isfinite(value)) return Json(nullptr);
  char buffer[32];
  const auto done = std::to_chars(buffer, buffer + sizeof buffer, value);  // the float's shortest form
  double widened = 0.0;
  std::from_chars(buffer, done.ptr, widened);
  return Json(widened);
}

namespace {

// Depth-first search; `key` is the name of the nearest enclosing member. Array elements inherit
// it, so a long text in {"args": ["..."]} is reported as "args".
std::optional<std::string> oversized_below(const Json& value, std::size_t max_bytes, const std::string& key) {
  if (value.is_string()) {
    // Sizes are in bytes, and a text of exactly `max_bytes` still fits.
    if (value.get_ref<const std::string&>().size() > max_bytes) return key;
  } else if (value.is_object()) {
    for (const auto& [member, inner] : value.items()) {
      // A name is checked before its value, and an overlong one is reported by its first 64 bytes
      // so that the result stays short.
      if (member.size() > max_bytes) return member.substr(0, 64);
      if (auto found = oversized_below(inner, max_bytes, member)) return found;
    }
  } else if (value.is_array()) {
    for (const Json& inner : value) {
      if (auto found = oversized_below(inner, max_bytes, key)) return found;
    }
  }
  // Numbers, booleans and null carry no text, so they end up here as fitting.
  return std::nullopt;
}

}  // namespace

std::optional<std::string> oversized_text(const Json& value, std::size_t max_bytes) {
  return oversized_below(value, max_bytes, "");
}

}  // namespace quillark
