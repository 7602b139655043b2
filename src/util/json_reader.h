// The strict JSON reader: text to `Json`, and records read from `Json` with the program's error texts.
//
// Every file, reply and argument the program reads as a record goes through here, so all of them
// refuse the same things with the same words.
//
// Text (`parse_json`, `JsonDocument::parse`) is strict JSON: no comments, no byte-order mark, nothing
// but white space (space, tab, line feed, carriage return) after the value, arrays and objects at most
// 128 levels deep. Integers stay integers (number_integer / number_unsigned); a number written with a
// fraction or an exponent is a float (8686.0 and 8.686e3 are floats); an integer too large for 64 bits
// becomes a float. Errors read "<what> at line L column C", <what> being one of
//   "EOF while parsing a value" / "... a list" / "... an object" / "... a string",
//   "expected value", "expected ident" (a broken true/false/null), "key must be a string",
//   "expected `:`", "expected `,` or `]`", "expected `,` or `}`", "trailing comma",
//   "trailing characters", "recursion limit exceeded", "invalid number", "number out of range",
//   "invalid escape", "lone leading surrogate in hex escape", "invalid unicode code point",
//   "control character (\u0000-\u001F) found while parsing a string".
// Lines are 1-based; the column is the 1-based byte column of the last byte read when reading
// stopped: the offending byte, or for an unexpected end the last byte of the text (column 0 when the
// text ends right after a line feed, or is empty).
//
// Repeated member names. `parse_json` gives an ordinary tree: a later member replaces the value of an
// earlier one of the same name, at the earlier one's place. `JsonDocument` keeps both members, in text
// order, in the object's member list (ordered_map is a vector of pairs): iteration sees both, while
// lookups by name (`find`, `[]`, `at`, `value`) see the first. That lets a record refuse a repeated
// field ("duplicate field `{}`") while a map-valued field keeps the later value (`map_of`). Never
// look a member up by name in a document's tree; read it with a reader.
//
// Records. A reader is any callable `ReadResult<T>(const Json&)`: the primitives below, the
// combinators (`list_of`, `map_of`, `optional_of`, `pair_of`) and `RecordReader<R>`, which reads the
// object form (by name, unknown names ignored, missing fields keep the start value or fail when
// required) and the by-position array form from one field table. Readers are pure functions over the
// tree: they never parse, never throw (beyond std::bad_alloc), never touch the disk, and are safe from
// any thread; a RecordReader is immutable once built and may be shared.
//
// Where a reader error lies in a text: a wrong type or value at the last byte of that value; a repeated
// field at the closing quote of its name; a missing field or a short array at the closing brace or
// bracket of its record; an element past the end of a record at the first byte of that element. A
// reader error is found after the whole text has been read, so a text that has both a record error and
// a later syntax error reports the syntax error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "util/json.h"
#include "util/result.h"

namespace quillark {

// ---- Text ----

// `text` as a JSON value (see above for the rules and the error texts). Repeated member names keep the
// later value.
Result<Json> parse_json(std::string_view text);

// ---- Reader errors ----

// Why a reader refused a value, and which value: the place in a text is found from `at` afterwards,
// so readers stay free of positions.
struct ReadError {
  enum class Kind {
    value,          // `message` is about the value `at`
    member_name,    // `message` is about the name of member #`index` of the object `at`
    extra_element,  // the array `at` has elements past the end of its record, from #`index` on; the
                    // message depends on the source (see `error_text` and `JsonDocument`)
  };
  Kind kind = Kind::value;
  std::string message;
  const Json* at = nullptr;
  std::size_t index = 0;
};

template <class T>
using ReadResult = tl::expected<T, ReadError>;

// The error text for a value that was not read from text (a command argument): the message alone,
// and for an array too long for its record "invalid length {length}, expected fewer elements in
// array".
std::string error_text(const ReadError& error);

// The messages every reader words the same way.
// "invalid type: {describe_value(found)}, expected {expected}"
tl::unexpected<ReadError> invalid_type(const Json& found, std::string_view expected);
// "invalid value: {describe_value(found)}, expected {expected}"
tl::unexpected<ReadError> invalid_value(const Json& found, std::string_view expected);
// "invalid length {length}, expected {expected}", about the array `array`
tl::unexpected<ReadError> invalid_length(const Json& array, std::size_t length, std::string_view expected);
// "missing field `{key}`", about the object `object`
tl::unexpected<ReadError> missing_field(const Json& object, std::string_view key);
// "duplicate field `{key}`", about the name of member #`member` of `object`
tl::unexpected<ReadError> duplicate_field(const Json& object, std::size_t member, std::string_view key);
// Elements of `array` from #`first_extra` on lie past the end of its record.
tl::unexpected<ReadError> too_many_elements(const Json& array, std::size_t first_extra);

// ---- Primitive readers; the expected texts are in quotes ----

ReadResult<std::string> read_string(const Json& value);  // "a string"
ReadResult<bool> read_bool(const Json& value);           // "a boolean"
// Integers written without fraction or exponent. Out of range (negative included): "invalid value:
// integer `{}`, expected u16"; a float, even 8686.0: "invalid type: floating point `8686.0`, ...".
ReadResult<std::uint8_t> read_u8(const Json& value);    // "u8"
ReadResult<std::uint16_t> read_u16(const Json& value);  // "u16"
ReadResult<std::uint32_t> read_u32(const Json& value);  // "u32"
ReadResult<std::uint64_t> read_u64(const Json& value);  // "u64"
ReadResult<std::int64_t> read_i64(const Json& value);   // "i64"
ReadResult<double> read_f64(const Json& value);         // "f64"; any number, an integer included
// Any number that rounds to a finite 32-bit float, an integer included. The shortest form of FLT_MAX,
// 3.4028235e+38, lies a little above it and reads back; from FLT_MAX plus half a unit in its last place
// on, a number would round to infinity: "invalid value: floating point `{}`, expected f32". A value
// that is no number: the "f64" text.
ReadResult<float> read_f32(const Json& value);
// Any value, as it stands (repeated member names collapsed, the later value kept).
ReadResult<Json> read_any(const Json& value);

// ---- Combinators ----

template <class Reader>
using reader_value_t = typename std::invoke_result_t<const Reader&, const Json&>::value_type;

// An array whose every element `element` reads: "a sequence".
template <class Reader>
auto list_of(Reader element) {
  return [element = std::move(element)](const Json& value) -> ReadResult<std::vector<reader_value_t<Reader>>> {
    if (!value.is_array()) return invalid_type(value, "a sequence");
    std::vector<reader_value_t<Reader>> out;
    out.reserve(value.size());
    for (const Json& item : value) {
      auto read = element(item);
      if (!read) return tl::unexpected(std::move(read.error()));
      out.push_back(std::move(*read));
    }
    return out;
  };
}

// An object whose every member value `element` reads: "a map". Every value is checked in text order;
// of a name given twice the later value stays. `Map` is std::map, std::unordered_map or the like.
template <template <class...> class Map = std::map, class Reader>
auto map_of(Reader element) {
  using Out = Map<std::string, reader_value_t<Reader>>;
  return [element = std::move(element)](const Json& value) -> ReadResult<Out> {
    if (!value.is_object()) return invalid_type(value, "a map");
    Out out;
    for (const auto& [key, item] : value.get_ref<const Json::object_t&>()) {
      auto read = element(item);
      if (!read) return tl::unexpected(std::move(read.error()));
      out.insert_or_assign(key, std::move(*read));
    }
    return out;
  };
}

// null gives none; any other value is read by `inner`.
template <class Reader>
auto optional_of(Reader inner) {
  return [inner = std::move(inner)](const Json& value) -> ReadResult<std::optional<reader_value_t<Reader>>> {
    if (value.is_null()) return std::nullopt;
    auto read = inner(value);
    if (!read) return tl::unexpected(std::move(read.error()));
    return std::optional<reader_value_t<Reader>>(std::move(*read));
  };
}

// An array of exactly two elements: "a tuple of size 2". A shorter one fails with "invalid length
// {n}, expected a tuple of size 2" once its elements have been read; a longer one as an array past
// the end of its record.
template <class FirstReader, class SecondReader>
auto pair_of(FirstReader first, SecondReader second) {
  using Out = std::pair<reader_value_t<FirstReader>, reader_value_t<SecondReader>>;
  return [first = std::move(first), second = std::move(second)](const Json& value) -> ReadResult<Out> {
    constexpr std::string_view kExpected = "a tuple of size 2";
    if (!value.is_array()) return invalid_type(value, kExpected);
    if (value.empty()) return invalid_length(value, 0, kExpected);
    auto a = first(value[0]);
    if (!a) return tl::unexpected(std::move(a.error()));
    if (value.size() < 2) return invalid_length(value, 1, kExpected);
    auto b = second(value[1]);
    if (!b) return tl::unexpected(std::move(b.error()));
    if (value.size() > 2) return too_many_elements(value, 2);
    return Out(std::move(*a), std::move(*b));
  };
}

// The reader a field of type T gets when its table entry names none.
template <class T>
struct DefaultReader;
template <>
struct DefaultReader<std::string> {
  ReadResult<std::string> operator()(const Json& v) const { return read_string(v); }
};
template <>
struct DefaultReader<bool> {
  ReadResult<bool> operator()(const Json& v) const { return read_bool(v); }
};
template <>
struct DefaultReader<std::uint8_t> {
  ReadResult<std::uint8_t> operator()(const Json& v) const { return read_u8(v); }
};
template <>
struct DefaultReader<std::uint16_t> {
  ReadResult<std::uint16_t> operator()(const Json& v) const { return read_u16(v); }
};
template <>
struct DefaultReader<std::uint32_t> {
  ReadResult<std::uint32_t> operator()(const Json& v) const { return read_u32(v); }
};
template <>
struct DefaultReader<std::uint64_t> {
  ReadResult<std::uint64_t> operator()(const Json& v) const { return read_u64(v); }
};
template <>
struct DefaultReader<std::int64_t> {
  ReadResult<std::int64_t> operator()(const Json& v) const { return read_i64(v); }
};
template <>
struct DefaultReader<float> {
  ReadResult<float> operator()(const Json& v) const { return read_f32(v); }
};
template <>
struct DefaultReader<double> {
  ReadResult<double> operator()(const Json& v) const { return read_f64(v); }
};
template <>
struct DefaultReader<Json> {
  ReadResult<Json> operator()(const Json& v) const { return read_any(v); }
};
template <class T>
struct DefaultReader<std::vector<T>> {
  auto operator()(const Json& v) const { return list_of(DefaultReader<T>{})(v); }
};
template <class T>
struct DefaultReader<std::optional<T>> {
  auto operator()(const Json& v) const { return optional_of(DefaultReader<T>{})(v); }
};
template <class T>
struct DefaultReader<std::map<std::string, T>> {
  auto operator()(const Json& v) const { return map_of<std::map>(DefaultReader<T>{})(v); }
};
template <class T>
struct DefaultReader<std::unordered_map<std::string, T>> {
  auto operator()(const Json& v) const { return map_of<std::unordered_map>(DefaultReader<T>{})(v); }
};
template <class A, class B>
struct DefaultReader<std::pair<A, B>> {
  auto operator()(const Json& v) const { return pair_of(DefaultReader<A>{}, DefaultReader<B>{})(v); }
};

// ---- Records ----

// One entry of a record's field table: the member name, whether a record without it fails, and how
// its value is read into the record.
template <class R>
struct Field {
  std::string key;
  bool required = false;
  std::function<ReadResult<void>(const Json&, R&)> read;
};

namespace json_detail {
template <class R, class T, class Reader>
Field<R> make_field(std::string key, bool required, T R::*member, Reader reader) {
  return Field<R>{std::move(key), required,
                  [member, reader = std::move(reader)](const Json& value, R& out) -> ReadResult<void> {
                    auto read = reader(value);
                    if (!read) return tl::unexpected(std::move(read.error()));
                    out.*member = std::move(*read);
                    return {};
                  }};
}
}  // namespace json_detail

// A field that keeps the record's start value when the member is absent.
template <class R, class T, class Reader = DefaultReader<T>>
Field<R> field(std::string key, T R::*member, Reader reader = {}) {
  return json_detail::make_field(std::move(key), false, member, std::move(reader));
}

// A field without which the record fails: "missing field `{key}`", or in the array form "invalid
// length {n}, expected struct {Name} with {K} elements".
template <class R, class T, class Reader = DefaultReader<T>>
Field<R> required_field(std::string key, T R::*member, Reader reader = {}) {
  return json_detail::make_field(std::move(key), true, member, std::move(reader));
}

// Reads a record R from its field table, in declaration order:
//   RecordReader<GpuOverride> reader("GpuOverride", {
//       required_field("vendor", &GpuOverride::vendor),
//       required_field("name", &GpuOverride::name),
//       required_field("vram_gb", &GpuOverride::vram_gb)});
// Object form: members in any order; an unknown name is ignored whatever its value; a field given twice
// fails with "duplicate field `{}`" at once; a value that breaks its field's rule fails at once; then
// the first required field that is absent (in table order) fails with "missing field `{}`"; absent
// optional fields keep their value in `start`.
// Array form: element i is field i; when the array ends early the remaining fields keep their start
// value, unless one of them is required ("invalid length {n}, expected struct {Name} with {K}
// elements"); an element past the last field fails (see ReadError::Kind::extra_element).
// Any other value: "invalid type: {}, expected struct {Name}".
// Copies share one immutable table. Build a reader once, where it is first needed (a function-local
// static), rather than as a global that another file's globals might use before it exists.
template <class R>
class RecordReader {
 public:
  RecordReader(std::string name, std::vector<Field<R>> fields, R start = R{})
      : table_(std::make_shared<const Table>(std::move(name), std::move(fields), std::move(start))) {}

  ReadResult<R> operator()(const Json& value) const {
    if (value.is_object()) return read_object(value);
    if (value.is_array()) return read_array(value);
    return invalid_type(value, table_->expected);
  }

 private:
  struct Table {
    Table(std::string name, std::vector<Field<R>> fields_in, R start_in)
        : expected("struct " + name),
          expected_length("struct " + name + " with " + std::to_string(fields_in.size()) + " elements"),
          fields(std::move(fields_in)),
          start(std::move(start_in)) {
      for (std::size_t i = 0; i < fields.size(); ++i) index.emplace(fields[i].key, i);
    }
    std::string expected;
    std::string expected_length;
    std::vector<Field<R>> fields;
    std::unordered_map<std::string_view, std::size_t> index;  // views into `fields`, never resized
    R start;
  };

  ReadResult<R> read_object(const Json& object) const {
    R out = table_->start;
    std::vector<bool> seen(table_->fields.size(), false);
    std::size_t member = 0;
    for (const auto& [key, value] : object.get_ref<const Json::object_t&>()) {
      const auto found = table_->index.find(key);
      if (found != table_->index.end()) {
        const std::size_t i = found->second;
        if (seen[i]) return duplicate_field(object, member, key);
        seen[i] = true;
        auto read = table_->fields[i].read(value, out);
        if (!read) return tl::unexpected(std::move(read.error()));
      }
      ++member;
    }
    for (std::size_t i = 0; i < table_->fields.size(); ++i) {
      if (table_->fields[i].required && !seen[i]) return missing_field(object, table_->fields[i].key);
    }
    return out;
  }

  ReadResult<R> read_array(const Json& array) const {
    R out = table_->start;
    const auto& fields = table_->fields;
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (i >= array.size()) {
        for (std::size_t j = i; j < fields.size(); ++j) {
          if (fields[j].required) return invalid_length(array, array.size(), table_->expected_length);
        }
        return out;
      }
      auto read = fields[i].read(array[i], out);
      if (!read) return tl::unexpected(std::move(read.error()));
    }
    if (array.size() > fields.size()) return too_many_elements(array, fields.size());
    return out;
  }

  std::shared_ptr<const Table> table_;
};

// ---- Reading from text and from values ----

// A text parsed for record reading: it keeps repeated member names (see above) and where each value
// stood, so a reader error can be told with its line and column. The tree's nodes keep their
// addresses for the life of the document (also when the document is moved).
class JsonDocument {
 public:
  // How a string of many KiB of plain characters (printable ASCII, no backslash: a picture's Base64,
  // say) gets into the tree: `copied` like every other string; `left_in_text`, for texts that
  // outlive the document and carry such strings by the MiB, as an empty string whose content
  // `string_text` gives from the text, never copied.
  enum class LongStrings { copied, left_in_text };
  static Result<JsonDocument> parse(std::string_view text, LongStrings long_strings = LongStrings::copied);

  const Json& root() const { return *root_; }

  // The content of `value`, a string node of this document: its text in the tree, or for a long
  // string left in the text, its place there.
  std::string_view string_text(const Json& value) const;

  // "{message} at line L column C". An array too long for its record reads "trailing characters".
  // An error about a value that is not a node of this document is placed at the end of the text.
  std::string error_text(const ReadError& error) const;

  // Where each value and member name stood: byte offsets, values and names numbered in text order.
  struct Places {
    std::vector<std::size_t> value_starts;  // first byte of each value
    std::vector<std::size_t> value_ends;    // one past its last byte
    std::vector<std::size_t> name_ends;     // one past the closing quote of each member name
  };

 private:
  JsonDocument() = default;
  std::vector<std::size_t> line_breaks_;  // offsets of the text's line feeds: places without a copy of it
  std::size_t text_size_ = 0;
  std::string_view text_;  // with LongStrings::left_in_text only
  std::unique_ptr<Json> root_;
  Places places_;
};

// Parses `text` and reads it with `reader`; errors carry their line and column.
template <class Reader>
Result<reader_value_t<Reader>> read_json_text(std::string_view text, const Reader& reader) {
  auto document = JsonDocument::parse(text);
  if (!document) return Err(std::move(document.error()));
  auto read = reader(document->root());
  if (!read) return Err(document->error_text(read.error()));
  return std::move(*read);
}

// Reads an already parsed value with `reader`; errors carry no place (see `error_text`).
template <class Reader>
Result<reader_value_t<Reader>> read_json_value(const Json& value, const Reader& reader) {
  auto read = reader(value);
  if (!read) return Err(error_text(read.error()));
  return std::move(*read);
}

}  // namespace quillark
