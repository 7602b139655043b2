#include "attach/office.h"

#include <zip.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <memory>
#include <utility>

#include "util/text.h"
#include "util/xml_text.h"

namespace quillark {
namespace {

// `text` up to the first `end`, or all of it.
std::string_view up_to(std::string_view text, std::string_view end) {
  const std::size_t pos = text.find(end);
  return pos == std::string_view::npos ? text : text.substr(0, pos);
}

// ---- Scanning a part piece by piece ----
//
// A scanner takes a part's text in pieces: `scan(text, last)` handles a prefix of `text` and answers
// its length; the rest is handed over again, at the front, with the next piece. With `last` the part
// ends there and all of it is handled. A scanner keeps back only what it cannot yet decide (a tag or a
// reference cut at the edge, a row not yet closed), so what it makes is what the rules make over the
// whole text, wherever the pieces end.

// The text a window holds: whole characters of one part, the next piece inflated straight into it.
// Scanned bytes are dropped from the front; the rest moves to the front only when at least as many
// bytes have been dropped (so moving stays linear), else the window grows.
class TextWindow {
 public:
  explicit TextWindow(std::size_t piece) : piece_(std::max<std::size_t>(piece, 1)) {}

  std::size_t piece() const { return piece_; }
  void clear() { begin_ = ready_ = end_ = 0; }
  // The bytes not yet scanned, up to the last whole character.
  std::string_view text() const { return {data_.get() + begin_, ready_ - begin_}; }
  void drop(std::size_t n) { begin_ += n; }
  // Room for a piece at the end.
  char* room() {
    if (capacity_ - end_ < piece_) {
      const std::size_t live = end_ - begin_;
      if (live <= begin_ && capacity_ - live >= piece_) {
        std::memmove(data_.get(), data_.get() + begin_, live);
      } else {
        const std::size_t capacity = std::max(capacity_ * 2, live + piece_ * 2);
        auto data = std::make_unique_for_overwrite<char[]>(capacity);
        if (live != 0) std::memcpy(data.get(), data_.get() + begin_, live);
        data_ = std::move(data);
        capacity_ = capacity;
      }
      ready_ -= begin_;
      end_ -= begin_;
      begin_ = 0;
    }
    return data_.get() + end_;
  }
  // `n` bytes were written at `room()`: false when the text is no longer UTF-8. A character cut at
  // the end waits for the next piece.
  bool add(std::size_t n) {
    end_ += n;
    const std::string_view fresh(data_.get() + ready_, end_ - ready_);
    const std::size_t whole = fresh.size() - utf8_incomplete_tail(fresh);
    if (!is_valid_utf8(fresh.substr(0, whole))) return false;
    ready_ += whole;
    return true;
  }
  // True when no character is left cut at the end.
  bool whole() const { return ready_ == end_; }

 private:
  std::size_t piece_;
  std::unique_ptr<char[]> data_;
  std::size_t capacity_ = 0;
  std::size_t begin_ = 0, ready_ = 0, end_ = 0;  // scanned up to, whole characters up to, filled up to
};

// Trailing white space cut from each line and runs of blank lines shrunk to one, written forward to
// `out`: white space at the end of the line being made is held until more text follows it or the
// line ends, and blank lines count from where this text began.
class LineCleanup {
 public:
  void add(std::string& out, std::string_view text) {
    for (;;) {
      const std::size_t end = text.find('\n');
      add_to_line(out, text.substr(0, end));
      if (end == std::string_view::npos) return;
      end_line(out);
      text.remove_prefix(end + 1);
    }
  }
  // A last line without its "\n" still counts; a final "\n" starts none.
  void finish(std::string& out) {
    if (line_open_) end_line(out);
  }

 private:
  void add_to_line(std::string& out, std::string_view text) {
    if (text.empty()) return;
    line_open_ = true;
    const std::string_view kept = trim_end(text);
    if (kept.empty()) {
      held_.append(text);
      return;
    }
    out.append(held_);
    out.append(kept);
    held_.assign(text.substr(kept.size()));
    line_text_ = true;
  }
  // A "\r" before the "\n" is white space and goes with the rest held at the line's end.
  void end_line(std::string& out) {
    held_.clear();
    if (line_text_ || newlines_ < 2) {
      out.push_back('\n');
      newlines_ = line_text_ ? 1 : newlines_ + 1;
    }
    line_open_ = line_text_ = false;
  }

  std::string held_;        // white space at the end of the line so far
  bool line_open_ = false;  // the line has bytes (white space included)
  bool line_text_ = false;  // the line has more than white space
  int newlines_ = 0;        // "\n" this text ends with, up to 2
};

// `office_xml_to_text` as a scanner. Its three elements become their characters and every tag goes
// in one scan (an element is matched anywhere, inside a tag too, as the replace-all passes before the
// tag stripping did; inside a tag its character goes with the tag, and its brackets neither open nor
// close one; the three never overlap, each having a single "<" at its start). The seven references
// are decoded in a second scan and the lines cleaned in a third, each over what the one before made
// of this piece, which then goes to `sink`.
class MarkupTextScan {
 public:
  MarkupTextScan(TextSink& sink, std::string_view prefix)
      : elements_{{{fmt::format("</{}:p>", prefix), '\n'},
                   {fmt::format("<{}:tab/>", prefix), '\t'},
                   {fmt::format("<{}:br/>", prefix), '\n'}}},
        sink_(sink) {}

  std::size_t scan(std::string_view xml, bool last) {
    const std::size_t done = strip(xml, last);
    decode(last);
    return done;
  }

 private:
  static constexpr std::size_t kCut = std::string_view::npos;

  // The length of the element that starts at `at` (a "<") with its character, 0 when none does, or
  // kCut when `xml` ends before that can be told.
  std::size_t element_at(std::string_view xml, std::size_t at, bool last, char& replacement) const {
    const std::string_view rest = xml.substr(at);
    bool cut = false;
    for (const auto& [element, character] : elements_) {
      if (rest.starts_with(element)) {
        replacement = character;
        return element.size();
      }
      cut = cut || (!last && rest.size() < element.size() && std::string_view(element).starts_with(rest));
    }
    return cut ? kCut : 0;
  }

  // Elements converted and tags stripped into `text_`; answers how far `xml` was handled.
  std::size_t strip(std::string_view xml, bool last) {
    std::size_t at = 0;
    const std::size_t n = xml.size();
    char replacement = 0;
    while (at < n) {
      if (!in_tag_) {
        // Outside a tag: text up to the next "<" (a ">" there is text).
        const std::size_t open = xml.find('<', at);
        text_.append(xml.substr(at, open - at));
        if (open == std::string_view::npos) return n;
        const std::size_t length = element_at(xml, open, last, replacement);
        if (length == kCut) return open;
        if (length != 0) {
          text_.push_back(replacement);
          at = open + length;
        } else {
          in_tag_ = true;
          at = open + 1;
        }
        continue;
      }
      // Inside a tag until a ">" that no element holds; a tag never closed takes the rest.
      const std::size_t close = xml.find('>', at);
      const std::size_t limit = close == std::string_view::npos ? n : close;
      std::size_t inner = xml.find('<', at);
      std::size_t length = 0;
      while (inner < limit && (length = element_at(xml, inner, last, replacement)) == 0) {
        inner = xml.find('<', inner + 1);
      }
      if (inner < limit) {
        if (length == kCut) return inner;
        at = inner + length;  // an element inside the tag: skipped whole
      } else if (close == std::string_view::npos) {
        return n;
      } else {
        in_tag_ = false;
        at = close + 1;
      }
    }
    return n;
  }

  // The references of `text_` decoded into the lines; a "&" too near the end to tell whether a
  // reference starts there waits (a reference holds only its first "&", so none starting earlier is
  // cut).
  void decode(bool last) {
    constexpr std::size_t kLongest = 6;  // "&quot;", "&apos;", "&nbsp;"
    std::size_t keep = text_.size();
    if (!last) {
      const std::size_t amp = text_.find('&', text_.size() - std::min(text_.size(), kLongest - 1));
      if (amp != std::string::npos) keep = amp;
    }
    decoded_.clear();
    append_unescaped_xml(decoded_, std::string_view(text_).substr(0, keep));
    text_.erase(0, keep);
    lines_.add(cleaned_, decoded_);
    if (last) lines_.finish(cleaned_);
    sink_.append(cleaned_);
    cleaned_.clear();
  }

  std::array<std::pair<std::string, char>, 3> elements_;
  TextSink& sink_;
  LineCleanup lines_;
  bool in_tag_ = false;
  std::string text_;     // tags stripped, references not yet decoded
  std::string decoded_;  // references decoded, lines not yet cleaned
  std::string cleaned_;  // lines cleaned, for the sink
};

// The rules' split as a scanner: calls `visit(content)` for the item after each `separator`, its
// content running up to the first `end` before the next separator, else up to that separator (or the
// text's end). What stands before the first separator or between an `end` and the next separator is
// passed over, so only an item that has not yet met its `end` is held. Both begin with "<" and hold no
// other (`end` begins with "</", `separator` does not), so neither can begin inside a match of the
// other and a scan from "<" to "<" finds both.
template <typename Visit>
class SplitScan {
 public:
  SplitScan(std::string_view separator, std::string_view end, Visit visit)
      : separator_(separator), end_(end), visit_(std::move(visit)) {}

  std::size_t scan(std::string_view text, bool last) {
    std::size_t at = 0;          // the item's content starts here (when in an item)
    std::size_t from = resume_;  // no "<" before this is left to look at
    for (;;) {
      const std::size_t open = text.find('<', from);
      if (open == std::string_view::npos) {
        from = text.size();
        break;
      }
      const std::string_view rest = text.substr(open);
      if (rest.starts_with(separator_)) {
        if (in_item_) visit_(text.substr(at, open - at));
        in_item_ = true;
        at = from = open + separator_.size();
      } else if (in_item_ && rest.starts_with(end_)) {
        visit_(text.substr(at, open - at));
        in_item_ = false;
        from = open + end_.size();
      } else if (!last && ((rest.size() < separator_.size() && separator_.starts_with(rest)) ||
                           (rest.size() < end_.size() && end_.starts_with(rest)))) {
        from = open;  // cut at the edge: decided with the next piece
        break;
      } else {
        from = open + 1;
      }
    }
    if (last) {
      if (in_item_) visit_(text.substr(at));
      return text.size();
    }
    const std::size_t done = in_item_ ? at : from;
    resume_ = from - done;
    return done;
  }

 private:
  std::string_view separator_, end_;
  Visit visit_;
  bool in_item_ = false;
  std::size_t resume_ = 0;
};

template <typename Visit>
SplitScan<Visit> split_scan(std::string_view separator, std::string_view end, Visit visit) {
  return SplitScan<Visit>(separator, end, std::move(visit));
}

// Appends the cell that `piece` (the text after one "<c ") gives to `out`: false when the piece holds
// no cell at all (no ">").
bool append_cell(std::string& out, std::string_view piece, const std::vector<std::string>& shared) {
  const std::size_t gt = piece.find('>');
  if (gt == std::string_view::npos) return false;
  const std::string_view attributes = piece.substr(0, gt);
  if (!attributes.empty() && attributes.back() == '/') return true;
  const std::string_view content = up_to(piece.substr(gt + 1), "</c>");
  std::string_view value;
  if (const std::size_t v = content.find("<v>"); v != std::string_view::npos) {
    const std::size_t end = content.find("</v>", v + 3);
    if (end != std::string_view::npos) value = content.substr(v + 3, end - v - 3);
  }
  if (attributes.find("t=\"s\"") != std::string_view::npos) {
    const auto index = parse_unsigned<std::uint64_t>(trim(value));
    if (index && *index < shared.size()) out.append(shared[*index]);
  } else if (attributes.find("t=\"inlineStr\"") != std::string_view::npos) {
    // Tags stripped, then references decoded: stripping first can join a reference split by a tag.
    thread_local std::string stripped;
    stripped.clear();
    append_stripped_xml(stripped, content);
    append_unescaped_xml(out, stripped);
  } else {
    append_unescaped_xml(out, value);
  }
  return true;
}

// Calls `visit(piece)` for the piece of `text` after each occurrence of `separator`, up to the next
// one or the end (the text before the first occurrence is passed over).
template <typename Visit>
void for_each_piece_after(std::string_view text, std::string_view separator, Visit visit) {
  std::size_t pos = text.find(separator);
  while (pos != std::string_view::npos) {
    const std::size_t start = pos + separator.size();
    pos = text.find(separator, start);
    visit(text.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start));
  }
}

// A scanner that gives one sheet's rows to `sink`, as read_sheet_text describes.
auto sheet_scan(TextSink& sink, const std::vector<std::string>& shared) {
  return split_scan("<row", "</row>", [&sink, &shared, line = std::string()](std::string_view row) mutable {
    // Cells go straight into the line, which is cut back after the last cell that is not empty, or
    // dropped when there is none.
    line.clear();
    std::size_t kept_end = 0;
    bool first = true;
    for_each_piece_after(row, "<c ", [&](std::string_view piece) {
      const std::size_t before = line.size();
      if (!first) line.push_back('\t');
      const std::size_t cell_start = line.size();
      if (!append_cell(line, piece, shared)) {
        line.resize(before);
        return;
      }
      first = false;
      if (line.size() > cell_start) kept_end = line.size();
    });
    if (kept_end == 0) return;
    line.resize(kept_end);
    line.push_back('\n');
    sink.append(line);
  });
}

// A scanner that appends the shared-string table's entries to `table`, as read_shared_strings
// describes.
auto shared_strings_scan(std::vector<std::string>& table) {
  return split_scan("<si>", "</si>", [&table, joined = std::string()](std::string_view item) mutable {
    joined.clear();
    for_each_piece_after(item, "<t", [&](std::string_view t) {
      const std::size_t gt = t.find('>');
      if (gt != std::string_view::npos) joined.append(up_to(t.substr(gt + 1), "</t>"));
    });
    table.push_back(unescape_xml_entities(joined));
  });
}

// A sink that keeps the whole text.
struct WholeText final : TextSink {
  void append(std::string_view more) override { text.append(more); }
  void mark() override { marked = text.size(); }
  void take_back() override { text.resize(marked); }

  std::string text;
  std::size_t marked = 0;
};

// The open package, what has been inflated from it so far, and the window its parts are read through.
class Package {
 public:
  Package(zip_t* archive, const OfficeLimits& limits)
      : archive_(archive, &zip_discard), limits_(limits), window_(limits.piece_bytes) {}

  bool truncated() const { return truncated_; }

  // Names of the entries that open, beginning with `prefix` and ending with ".xml", in archive order.
  std::vector<std::string> list_numbered_parts(std::string_view prefix) {
    std::vector<std::string> names;
    const zip_int64_t count = zip_get_num_entries(archive_.get(), 0);
    for (zip_int64_t i = 0; i < count; ++i) {
      zip_file_t* file = zip_fopen_index(archive_.get(), static_cast<zip_uint64_t>(i), 0);
      if (file == nullptr) continue;
      zip_fclose(file);
      const char* name = zip_get_name(archive_.get(), static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
      if (name == nullptr) continue;
      std::string_view n(name);
      if (n.starts_with(prefix) && n.ends_with(".xml")) names.emplace_back(n);
    }
    return names;
  }

  // Hands the entry named exactly `name` to `scanner` as UTF-8 text, piece by piece as it inflates.
  // False when it is missing, does not open or does not read (bad data, CRC, not UTF-8), which may
  // come out after some pieces: the caller then drops what the scanner made. Beyond a cap the rest is
  // dropped (cut at a character boundary) and noted.
  template <typename Scanner>
  bool read_entry_text(const std::string& name, Scanner& scanner) {
    const zip_int64_t index = zip_name_locate(archive_.get(), name.c_str(), ZIP_FL_ENC_RAW);
    if (index < 0) return false;
    std::unique_ptr<zip_file_t, decltype(&zip_fclose)> file(
        zip_fopen_index(archive_.get(), static_cast<zip_uint64_t>(index), 0), &zip_fclose);
    if (file == nullptr) return false;
    const std::uint64_t room =
        std::min(limits_.part_bytes, limits_.document_bytes - std::min(limits_.document_bytes, used_));
    window_.clear();
    std::uint64_t read = 0;
    for (;;) {
      const zip_int64_t n = zip_fread(file.get(), window_.room(), window_.piece());
      if (n < 0) break;
      if (n == 0) {
        if (!window_.whole()) break;  // the text ends inside a character
        used_ += read;
        scanner.scan(window_.text(), true);
        return true;
      }
      const std::uint64_t take = std::min<std::uint64_t>(static_cast<std::uint64_t>(n), room - read);
      read += take;
      if (!window_.add(static_cast<std::size_t>(take))) break;
      if (take < static_cast<std::uint64_t>(n)) {
        // The cap: a character cut there goes, the rest is the text.
        used_ += read;
        truncated_ = true;
        scanner.scan(window_.text(), true);
        return true;
      }
      window_.drop(scanner.scan(window_.text(), false));
    }
    used_ += read;
    return false;
  }

 private:
  std::unique_ptr<zip_t, decltype(&zip_discard)> archive_;
  OfficeLimits limits_;
  TextWindow window_;
  std::uint64_t used_ = 0;
  bool truncated_ = false;
};

}  // namespace

std::string office_xml_to_text(std::string_view xml, std::string_view prefix) {
  WholeText out;
  MarkupTextScan(out, prefix).scan(xml, true);
  return std::move(out.text);
}

std::vector<std::string> read_shared_strings(std::string_view xml) {
  std::vector<std::string> table;
  shared_strings_scan(table).scan(xml, true);
  return table;
}

std::string read_sheet_text(std::string_view xml, const std::vector<std::string>& shared) {
  WholeText body;
  sheet_scan(body, shared).scan(xml, true);
  return std::move(body.text);
}

std::uint32_t part_number(std::string_view name, std::string_view prefix) {
  while (!prefix.empty() && name.starts_with(prefix)) name.remove_prefix(prefix.size());
  while (name.ends_with(".xml")) name.remove_suffix(4);
  return parse_unsigned<std::uint32_t>(name).value_or(0);
}

void numbered_part_sort(std::vector<std::string>& names, std::string_view prefix) {
  std::stable_sort(names.begin(), names.end(), [prefix](const std::string& a, const std::string& b) {
    return part_number(a, prefix) < part_number(b, prefix);
  });
}

namespace {

// Gives each numbered part under `prefix` in number order to `sink`: `header(position)` first, then
// the text `scanner()`'s scanner makes of it, then `after`. `position` counts every part, a part that
// cannot be read included, so the numbers shown match the document's; what an unreadable part gave
// is taken back.
template <typename Header, typename MakeScanner>
void read_numbered_parts(Package& package, TextSink& sink, std::string_view prefix, Header header, MakeScanner scanner,
                         std::string_view after) {
  std::vector<std::string> names = package.list_numbered_parts(prefix);
  numbered_part_sort(names, prefix);
  std::size_t position = 0;
  for (const std::string& name : names) {
    ++position;
    sink.mark();
    sink.append(header(position));
    auto scan = scanner();
    if (package.read_entry_text(name, scan)) {
      sink.append(after);
    } else {
      sink.take_back();
    }
  }
}

constexpr const char* kDamaged = "文件损坏或不是 Office 文档";

// The text of the package `source` holds (taken over, freed in every case) into `sink`; whether a cap
// cut it.
Result<bool> extract_from_source(zip_source_t* source, OfficeKind kind, TextSink& sink, const OfficeLimits& limits) {
  zip_error_t error;
  zip_error_init(&error);
  zip_t* archive = zip_open_from_source(source, ZIP_RDONLY, &error);
  zip_error_fini(&error);
  if (archive == nullptr) {
    zip_source_free(source);
    return Err(kDamaged);
  }
  Package package(archive, limits);
  if (kind == OfficeKind::xlsx) {
    std::vector<std::string> shared;
    auto strings = shared_strings_scan(shared);
    if (!package.read_entry_text("xl/sharedStrings.xml", strings)) shared.clear();
    read_numbered_parts(
        package, sink, "xl/worksheets/sheet",
        [](std::size_t position) { return fmt::format("【工作表 {}】\n", position); },
        [&] { return sheet_scan(sink, shared); }, "\n");
  } else if (kind == OfficeKind::pptx) {
    read_numbered_parts(
        package, sink, "ppt/slides/slide", [](std::size_t position) { return fmt::format("【第 {} 页】\n", position); },
        [&] { return MarkupTextScan(sink, "a"); }, "\n\n");
  } else {
    sink.mark();
    MarkupTextScan scan(sink, "w");
    if (!package.read_entry_text("word/document.xml", scan)) {
      sink.take_back();
      return Err("找不到正文（word/document.xml）");
    }
  }
  return package.truncated();
}

}  // namespace

Result<OfficeText> extract_office_text(std::string_view bytes, OfficeKind kind, const OfficeLimits& limits) {
  // libzip reads an empty buffer as an empty archive; a file too short for the end record is none.
  if (bytes.size() < 22) return Err(kDamaged);
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  zip_error_fini(&error);
  if (source == nullptr) return Err(kDamaged);
  WholeText text;
  Result<bool> truncated = extract_from_source(source, kind, text, limits);
  if (!truncated) return Err(std::move(truncated.error()));
  return OfficeText{.text = std::move(text.text), .truncated = *truncated};
}

Result<bool> extract_office_file_text(int fd, OfficeKind kind, TextSink& sink, const OfficeLimits& limits) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_size < 22) return Err(kDamaged);
  // libzip closes the stream it reads; the caller keeps its descriptor.
  const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) return Err(kDamaged);
  FILE* file = ::fdopen(own, "rb");
  if (file == nullptr) {
    ::close(own);
    return Err(kDamaged);
  }
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_filep_create(file, 0, -1, &error);
  zip_error_fini(&error);
  if (source == nullptr) {
    std::fclose(file);
    return Err(kDamaged);
  }
  return extract_from_source(source, kind, sink, limits);
}

}  // namespace quillark
