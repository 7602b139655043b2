/*
 * Asks several search engines for the same query at once and answers with the results of the first
 * one, in list order, whose page yields any. `tool_web_search` encodes the query, runs one thread
 * per engine, waits for all of them, then parses the pages in turn, RSS with `parse_rss_items` and
 * HTML with `parse_html_results`. An engine that fails or yields nothing leaves a note, and the
 * notes are shown only when no engine delivers.
 */
#include "tools/web_search.h"

#include <algorithm>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "util/text.h"
#include "util/text_limits.h"
#include "util/xml_text.h"

namespace quillark {
namespace {

constexpr std::size_t kMaxPageResults = 10;
constexpr std::size_t kShownResults = 8;
constexpr std::size_t kSnippetBytes = 3000;

// At least 1, also for a stray continuation byte, so loops that step by it advance; the minimum
// keeps a truncated character inside the text. `i` must be below the size.
std::size_t char_length(std::string_view text, std::size_t i) {
  const auto lead = static_cast<unsigned char>(text[i]);
  const std::size_t n = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  return std::min(n, text.size() - i);
}

bool continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "+" as a space, "%XX" as its byte, any other "%" kept; the bytes read as UTF-8.
std::string percent_decode(std::string_view text) {
  // In "a%2Fb" the digits give 2 * 16 + 15 = 47, a "/", and `i` skips both. UTF-8 is read only at
  // the end, since one character may span several escapes.
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return lossy_utf8(out);
}

std::string first_chars(std::string text, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t count = 0; i < text.size() && count < n; ++count) i += char_length(text, i);
  text.resize(std::min(i, text.size()));
  return text;
}

std::string clean_xml_field(std::string_view part, std::string_view name) {
  const std::string open = fmt::format("<{}>", name);
  const std::string close = fmt::format("</{}>", name);
  const std::size_t start = part.find(open);
  if (start == std::string_view::npos) return {};
  const std::size_t from = start + open.size();
  const std::size_t end = part.find(close, from);
  if (end == std::string_view::npos) return {};
  std::string_view value = part.substr(from, end - from);
  while (value.starts_with("<![CDATA[")) value.remove_prefix(9);
  while (value.ends_with("]]>")) value.remove_suffix(3);
  return std::string(trim(unescape_xml_entities(value)));
}

std::optional<WebSearchResult> read_rss_item(std::string_view part) {
  WebSearchResult r{clean_xml_field(part, "title"), clean_xml_field(part, "link"),
                    clean_xml_field(part, "description")};
  if (r.url.empty()) return std::nullopt;
  return r;
}

// The earlier of the next "<h3" and "<h2" from `from` in the lower-case page.
std::size_t next_heading(const std::string& lower, std::size_t from) {
  // `npos` is the largest `size_t`, so the minimum picks the heading that exists, and is `npos`
  // when there is neither.
  return std::min(lower.find("<h3", from), lower.find("<h2", from));
}

}  // namespace

std::vector<SearchEngine> default_search_engines() {
  // The order is the preference, as `tool_web_search` takes the first entry with results. "{}"
  // marks the place of the encoded query. The last field completes relative links of HTML pages,
  // so the RSS entries leave it empty.
  return {
      {"必应", "https://www.bing.com", "/search?format=rss&count=10&q={}", true, ""},
      {"必应中国", "https://cn.bing.com", "/search?format=rss&count=10&q={}", true, ""},
      {"百度", "https://www.baidu.com", "/s?wd={}&rn=10&ie=utf-8", false, "https://www.baidu.com"},
      {"360 搜索", "https://www.so.com", "/s?q={}", false, "https://www.so.com"},
      {"搜狗", "https://www.sogou.com", "/web?query={}", false, "https://www.sogou.com"},
      {"DuckDuckGo", "https://html.duckduckgo.com", "/html/?q={}", false, "https://duckduckgo.com"},
  };
}

std::string encode_query(std::string_view query) {
  std::string out;
  // Works byte by byte: "a&b" becomes "a%26b" and cannot add a parameter of its own, and a literal
  // plus becomes "%2B", as a bare one stands for a space.
  for (char c : query) {
    const auto b = static_cast<unsigned char>(c);
    if ((b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += c;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += fmt::format("%{:02X}", b);
    }
  }
  return out;
}

std::string clean_fragment(std::string_view fragment) {
  const std::string lower = ascii_lower(fragment);
  std::string out;
  bool in_tag = false;
  bool skipping = false;
  for (std::size_t i = 0; i < fragment.size();) {
    const std::string_view here = std::string_view(lower).substr(i);
    if (!in_tag && (here.starts_with("<script") || here.starts_with("<style"))) skipping = true;
    if (skipping && (here.starts_with("</script>") || here.starts_with("</style>"))) skipping = false;
    const std::size_t n = char_length(fragment, i);
    const char c = fragment[i];
    // Each ">" becomes a space so that words of neighbouring elements stay apart:
    // "<b>red</b><i>fox</i>" ends up as "red fox" once the spaces are collapsed.
    if (c == '>') {
      out += ' ';
      in_tag = false;
    } else if (c == '<') {
      in_tag = true;
    } else if (!in_tag && !skipping) {
      out.append(fragment.substr(i, n));
    }
    i += n;
  }
  // Entities are decoded last, so an escaped "&lt;" is not taken for the start of a tag.
  return collapse_white_space(unescape_xml_entities(out));
}

std::vector<WebSearchResult> parse_rss_items(std::string_view page) {
  std::vector<WebSearchResult> out;
  std::size_t at = page.find("<item>");
  while (at != std::string_view::npos) {
    const std::size_t start = at + 6;
    const std::size_t next = page.find("<item>", start);
    // Bounded by the next item first, so one without its closing tag cannot pick up the fields of
    // the item after it.
    std::string_view part = page.substr(start, next == std::string_view::npos ? std::string_view::npos : next - start);
    const std::size_t end = part.find("</item>");
    if (end != std::string_view::npos) part = part.substr(0, end);
    if (auto item = read_rss_item(part)) out.push_back(std::move(*item));
    at = next;
  }
  return out;
}

std::vector<WebSearchResult> parse_html_results(std::string_view page, std::string_view base) {
  const std::string lower = ascii_lower(page);
  std::vector<WebSearchResult> out;
  std::size_t pos = 0;
  while (out.size() < kMaxPageResults) {
    const std::size_t start = next_heading(lower, pos);
    if (start == std::string::npos) break;
    const std::size_t close = lower.find("</h", start);
    if (close == std::string::npos) break;
    // Moved on before any `continue`, or a skipped heading would be found again without end. The 4
    // bytes cover "</h" and the level digit; the ">" left over becomes a space in
    // `clean_fragment`.
    pos = close + 4;
    const std::string_view heading_lower = std::string_view(lower).substr(start, close - start);
    const std::size_t a = heading_lower.find("<a ");
    if (a == std::string_view::npos) continue;
    const std::size_t gt = heading_lower.find('>', a);
    if (gt == std::string_view::npos) continue;
    const std::string_view tag_lower = heading_lower.substr(a, gt - a);
    char quote = '"';
    std::size_t href = tag_lower.find(" href=\"");
    if (href == std::string_view::npos) {
      quote = '\'';
      href = tag_lower.find(" href='");
    }
    if (href == std::string_view::npos) continue;
    // The offsets of heading, tag and attribute add up to a position in `page`; 7 is the length of
    // the search text with either quote. A value whose quote does not close within the tag ends
    // where the tag does.
    const std::size_t value_start = start + a + href + 7;
    const std::size_t tag_end = start + gt;
    std::size_t value_end = page.find(quote, value_start);
    if (value_end == std::string_view::npos || value_end > tag_end) value_end = tag_end;
    const std::string_view raw = page.substr(value_start, value_end - value_start);
    if (raw.empty() || raw.starts_with("#") || raw.starts_with("javascript")) continue;
    std::string url = unescape_xml_entities(raw);
    // Tested before the single slash, which such a link also starts with; in the other order
    // `base` would be put in front of a host name.
    if (url.starts_with("//")) {
      url = "https:" + url;
    } else if (url.starts_with("/")) {
      url = std::string(base) + url;
    }
    // This parameter holds the real target: "uddg=a%2Fb&x=1" gives "a/b". Entities were decoded
    // above, so "&amp;" ends the value as well.
    if (const std::size_t uddg = url.find("uddg="); uddg != std::string::npos) {
      const std::size_t from = uddg + 5;
      const std::size_t amp = url.find('&', from);
      url =
          percent_decode(std::string_view(url).substr(from, amp == std::string::npos ? std::string::npos : amp - from));
    }
    std::string title = clean_fragment(page.substr(tag_end + 1, close - tag_end - 1));
    if (count_chars(title) < 2) continue;
    const std::size_t snippet_start = std::min(close + 4, page.size());
    std::size_t snippet_end = std::min(next_heading(lower, snippet_start), page.size());
    if (snippet_end - snippet_start > kSnippetBytes) {
      // A cut inside a character moves forward to its end. A tag left open by the cut is dropped
      // by `clean_fragment`.
      snippet_end = snippet_start + kSnippetBytes;
      while (snippet_end < page.size() && continuation(page[snippet_end])) ++snippet_end;
    }
    std::string snippet = first_chars(clean_fragment(page.substr(snippet_start, snippet_end - snippet_start)), 200);
    const bool seen = std::any_of(out.begin(), out.end(), [&](const WebSearchResult& r) { return r.url == url; });
    if (!seen) out.push_back({std::move(title), std::move(url), std::move(snippet)});
  }
  return out;
}

Result<std::string> tool_web_search(std::string_view query_text, const SearchOptions& options) {
  const std::string query(trim(query_text));
  if (query.empty()) return Err(std::string("搜索词是空的"));
  const std::string encoded = encode_query(query);
  const std::size_t n = options.engines.size();
  std::vector<Result<std::string>> pages(n, Err(std::string()));
  {
    // Each thread writes only its own slot of a vector whose size is fixed, so no lock is needed.
    // The threads join at the end of this block, which keeps the captured references valid and
    // completes the pages before they are read. The slowest request sets the waiting time.
    std::vector<std::jthread> requests;
    requests.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      requests.emplace_back([&, i] {
        const SearchEngine& engine = options.engines[i];
        std::string path = engine.path_query;
        // Each `path_query` must contain "{}": without it `replace` throws std::out_of_range, and
        // an exception that leaves a thread's function ends the program.
        path.replace(path.find("{}"), 2, encoded);
        pages[i] = fetch_search_page(engine.origin + path, engine.origin + "/", options.web);
      });
    }
  }
  std::vector<std::string> notes;
  for (std::size_t i = 0; i < n; ++i) {
    const SearchEngine& engine = options.engines[i];
    if (!pages[i]) {
      notes.push_back(fmt::format("{}：{}", engine.name, pages[i].error()));
      continue;
    }
    const std::vector<WebSearchResult> results =
        engine.rss ? parse_rss_items(*pages[i]) : parse_html_results(*pages[i], engine.base);
    // A page without results counts as a failure, so the next engine gets its turn.
    if (results.empty()) {
      notes.push_back(fmt::format("{}：没有结果或需要验证", engine.name));
      continue;
    }
    std::string reply = fmt::format("搜索「{}」的结果（来自{}）：\n\n", query, engine.name);
    for (std::size_t k = 0; k < results.size() && k < kShownResults; ++k) {
      reply += fmt::format("{}. {}\n   {}\n   {}\n\n", k + 1, results[k].title, results[k].url, results[k].snippet);
    }
    reply += "需要详细内容时，可以用 web_fetch 打开上面的网址。";
    return reply;
  }
  return Err(fmt::format("联网搜索暂时用不了（{}）。请检查网络后再试", fmt::join(notes, "；")));
}

}  // namespace quillark
