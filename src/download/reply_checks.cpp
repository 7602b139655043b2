/*
 * Turns the head of an HTTP reply into a class, and that class into the failure to report. The
 * head goes from reply_head to classify_reply, which picks the order of tests for its reader, and
 * the class then goes to reply_failure. A refusal gets no failure there, because its text comes
 * from the body through classify_http_error. Nothing is kept between calls. In both classifiers
 * the first matching test wins, so moving a line changes the results.
 */
#include "download/reply_checks.h"

#include <limits>

#include <fmt/format.h>

#include "util/json.h"
#include "util/text.h"

namespace quillark {
namespace {

bool printable_ascii_or_tab(std::string_view v) {
  for (unsigned char c : v) {
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  }
  return true;
}

bool ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim_ascii(std::string_view v) {
  while (!v.empty() && ascii_space(v.front())) v.remove_prefix(1);
  while (!v.empty() && ascii_space(v.back())) v.remove_suffix(1);
  return v;
}

// Only `v` is folded to lower case, so `prefix` must be given in lower case or it cannot match.
bool starts_with_ci(std::string_view v, std::string_view prefix) {
  if (v.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char a = v[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (a != prefix[i]) return false;
  }
  return true;
}

// An unsigned decimal with an optional leading "+", nothing else.
std::optional<std::uint64_t> parse_u64(std::string_view v) {
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so `n` never wraps. With n = 1844674407370955161, a digit 5 gives
    // exactly the 64-bit maximum and passes, while a 6 lowers the limit to 1844674407370955160 and
    // the value is rejected.
    if (n > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

bool refusal_status(long status) { return status == 401 || status == 403; }
bool success_status(long status) { return status >= 200 && status <= 299; }

// A 206 carries the bytes asked for when it names a range that starts at the first byte asked for, its
// body is not a multi-range one, and (when the size is known) its total is the file's size.
bool range_as_asked(const ReplyHead& head, const AskedRange& asked) {
  if (is_multipart_reply(head.content_type)) return false;
  // A missing or unreadable range gives nullopt, which compares unequal to any number, so it is
  // rejected here as well.
  if (content_range_start(head.content_range) != asked.first) return false;
  if (asked.file_size) {
    const auto total = content_range_total(head.content_range);
    if (total && *total != *asked.file_size) return false;
  }
  return true;
}

ReplyClass single_stream_class(const ReplyHead& head, const AskedRange& asked) {
  const long status = head.status;
  if (refusal_status(status)) return ReplyClass::Refused;
  if (status == 429) return ReplyClass::Busy;
  if (status >= 500) return ReplyClass::ServerError;
  // With no offset asked for, a 416 says nothing about where a partial file ends, so it falls
  // through to Failed.
  if (status == 416 && asked.first > 0) return ReplyClass::RangeEnd;
  if (!success_status(status)) return ReplyClass::Failed;
  if (is_html_reply(head.content_type)) return ReplyClass::WebPage;
  // The total is not judged here: the single stream weighs it against the part's own size.
  if (status == 206)
    return range_as_asked(head, {asked.first, std::nullopt}) ? ReplyClass::Range : ReplyClass::WrongRange;
  return ReplyClass::WholeFile;
}

ReplyClass segment_worker_class(const ReplyHead& head, const AskedRange& asked) {
  const long status = head.status;
  if (status == 429) return ReplyClass::Busy;
  if (is_html_reply(head.content_type)) return ReplyClass::WebPage;
  if (status == 200) return ReplyClass::WholeFile;
  if (refusal_status(status)) return ReplyClass::Refused;
  if (status == 206) return range_as_asked(head, asked) ? ReplyClass::Range : ReplyClass::WrongRange;
  if (status >= 500) return ReplyClass::ServerError;
  return ReplyClass::Failed;
}

}  // namespace

ReplyHead reply_head(const HttpResponse& response) {
  return {response.status, response.header("content-type"), response.header("content-range")};
}

ReplyClass classify_reply(ReplyReader reader, const ReplyHead& head, const AskedRange& asked) {
  return reader == ReplyReader::SingleStream ? single_stream_class(head, asked) : segment_worker_class(head, asked);
}

std::optional<DownloadError> reply_failure(ReplyClass c, long status) {
  switch (c) {
    case ReplyClass::Busy:
    case ReplyClass::ServerError:
      return DownloadError::route(fmt::format("服务器繁忙（HTTP {}）", status));
    case ReplyClass::Failed:
    case ReplyClass::RangeEnd:
      return DownloadError::fatal(fmt::format("下载失败：HTTP {}", status));
    case ReplyClass::WebPage:
      return DownloadError::route(kFirewallPage);
    case ReplyClass::WrongRange:
      return DownloadError::route(kBadRange);
    case ReplyClass::Refused:
    case ReplyClass::WholeFile:
    case ReplyClass::Range:
      break;
  }
  return std::nullopt;
}

DownloadError no_reply_failure(const HttpError& error) {
  if (error.kind == HttpErrorKind::HeadTimeout || error.kind == HttpErrorKind::ConnectTimeout) {
    return DownloadError::route(kConnectTimeout);
  }
  return DownloadError::route(kConnectFailed + error.text);
}

DownloadError disk_write_failure(int error) {
  return DownloadError::fatal(fmt::format("写入失败：{}（硬盘空间够吗？）", os_error_text(error)));
}

std::string classify_http_error(std::string_view url, std::string_view body) {
  // With exceptions off, a body that is not JSON gives a discarded value. That is not an object,
  // so the plain-text rules below take over.
  const Json parsed = Json::parse(body.begin(), body.end(), nullptr, /*allow_exceptions=*/false);
  if (parsed.is_object()) {
    const auto it = parsed.find("error");
    if (it != parsed.end() && it->is_string()) return it->get<std::string>();
  }
  // Reached only when the body held no "error" string, so the server's own JSON message takes
  // precedence over this hint.
  if (url.find("huggingface") != std::string_view::npos || url.find("/hf/") != std::string_view::npos) {
    return "没有下载权限：这个模型可能需要在 HuggingFace 上同意协议，并在设置里填写 HF 令牌";
  }
  const std::string_view trimmed = trim_ascii(body);
  // Only a short plain text is shown as it is: an empty body, one of 300 bytes or more after
  // trimming, or one that starts like markup gets the fixed message.
  if (trimmed.empty() || trimmed.size() > 299 || trimmed.front() == '<') return "服务器拒绝下载（HTTP 403）";
  return "服务器拒绝下载：" + std::string(trimmed);
}

bool is_html_reply(std::optional<std::string_view> content_type) {
  if (!content_type || !printable_ascii_or_tab(*content_type)) return false;
  return starts_with_ci(*content_type, "text/html");
}

bool is_multipart_reply(std::optional<std::string_view> content_type) {
  if (!content_type) return false;
  return starts_with_ci(trim_ascii(*content_type), "multipart/");
}

std::optional<std::uint64_t> content_range_total(std::optional<std::string_view> content_range) {
  if (!content_range || !printable_ascii_or_tab(*content_range)) return std::nullopt;
  std::string_view v = *content_range;
  if (const auto slash = v.rfind('/'); slash != std::string_view::npos) v = v.substr(slash + 1);
  return parse_u64(trim_ascii(v));
}

std::optional<std::uint64_t> content_range_start(std::optional<std::string_view> content_range) {
  if (!content_range || !printable_ascii_or_tab(*content_range)) return std::nullopt;
  std::string_view v = trim_ascii(*content_range);
  if (!starts_with_ci(v, "bytes")) return std::nullopt;
  // Drops the five letters of "bytes". From "bytes 100-199/1234" this leaves "100-199/1234", with
  // the dash at 3 and the slash at 7, so the parts read below are "100" and "199".
  v = trim_ascii(v.substr(5));
  const auto dash = v.find('-');
  const auto slash = v.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || dash > slash) return std::nullopt;
  const auto first = v.substr(0, dash);
  // parse_u64 would accept a leading "+", so it is ruled out for the first byte beforehand.
  if (first.empty() || first.front() == '+') return std::nullopt;
  const auto start = parse_u64(first);
  const auto last = parse_u64(trim_ascii(v.substr(dash + 1, slash - dash - 1)));
  // The last byte is inclusive: "5-5" is a valid range of one byte, "5-4" is not.
  if (!start || !last || *last < *start) return std::nullopt;
  return start;
}

std::string reply_validator(std::optional<std::string_view> etag, std::optional<std::string_view> last_modified) {
  const auto usable = [](std::optional<std::string_view> v) {
    if (!v || v->empty()) return false;
    for (char c : *v) {
      if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E) return false;
    }
    return true;
  };
  // A strong ETag starts with its quote. A weak one such as W/"abc" starts with W, so the date is
  // tried instead.
  if (usable(etag) && etag->front() == '"') return std::string(*etag);
  if (usable(last_modified)) return std::string(*last_modified);
  return {};
}

}  // namespace quillark
