#include "download/reply_checks.h"

#include <gtest/gtest.h>

namespace quillark {
namespace {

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
