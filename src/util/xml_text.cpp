/*
 * Rewrites markup by plain searches over bytes, front to back. The returning forms for tags and
 * entities reserve the input's size, which their output cannot exceed, and leave the work to the
 * appending forms, which keep what `out` already holds.
 */
#include "util/xml_text.h"

#include <array>
#include <utility>

namespace quillark {

std::string strip_xml_tags(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_stripped_xml(out, text);
  return out;
}

void append_stripped_xml(std::string& out, std::string_view text) {
  // Outside a tag everything up to the next "<" is kept (a ">" there included); inside one
  // everything up to the next ">" is dropped (a "<" there changes nothing). Bytes are characters
  // here: "<" and ">" never occur inside a UTF-8 multi-byte sequence.
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t open = text.find('<', at);
    // Without a further "<", `open - at` exceeds what is left and `substr` stops at the end, so
    // the tail is kept.
    out.append(text.substr(at, open - at));
    if (open == std::string_view::npos) return;
    const std::size_t close = text.find('>', open + 1);
    if (close == std::string_view::npos) return;
    at = close + 1;
  }
}

std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t pos = text.find(from);
  // An empty `from` would match at the same position forever, since `start` would not advance.
  if (from.empty() || pos == std::string_view::npos) return std::string(text);
  out.reserve(text.size());
  std::size_t start = 0;
  while (pos != std::string_view::npos) {
    out.append(text.substr(start, pos - start));
    out.append(to);
    // The search resumes behind the match in the original text, so a `to` that contains `from` is
    // not replaced again.
    start = pos + from.size();
    pos = text.find(from, start);
  }
  out.append(text.substr(start));
  return out;
}

std::string unescape_xml_entities(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_unescaped_xml(out, text);
  return out;
}

void append_unescaped_xml(std::string& out, std::string_view text) {
  static constexpr std::array<std::pair<std::string_view, char>, 7> kReferences = {{
      {"&lt;", '<'},
      {"&gt;", '>'},
      {"&quot;", '"'},
      {"&apos;", '\''},
      {"&#39;", '\''},
      {"&nbsp;", ' '},
      {"&amp;", '&'},
  }};
  std::size_t start = 0;
  for (std::size_t at = text.find('&'); at != std::string_view::npos; at = text.find('&', start)) {
    out.append(text.substr(start, at - start));
    const std::string_view rest = text.substr(at);
    // Without a match the "&" is copied and only that byte is passed over. In "&amp;lt;" the first
    // five bytes become "&" and the scan goes on at "lt;", so the new "&" is not read again.
    start = at + 1;
    char replacement = '&';
    for (const auto& [reference, character] : kReferences) {
      if (rest.starts_with(reference)) {
        replacement = character;
        start = at + reference.size();
        break;
      }
    }
    out.push_back(replacement);
  }
  out.append(text.substr(start));
}

}  // namespace quillark
