// Plain-text helpers over XML and HTML markup, used where a document or a web page is read by string
// search alone (no parser, no tree): Office parts, fetched pages, search results.
//
// Pure, linear in the input, never fail, never throw (beyond std::bad_alloc). Safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace quillark {

// `text` with every tag removed, in one pass: "<" starts a tag (also inside one) and is dropped,
// ">" ends a tag and is dropped, a ">" outside any tag is kept, characters inside a tag are dropped.
// A removed tag leaves nothing behind; a "<" that is never closed removes everything after it. The
// result is never longer than the input.
std::string strip_xml_tags(std::string_view text);

// `text` after seven replace-all passes, in this order: "&lt;" → "<", "&gt;" → ">", "&quot;" → '"',
// "&apos;" → "'", "&#39;" → "'", "&nbsp;" → " " (U+0020), "&amp;" → "&". Nothing else is decoded
// (other numeric references stay), and since "&amp;" comes last an escaped reference is decoded one
// level only: "&amp;lt;" becomes "&lt;". No replacement makes or breaks a match of a later pass (each
// reference begins with the only "&" it holds, and none holds what the others put in), so the seven
// passes are made as one scan.
std::string unescape_xml_entities(std::string_view text);
// The same, appended to `out`.
void append_unescaped_xml(std::string& out, std::string_view text);
// `strip_xml_tags`, appended to `out`.
void append_stripped_xml(std::string& out, std::string_view text);

// `text` with every occurrence of `from` (not empty) replaced by `to`, scanning left to right over
// the original text. Builds a new string in one pass.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to);

}  // namespace quillark
