// `tool_web_search`: one query to six public search engines at once; the first engine, in a fixed
// order of preference, that found anything gives up to eight numbered results.
//
// The engines' pages are read by string search (an RSS reader and a heading-and-link reader), not by a
// parser: the byte rules below are what the replies depend on. The requests go through
// `fetch_search_page` (web_fetch.h) with its address policy and limits; all six are awaited.
// Readers and the query encoder are pure; `tool_web_search` blocks its thread for up to the search
// page time-out (one thread per engine). Nothing keeps state; nothing throws beyond std::bad_alloc.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tools/web_fetch.h"
#include "util/result.h"

namespace quillark {

struct SearchEngine {
  std::string name;        // as the reply names it
  std::string origin;      // scheme and host asked; the Referer is origin + "/"
  std::string path_query;  // with "{}" for the encoded query
  bool rss = false;        // read as RSS, else as HTML headings
  std::string base;        // put before links that begin with "/" (HTML engines)
};

// Bing, Bing China, Baidu, 360 Search, Sogou and DuckDuckGo's HTML version, in order of preference.
std::vector<SearchEngine> default_search_engines();

struct SearchOptions {
  WebOptions web;
  std::vector<SearchEngine> engines = default_search_engines();
};

struct WebSearchResult {
  std::string title;
  std::string url;
  std::string snippet;
  friend bool operator==(const WebSearchResult&, const WebSearchResult&) = default;
};

Result<std::string> tool_web_search(std::string_view query, const SearchOptions& options = {});

// The query over its UTF-8 bytes: letters, digits and "-._~" kept, a space as "+", every other byte
// as "%XX" (upper-case hexadecimal).
std::string encode_query(std::string_view query);

std::vector<WebSearchResult> parse_rss_items(std::string_view page);
std::vector<WebSearchResult> parse_html_results(std::string_view page, std::string_view base);

// Tags dropped (script and style elements with their content), entities decoded, white space
// collapsed.
std::string clean_fragment(std::string_view fragment);

}  // namespace quillark
