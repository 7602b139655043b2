#include "attach/office.h"

#include <zip.h>

#include <fmt/format.h>
#include <algorithm>
#include <memory>
#include <optional>

#include "util/text.h"
#include "util/xml_text.h"

namespace quillark {
namespace {

// `text` up to the first `end`, or all of it.
std::string_view up_to(std::string_view text, std::string_view end) {
  const std::size_t pos = text.find(end);
  return pos == std::string_view::npos ? text : text.substr(0, pos);
}

// The open package and what has been inflated from it so far.
class Package {
 public:
  Package(zip_t* archive, const OfficeLimits& limits) : archive_(archive, &zip_discard), limits_(limits) {}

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

  // The entry named exactly `name` as UTF-8 text, or nothing when it is missing, does not open or
  // does not read. Beyond a cap the rest is dropped (cut at a character boundary) and noted.
  std::optional<std::string> read_entry_text(const std::string& name) {
    const zip_int64_t index = zip_name_locate(archive_.get(), name.c_str(), ZIP_FL_ENC_RAW);
    if (index < 0) return std::nullopt;
    zip_file_t* file = zip_fopen_index(archive_.get(), static_cast<zip_uint64_t>(index), 0);
    if (file == nullptr) return std::nullopt;
    const std::uint64_t room =
        std::min(limits_.part_bytes, limits_.document_bytes - std::min(limits_.document_bytes, used_));
    std::string text;
    // Sized once from the directory's record (which may lie: the cap still holds), not grown by
    // doubling, which would copy and first-touch the part several times over.
    zip_stat_t stat;
    zip_stat_init(&stat);
    if (zip_stat_index(archive_.get(), static_cast<zip_uint64_t>(index), 0, &stat) == 0 &&
        (stat.valid & ZIP_STAT_SIZE) != 0) {
      text.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(stat.size, room)));
    }
    char buffer[65536];
    bool failed = false, capped = false;
    for (;;) {
      const zip_int64_t n = zip_fread(file, buffer, sizeof buffer);
      if (n < 0) {
        failed = true;
        break;
      }
      if (n == 0) break;
      const std::uint64_t take = std::min<std::uint64_t>(static_cast<std::uint64_t>(n), room - text.size());
      text.append(buffer, take);
      if (take < static_cast<std::uint64_t>(n)) {
        capped = true;
        break;
      }
    }
    zip_fclose(file);
    used_ += text.size();
    if (failed) return std::nullopt;
    if (capped) {
      truncated_ = true;
      // Cut an incomplete character at the cap, then judge the rest as UTF-8 like a whole part.
      std::size_t end = text.size();
      for (std::size_t back = 0; back < 3 && end > 0; ++back) {
        const auto c = static_cast<unsigned char>(text[end - 1]);
        if ((c & 0xC0) != 0x80) {
          if (c >= 0xC0) --end;  // a lead byte whose sequence was cut
          break;
        }
        --end;
      }
      if (!is_valid_utf8(text)) text.resize(end);
    }
    if (!is_valid_utf8(text)) return std::nullopt;
    return text;
  }

 private:
  std::unique_ptr<zip_t, decltype(&zip_discard)> archive_;
  OfficeLimits limits_;
  std::uint64_t used_ = 0;
  bool truncated_ = false;
};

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

// One sheet's rows appended to `body`, as read_sheet_text describes.
void append_sheet_text(std::string& body, std::string_view xml, const std::vector<std::string>& shared) {
  for_each_piece_after(xml, "<row", [&](std::string_view row) {
    // Cells go straight into the body; the line is cut back after the last cell that is not empty,
    // or dropped when there is none.
    const std::size_t line_start = body.size();
    std::size_t kept_end = line_start;
    bool first = true;
    for_each_piece_after(up_to(row, "</row>"), "<c ", [&](std::string_view piece) {
      const std::size_t before = body.size();
      if (!first) body.push_back('\t');
      const std::size_t cell_start = body.size();
      if (!append_cell(body, piece, shared)) {
        body.resize(before);
        return;
      }
      first = false;
      if (body.size() > cell_start) kept_end = body.size();
    });
    if (kept_end == line_start) {
      body.resize(line_start);
      return;
    }
    body.resize(kept_end);
    body.push_back('\n');
  });
}

// `office_xml_to_text`'s first four steps in one scan, appended to `out`: its three elements become
// their characters and every tag goes. A replaced element is matched anywhere, inside a tag too, as
// the replace-all passes before the tag stripping did; inside a tag its character is dropped with
// the tag and its brackets neither open nor close one. The three never overlap one another (each
// has a single "<", at its start), so one scan finds what the passes found.
void append_office_markup_text(std::string& out, std::string_view xml, std::string_view prefix) {
  const std::string paragraph_end = fmt::format("</{}:p>", prefix);
  const std::string tab = fmt::format("<{}:tab/>", prefix);
  const std::string line_break = fmt::format("<{}:br/>", prefix);
  // The element that starts at `at`, if any: its length and character.
  auto element_at = [&](std::size_t at, char& replacement) -> std::size_t {
    const std::string_view rest = xml.substr(at);
    if (rest.starts_with(paragraph_end)) {
      replacement = '\n';
      return paragraph_end.size();
    }
    if (rest.starts_with(tab)) {
      replacement = '\t';
      return tab.size();
    }
    if (rest.starts_with(line_break)) {
      replacement = '\n';
      return line_break.size();
    }
    return 0;
  };
  std::size_t at = 0;
  const std::size_t n = xml.size();
  while (at < n) {
    // Outside a tag: text up to the next "<" (a ">" there is text).
    const std::size_t open = xml.find('<', at);
    out.append(xml.substr(at, open - at));
    if (open == std::string_view::npos) return;
    char replacement = 0;
    if (const std::size_t length = element_at(open, replacement)) {
      out.push_back(replacement);
      at = open + length;
      continue;
    }
    // Inside a tag until a ">" that no element holds.
    at = open + 1;
    for (;;) {
      const std::size_t close = xml.find('>', at);
      if (close == std::string_view::npos) return;  // never closed: the rest goes
      std::size_t inner = xml.find('<', at);
      while (inner < close) {
        const std::size_t length = element_at(inner, replacement);
        if (length != 0) break;
        inner = xml.find('<', inner + 1);
      }
      if (inner >= close) {
        at = close + 1;
        break;
      }
      at = inner + element_at(inner, replacement);  // an element inside the tag: skipped whole
    }
  }
}

}  // namespace

std::string office_xml_to_text(std::string_view xml, std::string_view prefix) {
  std::string text;
  text.reserve(xml.size() / 2);
  append_office_markup_text(text, xml, prefix);
  std::string decoded;
  decoded.reserve(text.size());
  append_unescaped_xml(decoded, text);
  text = std::string();  // memory back before the last copy
  std::string out;
  out.reserve(decoded.size());
  std::size_t start = 0;
  while (start < decoded.size()) {
    const std::size_t end = decoded.find('\n', start);
    // A "\r" before the "\n" is white space and goes with the rest at the line's end.
    const std::string_view line =
        trim_end(std::string_view(decoded).substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (!line.empty()) {
      out.append(line);
      out.push_back('\n');
    } else if (!out.ends_with("\n\n")) {
      out.push_back('\n');
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

std::vector<std::string> read_shared_strings(std::string_view xml) {
  std::vector<std::string> table;
  std::string joined;
  for_each_piece_after(xml, "<si>", [&](std::string_view item) {
    joined.clear();
    for_each_piece_after(up_to(item, "</si>"), "<t", [&](std::string_view t) {
      const std::size_t gt = t.find('>');
      if (gt != std::string_view::npos) joined.append(up_to(t.substr(gt + 1), "</t>"));
    });
    table.push_back(unescape_xml_entities(joined));
  });
  return table;
}

std::string read_sheet_text(std::string_view xml, const std::vector<std::string>& shared) {
  std::string body;
  append_sheet_text(body, xml, shared);
  return body;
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

// Calls `visit(position, text)` for each numbered part under `prefix` in number order; `position`
// counts every part, a part that cannot be read included, so the numbers shown match the document's.
template <typename Visit>
void for_each_numbered_part(Package& package, std::string_view prefix, Visit visit) {
  std::vector<std::string> names = package.list_numbered_parts(prefix);
  numbered_part_sort(names, prefix);
  std::size_t position = 0;
  for (const std::string& name : names) {
    ++position;
    if (auto text = package.read_entry_text(name)) visit(position, *text);
  }
}

Result<OfficeText> extract_office_text(std::string_view bytes, OfficeKind kind, const OfficeLimits& limits) {
  constexpr const char* kDamaged = "文件损坏或不是 Office 文档";
  // libzip reads an empty buffer as an empty archive; a file too short for the end record is none.
  if (bytes.size() < 22) return Err(kDamaged);
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  if (source == nullptr) {
    zip_error_fini(&error);
    return Err(kDamaged);
  }
  zip_t* archive = zip_open_from_source(source, ZIP_RDONLY, &error);
  zip_error_fini(&error);
  if (archive == nullptr) {
    zip_source_free(source);
    return Err(kDamaged);
  }
  Package package(archive, limits);
  OfficeText out;
  if (kind == OfficeKind::xlsx) {
    std::vector<std::string> shared;
    if (auto text = package.read_entry_text("xl/sharedStrings.xml")) shared = read_shared_strings(*text);
    for_each_numbered_part(package, "xl/worksheets/sheet", [&](std::size_t position, const std::string& text) {
      out.text += fmt::format("【工作表 {}】\n", position);
      append_sheet_text(out.text, text, shared);
      out.text += "\n";
    });
  } else if (kind == OfficeKind::pptx) {
    for_each_numbered_part(package, "ppt/slides/slide", [&](std::size_t position, const std::string& text) {
      out.text += fmt::format("【第 {} 页】\n{}\n\n", position, office_xml_to_text(text, "a"));
    });
  } else {
    auto text = package.read_entry_text("word/document.xml");
    if (!text) return Err("找不到正文（word/document.xml）");
    out.text = office_xml_to_text(*text, "w");
  }
  out.truncated = package.truncated();
  return out;
}

}  // namespace quillark
