// Web pages for the model: `tool_web_fetch` (one page as plain text) and `fetch_search_page` (a
// search engine's result page for the web search), with the page decoder and the HTML-to-text rules.
//
// Every request goes out with a desktop browser's user agent, a fresh client per call, compressed
// bodies accepted and at most 10 redirects. Neither tool may reach this machine or its network: the
// address policy refuses loopback, private, link-local, shared (CGNAT), documentation, benchmarking,
// reserved, unique-local, multicast and unspecified addresses (their IPv4-mapped, IPv4-compatible and
// NAT64 forms too) and every address of this machine's interfaces (read when the check runs, so a
// service listening on all addresses is not reached through the machine's public address either),
// where libcurl opens each socket, so redirects and a name that resolves differently the second time
// are caught as well; behind a proxy from the environment, the proxy itself is admitted and each hop's
// host is checked by its text. A body that
// decodes to more than 16 MiB is refused.
//
// The requests block their thread inside libcurl (the command runs them as runtime tasks). Pure
// functions are marked; nothing keeps state; nothing throws beyond std::bad_alloc.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace quillark {

inline constexpr const char* kBrowserUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/130.0 "
    "Safari/537.36 Quillark/0.1";

struct WebOptions {
  std::string user_agent = kBrowserUserAgent;
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds fetch_timeout{25'000};   // the page fetch's whole exchange
  std::chrono::milliseconds search_timeout{12'000};  // a search page's whole exchange
  long max_redirects = 10;
  std::uint64_t max_body = 16u << 20;  // decoded bytes
  // Loopback ports the address policy admits (the tests' local servers); empty in the program.
  std::vector<int> admitted_loopback_ports;
};

// True for an address of the public internet by its number alone (pure; this machine's own public
// addresses are refused apart, when a request runs).
bool public_address(const sockaddr* address);

// `tool_web_fetch`: "网页 {url} 的内容：\n\n{text}", capped at 20,000 characters. Failures:
// "只能打开 http:// 或 https:// 开头的网址", "打不开网页：{}", "读取网页失败：{}", "网页返回 HTTP {}",
// "不能打开本机或局域网地址：{}".
Result<std::string> tool_web_fetch(std::string_view url, const WebOptions& options = {});

// A search engine's page decoded to text, or the client's error text alone, "HTTP {}" for a status
// outside 200..299 (the body is then not read), "不能打开本机或局域网地址：{}".
Result<std::string> fetch_search_page(const std::string& url, const std::string& referer,
                                      const WebOptions& options = {});

// The `Content-Type` value as the page decoder takes it: ASCII lower case when it holds only
// printable ASCII and tabs, else empty (pure).
std::string content_type_of(std::string_view header_value);

// The body's text in its declared character set (the content type's, else the first 2,048 bytes'),
// a byte-order mark overriding it; without a known declaration `decode_text_bytes` (pure).
std::string decode_web_page(std::string_view body, std::string_view content_type);

// The readable text of an HTML page (pure, linear in the page).
std::string html_to_text(std::string_view html);

}  // namespace quillark

namespace quillark {

// The words of `text` (split at Unicode white space) joined by single spaces (pure).
std::string collapse_white_space(std::string_view text);

}  // namespace quillark
