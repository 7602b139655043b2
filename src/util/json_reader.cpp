#include "util/json_reader.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>
#include <unordered_set>

#include <fmt/format.h>

namespace quillark {
namespace {

constexpr std::size_t kMaxDepth = 128;

bool is_white_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Strings of at least this many bytes of plain characters are passed over by the lexer (below).
constexpr std::size_t kLongString = 4096;

// The content of one long string of plain characters: the bytes [from, to).
struct Skip {
  std::size_t from = 0;
  std::size_t to = 0;
};

// What the iterator shares with the builder: how many bytes the parser has fetched, and the long
// strings it steps over.
struct Feed {
  std::size_t fetched = 0;
  std::vector<Skip> skips;
  std::size_t next_skip = 0;
};

// The parser reads through this iterator so that the builder knows how many bytes it has fetched:
// the library's events carry no positions. The iterator also jumps from the opening quote of a long
// plain string straight to its closing quote: the library's lexer copies every byte of a string twice
// (its token and its error context) and checks each one, which is most of the time spent on a reply
// that carries a picture as Base64; the builder takes such a string's content from the text itself.
// The fetched count stays that of the text, so every place reported is unchanged.
class CountingIterator {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  CountingIterator() = default;
  CountingIterator(const char* begin, const char* at, Feed* feed) : begin_(begin), at_(at), feed_(feed) {}

  reference operator*() const {
    feed_->fetched = static_cast<std::size_t>(at_ - begin_) + 1;
    return *at_;
  }
  CountingIterator& operator++() {
    ++at_;
    if (feed_->next_skip < feed_->skips.size()) {
      const Skip& skip = feed_->skips[feed_->next_skip];
      if (static_cast<std::size_t>(at_ - begin_) == skip.from) {
        at_ = begin_ + skip.to;
        ++feed_->next_skip;
      }
    }
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator old = *this;
    ++*this;
    return old;
  }
  bool operator==(const CountingIterator& other) const { return at_ == other.at_; }
  bool operator!=(const CountingIterator& other) const { return at_ != other.at_; }

 private:
  const char* begin_ = nullptr;
  const char* at_ = nullptr;
  Feed* feed_ = nullptr;
};

// Whether any of the eight bytes of `word` is a quote, a backslash, a control character (below 0x20)
// or not ASCII (0x7F and above): the bytes a plain string lacks.
bool has_special_byte(std::uint64_t word) {
  constexpr std::uint64_t ones = 0x0101010101010101ULL, highs = 0x8080808080808080ULL;
  auto has_zero = [&](std::uint64_t v) { return ((v - ones) & ~v & highs) != 0; };
  const bool below_space = ((word - ones * 0x20) & ~word & highs) != 0;
  const bool high = ((word + ones * 0x01) & highs) != 0 || (word & highs) != 0;  // 0x7F carries into bit 7
  return below_space || high || has_zero(word ^ (ones * '"')) || has_zero(word ^ (ones * '\\'));
}

bool plain_byte(unsigned char c) { return c >= 0x20 && c < 0x7F && c != '"' && c != '\\'; }

// The long strings of plain characters in `text` (printable ASCII without a backslash: nothing the
// lexer would decode or refuse), found by following the quotes from the start. In a text the lexer
// accepts up to a point, this finds its strings up to that point exactly: outside strings a quote
// only ever opens one, and inside a string a backslash escapes the one byte after it. Beyond a point
// the lexer refuses, the lexer never reads, so what is found there does not matter.
std::vector<Skip> long_plain_strings(std::string_view text) {
  std::vector<Skip> skips;
  if (text.size() < kLongString) return skips;
  const std::size_t n = text.size();
  std::size_t i = 0;
  for (;;) {
    const std::size_t open = text.find('"', i);
    if (open == std::string_view::npos) break;
    std::size_t j = open + 1;
    bool plain = true;
    for (;;) {
      // Eight plain bytes at a time; one by one around anything else.
      while (plain && j + 8 <= n) {
        std::uint64_t word;
        std::memcpy(&word, text.data() + j, sizeof word);
        if (has_special_byte(word)) break;
        j += 8;
      }
      if (j >= n) break;
      const auto c = static_cast<unsigned char>(text[j]);
      if (c == '"') break;
      if (c == '\\') {
        plain = false;
        j += 2;
        continue;
      }
      if (!plain_byte(c)) plain = false;
      ++j;
    }
    if (j >= n) break;  // no closing quote: the lexer reports the string
    if (plain && j - open - 1 >= kLongString) skips.push_back(Skip{open + 1, j});
    i = j + 1;
  }
  return skips;
}

// What the grammar allows next, after the last event the builder saw. The separators "," and ":"
// raise no event; the error classifier finds them in the text.
enum class Expect { root, first_element, next_element, first_name, colon, next_member, end };

struct SyntaxError {
  std::string message;
  std::size_t offset = 0;  // bytes read when reading stopped (the place is the last of them)
};

// A repeated member name keeps the later value, at the earlier one's place.
void collapse_repeated_names(Json& object) {
  auto& members = static_cast<Json::object_t::Container&>(object.get_ref<Json::object_t&>());
  if (members.size() < 2) return;
  std::unordered_set<std::string_view> names;
  bool repeated = false;
  for (const auto& member : members) {
    if (!names.insert(member.first).second) {
      repeated = true;
      break;
    }
  }
  if (!repeated) return;
  Json::object_t::Container kept;
  std::unordered_map<std::string, std::size_t> where;
  for (auto& member : members) {
    const auto [it, fresh] = where.emplace(member.first, kept.size());
    if (fresh) {
      kept.emplace_back(member.first, std::move(member.second));
    } else {
      kept[it->second].second = std::move(member.second);
    }
  }
  members.swap(kept);
}

void collapse_repeated_names_deep(Json& value) {
  if (value.is_object()) {
    collapse_repeated_names(value);
    for (auto& member : value.get_ref<Json::object_t&>()) collapse_repeated_names_deep(member.second);
  } else if (value.is_array()) {
    for (Json& element : value) collapse_repeated_names_deep(element);
  }
}

// The SAX handler: builds the tree, enforces the depth limit, records places, and turns the
// library's parse errors into the program's texts.
class Builder {
 public:
  Builder(std::string_view text, const Feed* feed, bool keep_repeated_names, JsonDocument::Places* places,
          bool copy_long_strings)
      : text_(text),
        feed_(feed),
        fetched_(&feed->fetched),
        keep_repeated_names_(keep_repeated_names),
        places_(places),
        copy_long_strings_(copy_long_strings) {}

  bool null() { return scalar(Json(nullptr), false); }
  bool boolean(bool value) { return scalar(Json(value), false); }
  bool number_integer(Json::number_integer_t value) { return scalar(Json(value), true); }
  bool number_unsigned(Json::number_unsigned_t value) { return scalar(Json(value), true); }
  bool number_float(Json::number_float_t value, const std::string&) { return scalar(Json(value), true); }
  bool string(std::string& value) {
    if (copy_long_strings_) take_passed_over(value);
    return scalar(Json(std::move(value)), false);
  }
  bool binary(Json::binary_t&) { return true; }

  bool start_object(std::size_t) { return open(Json::value_t::object, Expect::first_name); }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Json::value_t::array, Expect::first_element); }
  bool end_array() { return close(); }

  bool key(std::string& name) {
    take_passed_over(name);
    name_ = std::move(name);
    if (places_) places_->name_ends.push_back(*fetched_);
    expect_ = Expect::colon;
    previous_end_ = *fetched_;
    return true;
  }

  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& error) {
    // The library counts the bytes its lexer read: those of the strings passed over are added back.
    for (std::size_t i = 0; i < feed_->next_skip; ++i) position += feed_->skips[i].to - feed_->skips[i].from;
    error_ = classify(position, error);
    return false;
  }

  // After the library reported success: only white space may follow. The library itself stops at a
  // NUL byte as if the text ended there.
  bool check_end() {
    const std::size_t next = skip_white_space(previous_end_);
    if (next < text_.size()) {
      error_ = SyntaxError{"trailing characters", next + 1};
      return false;
    }
    return true;
  }

  Json take_root() { return std::move(root_); }
  const SyntaxError& error() const { return error_; }

 private:
  // A string the iterator passed over reaches the builder empty, its quotes further apart than two
  // bytes; its content is taken from the text (plain characters: nothing to decode).
  void take_passed_over(std::string& value) const {
    if (!value.empty()) return;
    const std::size_t start = value_start();
    if (*fetched_ > start + 2) value.assign(text_.substr(start + 1, *fetched_ - start - 2));
  }

  std::size_t skip_white_space(std::size_t at) const {
    while (at < text_.size() && is_white_space(text_[at])) ++at;
    return at;
  }

  // The first byte of the value that the library has just read: past white space and the one
  // separator that may stand between the previous token and it.
  std::size_t value_start() const {
    std::size_t at = skip_white_space(previous_end_);
    if (at < text_.size() && (text_[at] == ',' || text_[at] == ':')) at = skip_white_space(at + 1);
    return at;
  }

  // One past the last byte of the number that starts at `at`. The library has read one byte beyond
  // a number to see where it ends, so its count cannot tell; the number is measured instead (the
  // library has accepted it, so it follows the JSON grammar).
  std::size_t number_end(std::size_t at) const {
    auto digits = [&] {
      while (at < text_.size() && is_digit(text_[at])) ++at;
    };
    if (at < text_.size() && text_[at] == '-') ++at;
    if (at < text_.size() && text_[at] == '0') {
      ++at;
    } else {
      digits();
    }
    if (at < text_.size() && text_[at] == '.') {
      ++at;
      digits();
    }
    if (at < text_.size() && (text_[at] == 'e' || text_[at] == 'E')) {
      ++at;
      if (at < text_.size() && (text_[at] == '+' || text_[at] == '-')) ++at;
      digits();
    }
    return at;
  }

  Json* insert(Json value) {
    if (open_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    Json& parent = *open_.back();
    if (parent.is_array()) {
      auto& elements = parent.get_ref<Json::array_t&>();
      elements.push_back(std::move(value));
      return &elements.back();
    }
    // Appended to the member list itself, so a repeated name is kept beside the earlier one. Only the
    // innermost open container grows, so the pointers in `open_` stay valid.
    auto& members = static_cast<Json::object_t::Container&>(parent.get_ref<Json::object_t&>());
    members.emplace_back(std::move(name_), std::move(value));
    return &members.back().second;
  }

  void record_value(std::size_t start, std::size_t end) {
    if (!places_) return;
    places_->value_starts.push_back(start);
    places_->value_ends.push_back(end);
  }

  void value_done(std::size_t end, bool number) {
    previous_end_ = end;
    previous_was_number_ = number;
    if (open_.empty()) {
      expect_ = Expect::end;
    } else {
      expect_ = open_.back()->is_array() ? Expect::next_element : Expect::next_member;
    }
  }

  bool scalar(Json value, bool number) {
    const std::size_t start = value_start();
    const std::size_t end = number ? number_end(start) : *fetched_;
    insert(std::move(value));
    record_value(start, end);
    value_done(end, number);
    return true;
  }

  bool open(Json::value_t type, Expect next) {
    if (open_.size() == kMaxDepth) {
      error_ = SyntaxError{"recursion limit exceeded", *fetched_};
      return false;
    }
    Json* container = insert(Json(type));
    if (places_) {
      open_places_.push_back(places_->value_ends.size());
      record_value(*fetched_ - 1, 0);
    }
    open_.push_back(container);
    expect_ = next;
    previous_end_ = *fetched_;
    return true;
  }

  bool close() {
    const std::size_t end = *fetched_;
    if (places_) {
      places_->value_ends[open_places_.back()] = end;
      open_places_.pop_back();
    }
    if (!keep_repeated_names_ && open_.back()->is_object()) collapse_repeated_names(*open_.back());
    open_.pop_back();
    value_done(end, false);
    return true;
  }

  // The library tells that reading failed and, for a broken token, why; the builder knows what the
  // grammar allowed at that point. Together they give the program's text and place.
  SyntaxError classify(std::size_t position, const nlohmann::detail::exception& error) const {
    const std::size_t size = text_.size();
    const std::size_t lexer_place = std::min(position, size);
    const std::string_view what = error.what();
    auto at_byte = [](std::string message, std::size_t index) { return SyntaxError{std::move(message), index + 1}; };
    auto at_end = [&](const char* message) { return SyntaxError{message, size}; };

    // A broken string token: the library's own reason.
    auto string_error = [&] {
      const char* message = "invalid string";
      if (what.find("control character") != std::string_view::npos) {
        message = "control character (\\u0000-\\u001F) found while parsing a string";
      } else if (what.find("missing closing quote") != std::string_view::npos) {
        message = "EOF while parsing a string";
      } else if (what.find("forbidden character after backslash") != std::string_view::npos ||
                 what.find("must be followed by 4 hex digits") != std::string_view::npos) {
        message = "invalid escape";
      } else if (what.find("must be followed by U+DC00") != std::string_view::npos) {
        message = "lone leading surrogate in hex escape";
      } else if (what.find("must follow U+D800") != std::string_view::npos ||
                 what.find("ill-formed UTF-8") != std::string_view::npos) {
        message = "invalid unicode code point";
      }
      return SyntaxError{message, lexer_place};
    };
    // The lexer asked for a byte past the last one: a number or a literal the text cuts short ("1.",
    // "-", "tru") is an early end, not a bad token.
    const bool ran_out = position > size;
    // Reading failed in the token that should be a value and starts at `at`.
    auto value_error = [&](std::size_t at) {
      const char c = text_[at];
      if (c == '"') return string_error();
      if (c == '-' || is_digit(c)) {
        if (error.id == 406) return SyntaxError{"number out of range", lexer_place};
        return ran_out ? at_end("EOF while parsing a value") : SyntaxError{"invalid number", lexer_place};
      }
      if (c == 't' || c == 'f' || c == 'n') {
        return ran_out ? at_end("EOF while parsing a value") : SyntaxError{"expected ident", lexer_place};
      }
      return at_byte("expected value", at);
    };
    // "01": the library reads a 0 and then a second number.
    auto leading_zero = [&](std::size_t at) {
      return previous_was_number_ && at == previous_end_ && at < text_.size() && is_digit(text_[at]);
    };

    const std::size_t at = skip_white_space(previous_end_);
    if (expect_ == Expect::end) return at_byte(leading_zero(at) ? "invalid number" : "trailing characters", at);
    if (expect_ == Expect::root) {
      if (at == size) return at_end("EOF while parsing a value");
      return value_error(at);
    }
    if (expect_ == Expect::first_element) {
      if (at == size) return at_end("EOF while parsing a list");
      return value_error(at);
    }
    if (expect_ == Expect::first_name) {
      if (at == size) return at_end("EOF while parsing an object");
      if (text_[at] == '"') return string_error();
      return at_byte("key must be a string", at);
    }
    if (expect_ == Expect::colon) {
      if (at == size) return at_end("EOF while parsing an object");
      if (text_[at] != ':') return at_byte("expected `:`", at);
      const std::size_t value = skip_white_space(at + 1);
      if (value == size) return at_end("EOF while parsing a value");
      return value_error(value);
    }
    const bool in_array = expect_ == Expect::next_element;
    if (at == size) return at_end(in_array ? "EOF while parsing a list" : "EOF while parsing an object");
    if (leading_zero(at)) return at_byte("invalid number", at);
    if (text_[at] != ',') return at_byte(in_array ? "expected `,` or `]`" : "expected `,` or `}`", at);
    const std::size_t next = skip_white_space(at + 1);
    if (next == size) return at_end("EOF while parsing a value");
    if (text_[next] == (in_array ? ']' : '}')) return at_byte("trailing comma", next);
    if (in_array) return value_error(next);
    if (text_[next] == '"') return string_error();
    return at_byte("key must be a string", next);
  }

  std::string_view text_;
  const Feed* feed_;
  const std::size_t* fetched_;
  bool keep_repeated_names_;
  JsonDocument::Places* places_;
  bool copy_long_strings_;

  Json root_;
  std::vector<Json*> open_;
  std::vector<std::size_t> open_places_;
  std::string name_;
  Expect expect_ = Expect::root;
  std::size_t previous_end_ = 0;
  bool previous_was_number_ = false;
  SyntaxError error_;
};

// Where the lines of a text start: the offset of each line feed, so a place can be told without the
// text.
std::vector<std::size_t> line_breaks(std::string_view text) {
  std::vector<std::size_t> breaks;
  for (std::size_t at = text.find('\n'); at != std::string_view::npos; at = text.find('\n', at + 1))
    breaks.push_back(at);
  return breaks;
}

// " at line L column C" for the place after `offset` bytes (the last byte read is the place) of a
// text of `size` bytes whose line feeds stand at `breaks`.
std::string place_text(const std::vector<std::size_t>& breaks, std::size_t size, std::size_t offset) {
  offset = std::min(offset, size);
  const auto before = std::lower_bound(breaks.begin(), breaks.end(), offset);  // the line feeds read
  const std::size_t line = 1 + static_cast<std::size_t>(before - breaks.begin());
  const std::size_t column = before == breaks.begin() ? offset : offset - *(before - 1) - 1;
  return fmt::format(" at line {} column {}", line, column);
}

std::string place_text(std::string_view text, std::size_t offset) {
  return place_text(line_breaks(text.substr(0, std::min(offset, text.size()))), text.size(), offset);
}

struct Parsed {
  Json root;
  SyntaxError error;
  bool ok = false;
};

Parsed parse_text(std::string_view text, bool keep_repeated_names, JsonDocument::Places* places,
                  bool copy_long_strings = true) {
  Parsed out;
  // The library skips a UTF-8 byte-order mark; strict JSON has none, and 0xEF starts no value.
  if (!text.empty() && static_cast<unsigned char>(text[0]) == 0xEF) {
    out.error = SyntaxError{"expected value", 1};
    return out;
  }
  Feed feed;
  feed.skips = long_plain_strings(text);
  Builder builder(text, &feed, keep_repeated_names, places, copy_long_strings);
  const char* begin = text.data();
  const CountingIterator first(begin, begin, &feed);
  const CountingIterator last(begin, begin + text.size(), &feed);
  const bool ok = Json::sax_parse(first, last, &builder, Json::input_format_t::json, true, false);
  if (!ok || !builder.check_end()) {
    out.error = builder.error();
    return out;
  }
  out.root = builder.take_root();
  out.ok = true;
  return out;
}

// Finds the number of `target` among the document's values in text order and, for a member-name
// error, the number of that name among the document's names.
struct Search {
  const Json* target = nullptr;
  std::optional<std::size_t> member;
  std::size_t values = 0;
  std::size_t names = 0;
  std::optional<std::size_t> value_index;
  std::optional<std::size_t> name_index;
};

bool search(const Json& node, Search& s) {
  const std::size_t index = s.values++;
  const bool is_target = &node == s.target;
  if (is_target) {
    s.value_index = index;
    if (!s.member) return true;
  }
  if (node.is_object()) {
    std::size_t member = 0;
    for (const auto& entry : node.get_ref<const Json::object_t&>()) {
      const std::size_t name = s.names++;
      if (is_target && member == *s.member) {
        s.name_index = name;
        return true;
      }
      if (search(entry.second, s)) return true;
      ++member;
    }
  } else if (node.is_array()) {
    for (const Json& element : node) {
      if (search(element, s)) return true;
    }
  }
  return is_target;
}

}  // namespace

Result<Json> parse_json(std::string_view text) {
  Parsed parsed = parse_text(text, false, nullptr);
  if (!parsed.ok) return Err(parsed.error.message + place_text(text, parsed.error.offset));
  return std::move(parsed.root);
}

Result<JsonDocument> JsonDocument::parse(std::string_view text, LongStrings long_strings) {
  JsonDocument document;
  const bool copy = long_strings == LongStrings::copied;
  Parsed parsed = parse_text(text, true, &document.places_, copy);
  if (!copy) document.text_ = text;
  if (!parsed.ok) return Err(parsed.error.message + place_text(text, parsed.error.offset));
  document.line_breaks_ = line_breaks(text);
  document.text_size_ = text.size();
  document.root_ = std::make_unique<Json>(std::move(parsed.root));
  return document;
}

std::string_view JsonDocument::string_text(const Json& value) const {
  const std::string& in_tree = value.get_ref<const Json::string_t&>();
  if (!in_tree.empty() || text_.data() == nullptr) return in_tree;
  Search s;
  s.target = &value;
  if (!search(*root_, s) || !s.value_index) return in_tree;
  const std::size_t start = places_.value_starts[*s.value_index], end = places_.value_ends[*s.value_index];
  return end > start + 2 ? text_.substr(start + 1, end - start - 2) : std::string_view(in_tree);
}

std::string JsonDocument::error_text(const ReadError& error) const {
  Search s;
  s.target = error.at;
  if (error.kind == ReadError::Kind::member_name) s.member = error.index;
  if (error.kind == ReadError::Kind::extra_element && error.at && error.at->is_array() &&
      error.index < error.at->size()) {
    s.target = &(*error.at)[error.index];
  }
  const bool found = s.target && search(*root_, s);

  std::size_t offset = text_size_;
  if (found && error.kind == ReadError::Kind::member_name && s.name_index) {
    offset = places_.name_ends[*s.name_index];
  } else if (found && error.kind == ReadError::Kind::extra_element && s.value_index) {
    offset = places_.value_starts[*s.value_index] + 1;
  } else if (found && s.value_index) {
    offset = places_.value_ends[*s.value_index];
  }
  const std::string message =
      error.kind == ReadError::Kind::extra_element ? std::string("trailing characters") : error.message;
  return message + place_text(line_breaks_, text_size_, offset);
}

// ---- Reader errors ----

std::string error_text(const ReadError& error) {
  if (error.kind == ReadError::Kind::extra_element) {
    return fmt::format("invalid length {}, expected fewer elements in array", error.at ? error.at->size() : 0);
  }
  return error.message;
}

tl::unexpected<ReadError> invalid_type(const Json& found, std::string_view expected) {
  return tl::unexpected(ReadError{ReadError::Kind::value,
                                  fmt::format("invalid type: {}, expected {}", describe_value(found), expected), &found,
                                  0});
}

tl::unexpected<ReadError> invalid_value(const Json& found, std::string_view expected) {
  return tl::unexpected(ReadError{ReadError::Kind::value,
                                  fmt::format("invalid value: {}, expected {}", describe_value(found), expected),
                                  &found, 0});
}

tl::unexpected<ReadError> invalid_length(const Json& array, std::size_t length, std::string_view expected) {
  return tl::unexpected(
      ReadError{ReadError::Kind::value, fmt::format("invalid length {}, expected {}", length, expected), &array, 0});
}

tl::unexpected<ReadError> missing_field(const Json& object, std::string_view key) {
  return tl::unexpected(ReadError{ReadError::Kind::value, fmt::format("missing field `{}`", key), &object, 0});
}

tl::unexpected<ReadError> duplicate_field(const Json& object, std::size_t member, std::string_view key) {
  return tl::unexpected(
      ReadError{ReadError::Kind::member_name, fmt::format("duplicate field `{}`", key), &object, member});
}

tl::unexpected<ReadError> too_many_elements(const Json& array, std::size_t first_extra) {
  return tl::unexpected(ReadError{ReadError::Kind::extra_element, {}, &array, first_extra});
}

// ---- Primitive readers ----

namespace {

// An integer within [min, max]; the check is made on the value as the text wrote it, never after a
// conversion.
template <class T>
ReadResult<T> read_integer(const Json& value, std::string_view expected) {
  constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<T>::max());
  constexpr auto min = static_cast<std::int64_t>(std::numeric_limits<T>::min());
  if (value.is_number_unsigned()) {
    const std::uint64_t n = value.get_ref<const Json::number_unsigned_t&>();
    if (n > max) return invalid_value(value, expected);
    return static_cast<T>(n);
  }
  if (value.is_number_integer()) {
    const std::int64_t n = value.get_ref<const Json::number_integer_t&>();
    if (n < min || (n > 0 && static_cast<std::uint64_t>(n) > max)) return invalid_value(value, expected);
    return static_cast<T>(n);
  }
  return invalid_type(value, expected);
}

}  // namespace

ReadResult<std::string> read_string(const Json& value) {
  if (!value.is_string()) return invalid_type(value, "a string");
  return value.get_ref<const Json::string_t&>();
}

ReadResult<bool> read_bool(const Json& value) {
  if (!value.is_boolean()) return invalid_type(value, "a boolean");
  return value.get_ref<const Json::boolean_t&>();
}

ReadResult<std::uint8_t> read_u8(const Json& value) { return read_integer<std::uint8_t>(value, "u8"); }
ReadResult<std::uint16_t> read_u16(const Json& value) { return read_integer<std::uint16_t>(value, "u16"); }
ReadResult<std::uint32_t> read_u32(const Json& value) { return read_integer<std::uint32_t>(value, "u32"); }
ReadResult<std::uint64_t> read_u64(const Json& value) { return read_integer<std::uint64_t>(value, "u64"); }
ReadResult<std::int64_t> read_i64(const Json& value) { return read_integer<std::int64_t>(value, "i64"); }

ReadResult<double> read_f64(const Json& value) {
  if (value.is_number_unsigned()) return static_cast<double>(value.get_ref<const Json::number_unsigned_t&>());
  if (value.is_number_integer()) return static_cast<double>(value.get_ref<const Json::number_integer_t&>());
  if (value.is_number_float()) return value.get_ref<const Json::number_float_t&>();
  return invalid_type(value, "f64");
}

ReadResult<float> read_f32(const Json& value) {
  constexpr double kF32Overflow = 0x1.ffffffp+127;  // FLT_MAX plus half a unit in its last place
  auto read = read_f64(value);
  if (!read) return tl::unexpected(std::move(read.error()));
  if (std::fabs(*read) >= kF32Overflow) return invalid_value(value, "f32");
  return static_cast<float>(*read);
}

ReadResult<Json> read_any(const Json& value) {
  Json copy = value;
  collapse_repeated_names_deep(copy);
  return copy;
}

}  // namespace quillark
