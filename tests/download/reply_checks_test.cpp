/*
 * Tests the pure decisions taken on an HTTP reply, with literal heads and no server. A head is
 * first sorted into a class, which depends on who reads it and what range was asked; the class
 * then gives an error text and kind, or none when the reply is usable or needs its body read. The
 * remaining tests cover the pieces such decisions rest on: refusal bodies, content types,
 * validators and Content-Range values. Expected texts are compared in full where possible, because
 * users see them.
 */
#include "download/reply_checks.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace quillark {
namespace {

// Each head as both readers see it. Where their answers differ the difference is what each transfer
// has always shown the user (see ReplyReader).
TEST(ClassifyReply, EachReaderKeepsItsOwnOrderOfRules) {
  using C = ReplyClass;
  const std::string html = "text/html; charset=utf-8";
  const std::string range_0 = "bytes 0-99/1000";
  // Agrees with the asked pair {100, 1000}, which is a start and an expected total. An asked pair
  // of {0, {}} means from the beginning with the total unknown.
  const std::string range_100 = "bytes 100-199/1000";
  const struct {
    const char* what;
    ReplyHead head;
    AskedRange asked;
    ReplyClass single, segment;
  } cases[] = {
      {"200 file", {200, "application/octet-stream", {}}, {0, {}}, C::WholeFile, C::WholeFile},
      {"200 to a range", {200, {}, {}}, {100, 1000}, C::WholeFile, C::WholeFile},
      {"204", {204, {}, {}}, {0, {}}, C::WholeFile, C::Failed},
      {"206 as asked", {206, {}, range_100}, {100, 1000}, C::Range, C::Range},
      {"206 from the start", {206, {}, range_0}, {0, {}}, C::Range, C::Range},
      {"206 another start", {206, {}, range_0}, {100, 1000}, C::WrongRange, C::WrongRange},
      {"206 without range", {206, {}, {}}, {100, 1000}, C::WrongRange, C::WrongRange},
      {"206 multipart",
       {206, "multipart/byteranges; boundary=z", range_100},
       {100, 1000},
       C::WrongRange,
       C::WrongRange},
      // The single stream weighs another total itself; a worker's run has one size.
      {"206 another total", {206, {}, "bytes 100-199/2000"}, {100, 1000}, C::Range, C::WrongRange},
      {"206 page", {206, html, range_100}, {100, 1000}, C::WebPage, C::WebPage},
      {"200 page", {200, "TEXT/HTML", {}}, {0, {}}, C::WebPage, C::WebPage},
      {"401", {401, "text/plain", {}}, {0, {}}, C::Refused, C::Refused},
      {"403 json", {403, "application/json", {}}, {0, {}}, C::Refused, C::Refused},
      {"403 page", {403, html, {}}, {0, {}}, C::Refused, C::WebPage},
      {"429", {429, {}, {}}, {0, {}}, C::Busy, C::Busy},
      {"429 page", {429, html, {}}, {0, {}}, C::Busy, C::Busy},
      {"500", {500, {}, {}}, {0, {}}, C::ServerError, C::ServerError},
      {"503 page", {503, html, {}}, {0, {}}, C::ServerError, C::WebPage},
      {"416 to a range", {416, {}, "bytes */1000"}, {100, 1000}, C::RangeEnd, C::Failed},
      {"416 to no range", {416, {}, "bytes */1000"}, {0, {}}, C::Failed, C::Failed},
      {"404", {404, {}, {}}, {0, {}}, C::Failed, C::Failed},
      {"404 page", {404, html, {}}, {0, {}}, C::Failed, C::WebPage},
      {"redirect without a target", {301, {}, {}}, {0, {}}, C::Failed, C::Failed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The same head goes to both readers. For a 403, 404 or 503 carrying HTML, the single stream
    // goes by the status while the worker reports a web page; a 429 is Busy to both. A 416 is
    // RangeEnd only to the single stream, and only when it asked from past the start.
    EXPECT_EQ(classify_reply(ReplyReader::SingleStream, c.head, c.asked), c.single);
    EXPECT_EQ(classify_reply(ReplyReader::SegmentWorker, c.head, c.asked), c.segment);
  }
}

// Route and fatal are different kinds of error, so the kind matters as much as the text. Refused
// gives nothing here because its message depends on the URL and body, which classify_http_error
// weighs; WholeFile and Range give nothing because they are no failure.
TEST(ReplyFailure, TextsAndKindsOfEachClass) {
  const struct {
    ReplyClass c;
    long status;
    std::optional<DownloadError> want;
  } cases[] = {
      {ReplyClass::Busy, 429, DownloadError::route("服务器繁忙（HTTP 429）")},
      {ReplyClass::ServerError, 502, DownloadError::route("服务器繁忙（HTTP 502）")},
      {ReplyClass::Failed, 404, DownloadError::fatal("下载失败：HTTP 404")},
      {ReplyClass::RangeEnd, 416, DownloadError::fatal("下载失败：HTTP 416")},
      {ReplyClass::WebPage, 200, DownloadError::route("线路被服务器防火墙拦截（返回了安全检查网页）")},
      {ReplyClass::WrongRange, 206, DownloadError::route("服务器返回的数据范围不对，换线路接着下")},
      {ReplyClass::Refused, 403, std::nullopt},
      {ReplyClass::WholeFile, 200, std::nullopt},
      {ReplyClass::Range, 206, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(reply_failure(c.c, c.status), c.want) << c.status;

  // Both timeouts share one text and drop the detail; a failed connection appends it.
  EXPECT_EQ(no_reply_failure({HttpErrorKind::HeadTimeout, "no reply"}), DownloadError::route("连接超时"));
  EXPECT_EQ(no_reply_failure({HttpErrorKind::ConnectTimeout, "x"}), DownloadError::route("连接超时"));
  EXPECT_EQ(no_reply_failure({HttpErrorKind::ConnectFailed, "refused"}), DownloadError::route("连接失败：refused"));
  EXPECT_EQ(disk_write_failure(ENOSPC).kind, DownloadError::Kind::Fatal);
  // Only the two ends are compared, which leaves the wording between them open.
  EXPECT_TRUE(disk_write_failure(ENOSPC).message.starts_with("写入失败："));
  EXPECT_TRUE(disk_write_failure(ENOSPC).message.ends_with("（硬盘空间够吗？）"));
}

// The first rule that fits wins: a string in the JSON "error" field, then the permission hint for
// model URLs, then the trimmed body, then the fixed text. A body is quoted only if it is not
// blank, not HTML and under 300 characters, so 299 letters are shown and 300 give the fixed text.
TEST(ClassifyHttpError, ChoosesTheMessageInOrder) {
  const std::string hf_hint = "没有下载权限：这个模型可能需要在 HuggingFace 上同意协议，并在设置里填写 HF 令牌";
  const std::string fixed = "服务器拒绝下载（HTTP 403）";
  const struct {
    const char* url;
    std::string body;
    std::string want;
  } cases[] = {
      {"https://huggingface.co/a/b", R"({"error":"Access to model a/b is restricted"})",
       "Access to model a/b is restricted"},
      {"http://x/file", R"({"error":5})", R"(服务器拒绝下载：{"error":5})"},  // not a string: the later rules
      {"https://huggingface.co/x", R"({"error":5})", hf_hint},
      {"http://line/hf/a/b/resolve/main/f.gguf", "<html>denied</html>", hf_hint},
      {"https://huggingface.co/a/b/resolve/main/f", "", hf_hint},
      {"http://x/file", "<html>denied</html>", fixed},
      {"http://x/file", "  \n", fixed},
      {"http://x/file", "  forbidden  ", "服务器拒绝下载：forbidden"},
      {"http://x/file", std::string(299, 'a'), "服务器拒绝下载：" + std::string(299, 'a')},
      {"http://x/file", std::string(300, 'a'), fixed},
      {"http://x/HF/file", "no", "服务器拒绝下载：no"},  // the markers are case-sensitive
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(classify_http_error(c.url, c.body), c.want);
  }
}

// Letter case and parameters do not matter, but one control character or non-ASCII byte makes the
// value count as no HTML. A missing header is not HTML either.
TEST(IsHtmlReply, NeedsTextHtmlInPrintableAscii) {
  const struct {
    std::optional<std::string_view> value;
    bool want;
  } cases[] = {
      {"text/html", true},
      {"TEXT/HTML; charset=UTF-8", true},
      {"text/htm", false},  // eight characters never count
      {"application/octet-stream", false},
      {"text/html\x01", false},
      {"text/html\xc3\xa9", false},
      {std::nullopt, false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_html_reply(c.value), c.want) << c.value.value_or("(none)");
  EXPECT_TRUE(is_multipart_reply("multipart/byteranges; boundary=x"));
  EXPECT_FALSE(is_multipart_reply("application/octet-stream"));
}

// A weak tag (W/) does not promise identical bytes, so it cannot guard a resumed range and the
// date is used instead. A tag with a control character is dropped as well. An empty result means
// there is no validator.
TEST(ReplyValidator, AStrongETagElseTheDate) {
  const std::optional<std::string_view> none;
  const struct {
    std::optional<std::string_view> etag, last_modified;
    std::string want;
  } cases[] = {
      {"\"abc\"", "Wed, 21 Oct 2015 07:28:00 GMT", "\"abc\""},
      {"W/\"abc\"", "Wed, 21 Oct 2015 07:28:00 GMT", "Wed, 21 Oct 2015 07:28:00 GMT"},
      {"W/\"abc\"", none, ""},
      {none, "Wed, 21 Oct 2015 07:28:00 GMT", "Wed, 21 Oct 2015 07:28:00 GMT"},
      {"\"a\x01b\"", none, ""},
      {"", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(reply_validator(c.etag, c.last_modified), c.want) << c.etag.value_or("-");
}

TEST(ContentRange, ReadsTotalAndStart) {
  const struct {
    std::optional<std::string_view> value;
    std::optional<std::uint64_t> total, start;
  } cases[] = {
      {"bytes 0-99/1234", 1234, 0},
      {"bytes 100-199/+1234", 1234, 100},
      {"bytes 5-9/ 1234 ", 1234, 5},
      {"1234", 1234, std::nullopt},  // no slash: the whole value
      {"bytes */1234", 1234, std::nullopt},
      {"bytes 0-99/*", std::nullopt, 0},
      {"bytes 0-99/-5", std::nullopt, 0},
      {"bytes 0-99/", std::nullopt, 0},
      {"bytes 0-99/+", std::nullopt, 0},
      {"bytes 0-99/18446744073709551615", 18446744073709551615ull, 0},
      {"bytes 0-99/18446744073709551616", std::nullopt, 0},
      {"bytes 9-3/100", 100, std::nullopt},
      {"bytes 0-99/12\xc3", std::nullopt, std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.value.value_or("(none)")));
    EXPECT_EQ(content_range_total(c.value), c.total);
    EXPECT_EQ(content_range_start(c.value), c.start);
  }
}

}  // namespace
}  // namespace quillark
