/*
 * Fetches web pages over libcurl and turns them into text. Both fetch functions build a client and
 * a request, let `apply_policy` attach the address checks, and then run `exchange`, which records
 * head and body in an `Exchange` that stays readable after a failure. The policy works at two
 * points: `refused_host` judges the host text of a URL, `allow_address` the socket address about
 * to be used. The body then goes through `decode_web_page` and, when a fetched page looks like
 * HTML, through `html_to_text`.
 */
#include "tools/web_fetch.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>

#include <curl/curl.h>
#include <fmt/format.h>

#include "platform/interfaces.h"
#include "util/bounded_body.h"
#include "util/encoding.h"
#include "util/http.h"
#include "util/text.h"
#include "util/text_decode.h"
#include "util/text_limits.h"
#include "util/xml_text.h"

namespace quillark {
namespace {

constexpr std::string_view kPageTooLarge = "网页太大（超过 16 MB）";

std::string refused_text(std::string_view what) { return fmt::format("不能打开本机或局域网地址：{}", what); }

bool refused_v4(std::uint32_t a) {
  const auto in = [a](std::uint32_t net, int bits) { return (a >> (32 - bits)) == (net >> (32 - bits)); };
  return in(0x00000000, 8) ||   // "this network", 0.0.0.0 included
         in(0x0A000000, 8) ||   // private
         in(0x7F000000, 8) ||   // loopback
         in(0xA9FE0000, 16) ||  // link-local (cloud metadata services)
         in(0xAC100000, 12) ||  // private
         in(0xC0A80000, 16) ||  // private
         in(0x64400000, 10) ||  // shared address space (CGNAT)
         in(0xC0000200, 24) ||  // documentation (TEST-NET-1)
         in(0xC6336400, 24) ||  // documentation (TEST-NET-2)
         in(0xCB007100, 24) ||  // documentation (TEST-NET-3)
         in(0xC6120000, 15) ||  // benchmarking
         in(0xE0000000, 4) ||   // multicast
         in(0xF0000000, 4);     // reserved, broadcast included
}

std::uint32_t v4_at(const std::uint8_t* b) {
  return (std::uint32_t(b[0]) << 24) | (std::uint32_t(b[1]) << 16) | (std::uint32_t(b[2]) << 8) | b[3];
}

// The IPv4 address an IPv6 address stands for: IPv4-mapped (::ffff:a.b.c.d), IPv4-compatible
// (::a.b.c.d, :: and ::1 included) and the NAT64 well-known prefix (64:ff9b::a.b.c.d).
std::optional<std::uint32_t> embedded_v4(const in6_addr& a) {
  static const std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  static const std::uint8_t kCompatible[12] = {};
  static const std::uint8_t kNat64[12] = {0, 0x64, 0xFF, 0x9B, 0, 0, 0, 0, 0, 0, 0, 0};
  for (const std::uint8_t* prefix : {kMapped, kCompatible, kNat64}) {
    if (std::memcmp(a.s6_addr, prefix, 12) == 0) return v4_at(a.s6_addr + 12);
  }
  return std::nullopt;
}

bool refused_v6(const in6_addr& a) {
  const std::uint8_t* b = a.s6_addr;
  if (std::optional<std::uint32_t> v4 = embedded_v4(a)) return refused_v4(*v4);
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return true;  // link-local
  if ((b[0] & 0xFE) == 0xFC) return true;                  // unique-local
  if (b[0] == 0xFF) return true;                           // multicast
  return false;
}

// The IPv4 address of `address` itself or the one its IPv6 form stands for.
std::optional<std::uint32_t> v4_of(const sockaddr* address) {
  if (address->sa_family == AF_INET) return ntohl(reinterpret_cast<const sockaddr_in*>(address)->sin_addr.s_addr);
  if (address->sa_family == AF_INET6) return embedded_v4(reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr);
  return std::nullopt;
}

// Whether `address` (port aside) is one of this machine's own, in any of its spellings: the program's
// own servers and everything else listening here are reached through these too.
bool own_address(const sockaddr* address) {
  // Both sides are reduced to IPv4 where they have such a form, so an interface's IPv4 address is
  // recognised in a mapped or NAT64 spelling too. The byte comparison below serves the remaining
  // IPv6 addresses.
  const std::optional<std::uint32_t> v4 = v4_of(address);
  for (const sockaddr_storage& own : interface_addresses()) {
    const auto* mine = reinterpret_cast<const sockaddr*>(&own);
    if (v4 && v4_of(mine) == v4) return true;
    if (address->sa_family == AF_INET6 && mine->sa_family == AF_INET6 &&
        std::memcmp(&reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr,
                    &reinterpret_cast<const sockaddr_in6*>(mine)->sin6_addr, sizeof(in6_addr)) == 0) {
      return true;
    }
  }
  return false;
}

bool loopback(const sockaddr* address) {
  const std::optional<std::uint32_t> v4 = v4_of(address);
  if (address->sa_family == AF_INET6 &&
      IN6_IS_ADDR_LOOPBACK(&reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr)) {
    return true;
  }
  return v4 && (*v4 >> 24) == 127 &&
         (address->sa_family == AF_INET ||
          IN6_IS_ADDR_V4MAPPED(&reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr));
}

int port_of(const sockaddr* address) {
  if (address->sa_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(address)->sin_port);
  if (address->sa_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(address)->sin6_port);
  return -1;
}

bool same_address(const sockaddr* a, const sockaddr* b) {
  if (a->sa_family != b->sa_family || port_of(a) != port_of(b)) return false;
  if (a->sa_family == AF_INET) {
    return reinterpret_cast<const sockaddr_in*>(a)->sin_addr.s_addr ==
           reinterpret_cast<const sockaddr_in*>(b)->sin_addr.s_addr;
  }
  return std::memcmp(&reinterpret_cast<const sockaddr_in6*>(a)->sin6_addr,
                     &reinterpret_cast<const sockaddr_in6*>(b)->sin6_addr, sizeof(in6_addr)) == 0;
}

struct UrlParts {
  std::string host;
  std::string port;
};

// Uses libcurl's own URL parser, so the checks split a URL the way the transfer does.
// `guess_scheme` accepts text without a scheme, as proxy variables may hold. An IPv6 host keeps
// its brackets, which the callers strip.
std::optional<UrlParts> url_parts(const std::string& url, bool guess_scheme) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> h(curl_url(), curl_url_cleanup);
  if (!h) return std::nullopt;
  if (curl_url_set(h.get(), CURLUPART_URL, url.c_str(), guess_scheme ? CURLU_GUESS_SCHEME : 0) != CURLUE_OK) {
    return std::nullopt;
  }
  char* host = nullptr;
  char* port = nullptr;
  if (curl_url_get(h.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK) return std::nullopt;
  UrlParts parts{host, ""};
  curl_free(host);
  // Without a port in the URL, `CURLU_DEFAULT_PORT` yields the scheme's own, 443 for https, so the
  // port check has a number to look up.
  if (curl_url_get(h.get(), CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
    parts.port = port;
    curl_free(port);
  }
  return parts;
}

// The socket addresses of the proxies the environment names; libcurl connects to them for us.
std::vector<sockaddr_storage> proxy_addresses() {
  // `HTTP_PROXY` in capitals is absent, as libcurl does not read it either. A name adds all the
  // addresses it resolves to, since the connection may use any of them.
  std::vector<sockaddr_storage> out;
  for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') continue;
    auto parts = url_parts(value, true);
    if (!parts) continue;
    std::string host = parts->host;
    if (host.size() > 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), parts->port.empty() ? "1080" : parts->port.c_str(), &hints, &found) != 0) continue;
    for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
      sockaddr_storage s{};
      std::memcpy(&s, ai->ai_addr, std::min<std::size_t>(ai->ai_addrlen, sizeof s));
      out.push_back(s);
    }
    ::freeaddrinfo(found);
  }
  return out;
}

// The address policy for one address: loopback only on an admitted port (the tests' servers), else a
// public address that is none of this machine's own.
bool admitted_address(const sockaddr* address, bool admitted_port) {
  if (loopback(address)) return admitted_port;
  return public_address(address) && !own_address(address);
}

// The host of a hop refused by its text, as the URL names it (a proxy sees names we never resolve).
std::optional<std::string> refused_host(const std::string& url, const WebOptions& options) {
  auto parts = url_parts(url, false);
  if (!parts) return std::nullopt;  // libcurl refuses it itself
  // Brings the host into the form the tests below expect, lower case and without IPv6 brackets or
  // trailing dots: "LOCALHOST." becomes "localhost", and "[::1]" becomes "::1", which `inet_pton`
  // can read.
  std::string host = ascii_lower(parts->host);
  if (host.size() > 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  while (!host.empty() && host.back() == '.') host.pop_back();
  const int port = std::atoi(parts->port.c_str());
  const bool admitted = std::find(options.admitted_loopback_ports.begin(), options.admitted_loopback_ports.end(),
                                  port) != options.admitted_loopback_ports.end();
  sockaddr_storage s{};
  // Judged by the name, because `inet_pton` reads numeric addresses only and would let it through.
  // "a.localhost" is refused the same way unless the port is admitted.
  if (host == "localhost" || host.ends_with(".localhost")) {
    if (admitted) return std::nullopt;
    return parts->host;
  }
  // Both pointers view the same zeroed storage; the family is set after a successful parse and
  // tells which layout was filled. Any other name passes here, and on a direct connection
  // `allow_address` judges what it resolves to.
  auto* v4 = reinterpret_cast<sockaddr_in*>(&s);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&s);
  if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
  } else if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
  } else {
    return std::nullopt;
  }
  const auto* address = reinterpret_cast<const sockaddr*>(&s);
  if (admitted_address(address, admitted)) return std::nullopt;
  return parts->host;
}

// The address policy of one request.
void apply_policy(HttpRequest& request, const WebOptions& options) {
  // Resolved once, before the transfer; the shared pointer lets copies of the callback use one
  // list. Ports and options are captured by value, so the callbacks do not depend on the caller's
  // references.
  auto proxies = std::make_shared<std::vector<sockaddr_storage>>(proxy_addresses());
  const std::vector<int> ports = options.admitted_loopback_ports;
  request.allow_address = [proxies, ports](const sockaddr* address) {
    // Proxies are tested first, as one on this machine or the local network would fail
    // `admitted_address`.
    for (const auto& p : *proxies) {
      if (same_address(address, reinterpret_cast<const sockaddr*>(&p))) return true;
    }
    return admitted_address(address, std::find(ports.begin(), ports.end(), port_of(address)) != ports.end());
  };
  request.refuse_url = [options](const std::string& url) { return refused_host(url, options); };
}

HttpClient web_client(const WebOptions& options, std::chrono::milliseconds total) {
  HttpClientOptions o;
  o.user_agent = options.user_agent;
  o.connect_timeout = options.connect_timeout;
  o.total_timeout = total;
  o.follow_redirects = true;
  o.max_redirects = options.max_redirects;
  o.accept_compressed = true;
  return HttpClient(o);
}

// One exchange: the head as it came, the body read whole (up to the cap), and where it failed.
struct Exchange {
  bool head_seen = false;
  long status = 0;
  std::string content_type;
  BoundedBody body;
  // The search fetch sets this to skip the body of an error page; the page fetch leaves it off and
  // checks the status afterwards.
  bool stop_at_bad_status = false;
};

HttpResult<HttpResponse> exchange(const HttpClient& client, HttpRequest& request, const WebOptions& options,
                                  Exchange& x) {
  // The callbacks fill `x` while `stream` runs, so after a failure the callers can still tell
  // whether a head arrived and whether the body hit the cap. The cap must be set before the first
  // piece is taken.
  HttpBodySink sink;
  sink.on_head = [&x](const HttpResponse& head) {
    x.head_seen = true;
    x.status = head.status;
    x.content_type = content_type_of(head.header("Content-Type").value_or(""));
    return !(x.stop_at_bad_status && (head.status < 200 || head.status > 299));
  };
  x.body.limit = options.max_body;
  sink.on_body = [&x](std::string_view piece) { return x.body.take(piece); };
  return client.stream(request, sink);
}

// Keeps a name from matching the start of a longer one: "<head" is followed by "e" in "<header>",
// which must stay in the page.
bool html_name_end(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '/' || c == '>';
}

// Step one of `html_to_text`: every `name` element removed, opening tag through closing tag.
std::string remove_elements(std::string_view text, std::string_view name) {
  const std::string lower = ascii_lower(text);
  const std::string open = "<" + std::string(name);
  const std::string close = "</" + std::string(name) + ">";
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;
  std::size_t from = 0;
  for (;;) {
    std::size_t start = lower.find(open, from);
    while (start != std::string::npos && start + open.size() < lower.size() &&
           !html_name_end(lower[start + open.size()])) {
      start = lower.find(open, start + 1);
    }
    if (start == std::string::npos) break;
    out.append(text.substr(copied, start - copied));
    // `copied` marks where the kept text resumes. In "a<svg>x</svg>b" the element starts at 1, its
    // closing tag at 7, and `copied` becomes 13, leaving "ab". An element that is never closed
    // takes the rest of the page with it.
    const std::size_t end = lower.find(close, start + open.size());
    if (end == std::string::npos) return out;
    copied = from = end + close.size();
  }
  out.append(text.substr(copied));
  return out;
}

}  // namespace

bool public_address(const sockaddr* address) {
  if (address->sa_family == AF_INET) {
    return !refused_v4(ntohl(reinterpret_cast<const sockaddr_in*>(address)->sin_addr.s_addr));
  }
  if (address->sa_family == AF_INET6) return !refused_v6(reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr);
  return false;
}

std::string content_type_of(std::string_view value) {
  // One unprintable byte empties the whole value. The decoder then turns to the page's own
  // declaration, and `tool_web_fetch` detects HTML by the leading "<".
  const bool printable = std::all_of(value.begin(), value.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return c == '\t' || (u >= 0x20 && u < 0x7F);
  });
  return printable ? ascii_lower(value) : std::string();
}

std::string decode_web_page(std::string_view body, std::string_view content_type) {
  // `declared` may return a view into this string, so it has to live until the label has been
  // looked up.
  const std::string head = ascii_lower(lossy_utf8(body.substr(0, 2048)));
  auto declared = [](std::string_view text) -> std::optional<std::string_view> {
    constexpr std::string_view kKey = "charset=";
    const std::size_t at = text.find(kKey);
    if (at == std::string_view::npos) return std::nullopt;
    std::string_view value = text.substr(at + kKey.size());
    const std::size_t next = value.find(kKey);
    return next == std::string_view::npos ? value : value.substr(0, next);
  };
  std::optional<std::string_view> value = declared(content_type);
  if (!value) value = declared(head);
  if (!value) return decode_text_bytes(body);
  // Strips quotes and blanks, then cuts at the first delimiter: a content type ending in
  // "charset=gbk; x=1" leaves the value "gbk; x=1" and the label "gbk".
  std::string_view label = *value;
  constexpr std::string_view kQuotes = " \"'";
  while (!label.empty() && kQuotes.find(label.front()) != std::string_view::npos) label.remove_prefix(1);
  while (!label.empty() && kQuotes.find(label.back()) != std::string_view::npos) label.remove_suffix(1);
  label = label.substr(0, label.find_first_of(" \"';>"));
  const std::optional<std::string_view> encoding = encoding_for_label(label);
  // An empty or unknown label leaves the whole choice to `decode_text_bytes`; the byte-order marks
  // below are not reached then.
  if (!encoding || label.empty()) return decode_text_bytes(body);
  if (body.starts_with("\xEF\xBB\xBF")) return lossy_utf8(body.substr(3));
  if (body.starts_with("\xFF\xFE")) return decode_with_encoding(body.substr(2), "UTF-16LE").text;
  if (body.starts_with("\xFE\xFF")) return decode_with_encoding(body.substr(2), "UTF-16BE").text;
  return decode_with_encoding(body, *encoding).text;
}

std::string collapse_white_space(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // White space only sets this flag, and the one space is written when another character follows.
  // Leading and trailing runs thus vanish: "  a \t b " gives "a b".
  bool pending_space = false;
  std::size_t i = 0;
  while (i < text.size()) {
    const std::string_view rest = text.substr(i);
    const std::string_view after = trim_start(rest);
    if (after.size() != rest.size()) {  // a run of white space
      i += rest.size() - after.size();
      pending_space = !out.empty();
      continue;
    }
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t n = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    n = std::min(n, text.size() - i);
    if (pending_space) out += ' ';
    pending_space = false;
    out.append(text.substr(i, n));
    i += n;
  }
  return out;
}

std::string html_to_text(std::string_view html) {
  std::string text(html);
  // Removed together with their content, and before the tags are stripped, or script and style
  // source would remain as text.
  for (std::string_view name : {"script", "style", "noscript", "svg", "head"}) text = remove_elements(text, name);
  static constexpr std::string_view kBreakAfter[] = {"</p>",  "<br>",       "<br/>",     "<br />", "</div>",
                                                     "</li>", "</h1>",      "</h2>",     "</h3>",  "</h4>",
                                                     "</tr>", "</section>", "</article>"};
  // Marks block ends with a line break before stripping erases them. Lower-case and all-capital
  // spellings are covered; a mixed one such as "</Div>" adds no break.
  for (std::string_view tag : kBreakAfter) {
    text = replace_all(text, tag, std::string(tag) + "\n");
    std::string upper(tag);
    for (char& c : upper) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
    text = replace_all(text, upper, upper + "\n");
  }
  // Tags go before entities are decoded: "&lt;b&gt;" is text of the page and comes out as "<b>",
  // while the other order would delete it.
  text = unescape_xml_entities(strip_xml_tags(text));
  std::string out;
  out.reserve(text.size());
  // Folds a run of blank lines into one. A blank line at the very top survives here, and
  // `tool_web_fetch` trims it.
  bool previous_empty = false;
  for (std::string_view raw : split_lines(text)) {
    const std::string line = collapse_white_space(raw);
    if (!line.empty()) {
      out += line;
      out += '\n';
    } else if (!previous_empty) {
      out += '\n';
    }
    previous_empty = line.empty();
  }
  return out;
}

Result<std::string> tool_web_fetch(std::string_view url_text, const WebOptions& options) {
  const std::string url(trim(url_text));
  if (!url.starts_with("http://") && !url.starts_with("https://")) {
    return Err(std::string("只能打开 http:// 或 https:// 开头的网址"));
  }
  const HttpClient client = web_client(options, options.fetch_timeout);
  HttpRequest request;
  request.url = url;
  apply_policy(request, options);
  Exchange x;
  auto reply = exchange(client, request, options, x);
  if (!reply) {
    // The order matters: an oversized body has set `head_seen` too, so it is tested ahead of it.
    // `head_seen` then separates a page that broke off while being read from one that could not be
    // opened.
    if (reply.error().kind == HttpErrorKind::AddressRefused) return Err(refused_text(reply.error().text));
    if (x.body.too_large) return Err(fmt::format("读取网页失败：{}", kPageTooLarge));
    if (x.head_seen) return Err(fmt::format("读取网页失败：{}", reply.error().text));
    return Err(fmt::format("打不开网页：{}", reply.error().text));
  }
  if (x.status < 200 || x.status > 299) return Err(fmt::format("网页返回 HTTP {}", x.status));
  const std::string decoded = decode_web_page(x.body.text, x.content_type);
  // "html" is found in the XHTML type as well. The leading "<" catches pages whose content type is
  // missing or was emptied.
  const bool html = x.content_type.find("html") != std::string::npos || trim_start(decoded).starts_with("<");
  const std::string text = html ? html_to_text(decoded) : decoded;
  return truncate_chars(fmt::format("网页 {} 的内容：\n\n{}", url, trim(text)), 20'000);
}

Result<std::string> fetch_search_page(const std::string& url, const std::string& referer, const WebOptions& options) {
  const HttpClient client = web_client(options, options.fetch_timeout);
  HttpRequest request;
  request.url = url;
  request.timeout = options.search_timeout;
  request.headers = {{"Accept-Language", "zh-CN,zh;q=0.9,en;q=0.8"},
                     {"Accept", "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8"},
                     {"Referer", referer}};
  apply_policy(request, options);
  Exchange x;
  x.stop_at_bad_status = true;
  auto reply = exchange(client, request, options, x);
  // Tested before `reply`, because stopping at a bad status may turn the reply into an error whose
  // text would hide the cause; a 403 is reported as "HTTP 403".
  if (x.head_seen && (x.status < 200 || x.status > 299)) return Err(fmt::format("HTTP {}", x.status));
  if (!reply) {
    if (reply.error().kind == HttpErrorKind::AddressRefused) return Err(refused_text(reply.error().text));
    if (x.body.too_large) return Err(std::string(kPageTooLarge));
    return Err(reply.error().text);
  }
  return decode_web_page(x.body.text, x.content_type);
}

}  // namespace quillark
