// Checks on HTTP replies shared by the single stream and the segment workers.
//
// Pure functions of header values and body text: they never block, throw or touch the disk, and give
// their negative answer on values they cannot read. A header value is passed as it arrived (nullopt when
// the reply has no such header).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quillark {

// The failure text of a successful reply that is a web page (a firewall or login page in place of the
// file), and how much of a 401/403 body is kept for `classify_http_error`.
inline constexpr const char* kFirewallPage = "线路被服务器防火墙拦截（返回了安全检查网页）";
inline constexpr std::size_t kMaxRefusalBody = 64 * 1024;

// The refusal message for a 401 or 403 reply to `url` whose body is `body`.
std::string classify_http_error(std::string_view url, std::string_view body);

// True when the `content-type` value, printable ASCII and tabs only, starts with "text/html" in any case.
bool is_html_reply(std::optional<std::string_view> content_type);

// The total size named by a `content-range` value ("bytes 0-99/1234" gives 1234), or nothing.
std::optional<std::uint64_t> content_range_total(std::optional<std::string_view> content_range);

// The first byte of the range a `content-range` value names ("bytes 100-199/1234" gives 100), or
// nothing when the value names no range ("bytes */1234", missing, malformed). A 206 whose range does
// not start where the request asked is never written.
std::optional<std::uint64_t> content_range_start(std::optional<std::string_view> content_range);

// True when the `content-type` value is a "multipart/" type (a multi-range body, never file bytes).
bool is_multipart_reply(std::optional<std::string_view> content_type);

}  // namespace quillark
