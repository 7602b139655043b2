#include "util/xml_text.h"

#include <array>
#include <utility>

namespace quillark {

std::string strip_xml_tags(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool in_tag = false;
  // Byte by byte is the same as character by character: "<" and ">" never occur inside a UTF-8
  // multi-byte sequence.
  for (char c : text) {
    if (c == '<') {
      in_tag = true;
    } else if (c == '>' && in_tag) {
      in_tag = false;
    } else if (!in_tag) {
      out.push_back(c);
    }
  }
  return out;
}

std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t pos = text.find(from);
  if (from.empty() || pos == std::string_view::npos) return std::string(text);
  out.reserve(text.size());
  std::size_t start = 0;
  while (pos != std::string_view::npos) {
    out.append(text.substr(start, pos - start));
    out.append(to);
    start = pos + from.size();
    pos = text.find(from, start);
  }
  out.append(text.substr(start));
  return out;
}

std::string unescape_xml_entities(std::string_view text) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kPasses = {{
      {"&lt;", "<"},
      {"&gt;", ">"},
      {"&quot;", "\""},
      {"&apos;", "'"},
      {"&#39;", "'"},
      {"&nbsp;", " "},
      {"&amp;", "&"},
  }};
  std::string out(text);
  if (out.find('&') == std::string::npos) return out;
  for (const auto& [from, to] : kPasses) out = replace_all(out, from, to);
  return out;
}

}  // namespace quillark
