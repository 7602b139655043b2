// The shell's pure rules: window size, the autostart switch, page addresses and page messages.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "platform/shell/assets.h"
#include "platform/shell/rules.h"
#include "util/text.h"
#include "util/version.h"

namespace quillark {
// The assets are declared by hand here, in namespace quillark and outside the unnamed one. Moved
// inside the unnamed namespace, the declaration would name a different function, local to these
// tests, and the link would fail.
AssetTable shell_fixture_assets();

namespace {

// Each size is first divided by the scale to get logical pixels, then a share of it is taken and
// bounded. The second case shows the shares: 1366 x 0.78 = 1065.48 and 728 x 0.82 = 596.96. In the
// third, 0.78 of 800 would be 624, yet the whole 800 x 560 work area is expected: the lower bound
// raises the size and the work area then limits it.
TEST(WindowSize, FollowsTheWorkAreaScaleAndBounds) {
  struct Case {
    double w, h, scale;
    WindowSize expected;
  };
  const Case cases[] = {
      {2560, 1400, 1.25, {1240, 800}},      // logical 2048 x 1120: both upper bounds
      {1366, 728, 1.0, {1065.48, 596.96}},  // inside the bounds
      {800, 560, 1.0, {800, 560}},          // lower bound larger than the work area
      {1000, 700, 0.25, {1240, 800}},       // scale 0.25 counts as 0.5: logical 2000 x 1400
      {1000, 700, 0.5, {1240, 800}},       {3840, 2160, 2.0, {1240, 800}},
  };
  for (const Case& c : cases) {
    WindowSize got = fit_window_size(c.w, c.h, c.scale);
    // The tolerance is there because products such as 1366 x 0.78 have no exact binary value. The
    // bounded cases are whole numbers, but they go through the same comparison.
    EXPECT_NEAR(got.width, c.expected.width, 1e-9) << c.w << "x" << c.h << "@" << c.scale;
    EXPECT_NEAR(got.height, c.expected.height, 1e-9) << c.w << "x" << c.h << "@" << c.scale;
  }
}

// The whole argument is compared byte for byte, at whatever position it stands. A change of letter
// case, an appended value or one stray byte makes it a different argument.
TEST(AutostartArg, OnlyTheExactSwitchCounts) {
  using Args = std::vector<std::string>;
  EXPECT_TRUE(has_autostart_arg(Args{"/usr/bin/quillark", "--autostart"}));
  EXPECT_TRUE(has_autostart_arg(Args{"--autostart"}));  // the program path counts too
  EXPECT_TRUE(has_autostart_arg(Args{"q", "x", "--autostart", "y"}));
  EXPECT_FALSE(has_autostart_arg(Args{"q", "--Autostart"}));
  EXPECT_FALSE(has_autostart_arg(Args{"q", "--autostart=1"}));
  // The byte 0xff is not valid UTF-8. A conversion that drops or cuts off invalid bytes before
  // comparing would wrongly turn this argument into the switch.
  EXPECT_FALSE(has_autostart_arg(Args{"q", "--autostart\xff"}));
  EXPECT_FALSE(has_autostart_arg(Args{"q"}));
  EXPECT_FALSE(has_autostart_arg());  // this test binary was started without it
}

// An address becomes the path of a page file, or nullopt when it is refused. A missing path and a
// bare slash both mean the index page, and the query and fragment are cut off before the lookup.
TEST(PageAddresses, OnlyPlainPathsOfTheAppOrigin) {
  EXPECT_EQ(asset_path_for("quillark://localhost/index.html"), "/index.html");
  EXPECT_EQ(asset_path_for("quillark://localhost/"), "/index.html");
  EXPECT_EQ(asset_path_for("quillark://localhost"), "/index.html");
  EXPECT_EQ(asset_path_for("quillark://localhost/app.js?v=3#x"), "/app.js");
  EXPECT_EQ(asset_path_for("quillark://localhost/a/b.css"), "/a/b.css");
  // Dot segments, percent escapes and empty segments are refused, not normalised: "%2e%2e" would
  // decode to "..". "localhostevil" begins with the right host name, so comparing only the start
  // of the address is not enough; the host has to end there.
  for (const char* refused : {"quillark://localhost/../etc/passwd", "quillark://localhost/a/./b.js",
                              "quillark://localhost/%2e%2e/x", "quillark://localhost//x", "quillark://localhostevil/x",
                              "quillark://other/index.html", "http://localhost/index.html"}) {
    EXPECT_EQ(asset_path_for(refused), std::nullopt) << refused;
  }
  EXPECT_TRUE(is_app_uri("quillark://localhost/index.html"));
  EXPECT_FALSE(is_app_uri("quillark://localhost.evil/index.html"));
  EXPECT_FALSE(is_app_uri("about:blank"));
  EXPECT_EQ(content_type_for("/index.html"), "text/html; charset=utf-8");
  // The extension is matched in any letter case. In the next line the only dot belongs to the
  // folder "dir.v2"; the file name has none, so the type falls back to plain bytes.
  EXPECT_EQ(content_type_for("/app.JS"), "text/javascript; charset=utf-8");
  EXPECT_EQ(content_type_for("/dir.v2/file"), "application/octet-stream");
}

// These addresses are judged apart from is_app_uri, which accepts the app's own pages. The last
// refused case shows that the two rules don't overlap: the app origin is not an inline frame
// address.
TEST(PageAddresses, InlineFramesMayLoadDataBlobAndSrcdocButNeverAboutBlank) {
  // The scheme "data:" counts in either letter case, and a blob address is accepted by its scheme.
  // "about:srcdoc" has to match to its end, which is why the same text with "?x" is among the
  // refused ones below.
  for (const char* yes : {"data:text/html,<p>x</p>", "DATA:,x", "blob:quillark://localhost/1-2", "about:srcdoc"}) {
    EXPECT_TRUE(is_inline_frame_uri(yes)) << yes;
  }
  for (const char* no : {"about:blank", "about:blank#x", "ABOUT:BLANK", "about:srcdoc?x", "about:", "about:version",
                         "javascript:x", "http://127.0.0.1/", "quillark://localhost/"}) {
    EXPECT_FALSE(is_inline_frame_uri(no)) << no;
  }
}

// The decision rests on the scheme, in any letter case, so "HTTP:" passes like "https:". The app's
// own scheme is refused, and so is "x", which has no scheme at all.
TEST(OpenerRule, OnlyWebMailAndPhoneAddresses) {
  for (const char* yes : {"https://x.invalid/", "HTTP://x.invalid", "mailto:a@b.invalid", "tel:+100"}) {
    EXPECT_TRUE(opens_externally(yes)) << yes;
  }
  for (const char* no : {"file:///etc/passwd", "javascript:alert(1)", "quillark://localhost/", "ftp://x", "x"}) {
    EXPECT_FALSE(opens_externally(no)) << no;
  }
}

// A null pointer stands for an unset variable and gives the same result as an empty one. The text
// itself is not interpreted: even "@im=none" counts as configured, because it is not empty.
TEST(InputMethod, ConfiguredWhenEitherVariableNamesOne) {
  struct Case {
    const char* xmodifiers;
    const char* gtk_im_module;
    bool configured;
  };
  const Case cases[] = {
      {nullptr, nullptr, false}, {"", "", false},   {"@im=fcitx", nullptr, true},
      {nullptr, "ibus", true},   {"", "xim", true}, {"@im=none", "", true},
  };
  for (const Case& c : cases) {
    // The message writes "(unset)" for a null pointer, so that a failing case tells an unset
    // variable from an empty one, which prints as nothing.
    EXPECT_EQ(input_method_configured(c.xmodifiers, c.gtk_im_module), c.configured)
        << (c.xmodifiers ? c.xmodifiers : "(unset)") << " / " << (c.gtk_im_module ? c.gtk_im_module : "(unset)");
  }
}

// The first variable that is set and not empty decides alone. With LC_ALL "C" the line is English
// although LANG is Chinese; with LC_ALL empty, LC_MESSAGES "zh_CN.UTF-8" wins over an English
// LANG. Chinese also depends on the region: CN gets simplified characters, TW and HK traditional
// ones, with or without an encoding suffix.
TEST(StartFailedLine, SpeaksTheLocalesLanguageByTheCLibrarysOrder) {
  struct Case {
    const char* lc_all;
    const char* lc_messages;
    const char* lang;
    const char* line;
  };
  const Case cases[] = {
      {nullptr, nullptr, "zh_CN.UTF-8", "启动失败: no display"},
      {nullptr, nullptr, "zh_TW.UTF-8", "啟動失敗: no display"},
      {nullptr, nullptr, "zh_HK", "啟動失敗: no display"},
      {nullptr, nullptr, "ja_JP.UTF-8", "起動に失敗しました: no display"},
      {nullptr, nullptr, "ko_KR.UTF-8", "시작 실패: no display"},
      {nullptr, nullptr, "en_GB.UTF-8", "Start failed: no display"},
      {nullptr, nullptr, nullptr, "Start failed: no display"},
      {"C", nullptr, "zh_CN.UTF-8", "Start failed: no display"},            // LC_ALL first
      {"", "zh_CN.UTF-8", "en_US.UTF-8", "启动失败: no display"},           // an empty one counts as unset
      {nullptr, "en_US.UTF-8", "zh_CN.UTF-8", "Start failed: no display"},  // LC_MESSAGES before LANG
  };
  for (const Case& c : cases) {
    EXPECT_EQ(start_failed_line(c.lc_all, c.lc_messages, c.lang, "no display"), c.line)
        << (c.lc_all ? c.lc_all : "-") << " " << (c.lc_messages ? c.lc_messages : "-") << " "
        << (c.lang ? c.lang : "-");
  }
}

// A message needs the token in "t" and a known kind in "k"; the other fields depend on the kind.
// Optional fields get defaults when absent, but a field that is present with the wrong type
// refuses the whole message.
TEST(PageMessages, NeedThisLaunchsTokenAndAKnownShape) {
  auto invoke = read_bridge_message(R"({"t":"tok","k":"invoke","cmd":"get_settings","args":{"a":1}})", "tok");
  ASSERT_TRUE(invoke) << invoke.error();
  EXPECT_EQ(invoke->kind, BridgeKind::invoke);
  EXPECT_EQ(invoke->command, "get_settings");
  EXPECT_EQ(invoke->args, Json({{"a", 1}}));
  // Without "args" the command still gets an empty object, not null, so it can look up keys
  // directly. Without "id" the call number is 0.
  auto no_args = read_bridge_message(R"({"t":"tok","k":"invoke","cmd":"x"})", "tok");
  ASSERT_TRUE(no_args);
  EXPECT_EQ(no_args->args, Json::object());
  EXPECT_EQ(no_args->call, 0u);
  // 9007199254740991 is 2^53 - 1, the largest integer a JavaScript number holds without gaps. It
  // has to arrive unchanged, so the number must not pass through a narrower type on the way.
  auto numbered = read_bridge_message(R"({"t":"tok","k":"invoke","cmd":"x","id":9007199254740991})", "tok");
  ASSERT_TRUE(numbered);
  EXPECT_EQ(numbered->call, 9007199254740991u);
  auto fs = read_bridge_message(R"({"t":"tok","k":"set_fullscreen","on":true})", "tok");
  ASSERT_TRUE(fs);
  EXPECT_TRUE(fs->on);

  const char* refused[] = {
      R"({"k":"invoke","cmd":"x"})",            // no token
      R"({"t":"TOK","k":"invoke","cmd":"x"})",  // another token
      R"({"t":1,"k":"invoke","cmd":"x"})",
      R"({"t":"tok","k":"invoke"})",  // no command
      R"({"t":"tok","k":"invoke","cmd":7})",
      R"({"t":"tok","k":"invoke","cmd":"x","id":-1})",
      R"({"t":"tok","k":"invoke","cmd":"x","id":"1"})",
      R"({"t":"tok","k":"invoke","cmd":"x","id":1.5})",
      R"({"t":"tok","k":"set_fullscreen","on":"yes"})",
      R"({"t":"tok","k":"eval","code":"x"})",  // unknown kind
      R"(["tok","invoke"])",
      "not json",
      R"({"t":"tok","t":"tok","k":"is_fullscreen"} x)",
  };
  for (const char* text : refused) EXPECT_FALSE(read_bridge_message(text, "tok")) << text;
  // A NUL byte anywhere, even after a whole valid message, refuses it.
  const std::string with_nul = std::string(R"({"t":"tok","k":"is_fullscreen"})") + '\0' + "garbage";
  // The exact error matters here: the trailing "garbage" would make the message invalid JSON
  // anyway, so a plain refusal would not prove that the NUL rule works.
  EXPECT_EQ(read_bridge_message(with_nul, "tok").error(), "page message holds a NUL byte");
  EXPECT_FALSE(read_bridge_message(R"({"t":"","k":"is_fullscreen"})", ""));  // an empty token never matches
}

// Both tokens come from the same process, so a value computed once and reused would fail here too.
TEST(PageMessages, TokensDifferPerLaunch) {
  const std::string a = new_bridge_token(), b = new_bridge_token();
  EXPECT_EQ(a.size(), 32u);
  EXPECT_NE(a, b);
}

// The script must be a function expression: its trailing newline is dropped and a call with one
// JSON object is appended. The quote in the token comes out as \" and so stays inside its string,
// while "</script>" is passed through unchanged. The version is taken from kAppVersion, so a new
// release needs no change here.
TEST(BridgeScript, CallsTheScriptWithItsSettingsAsData) {
  const std::string script = bridge_script("(function (c) {})\n", "ab\"c</script>", "quillark");
  EXPECT_EQ(script,
            "(function (c) {})({\"token\":\"ab\\\"c</script>\",\"handler\":\"quillark\","
            "\"version\":\"" +
                std::string(kAppVersion) + "\",\"origin\":\"quillark://localhost\"});\n");
}

// Only custom properties that a font-family uses through var() are looked at. When such a list
// names a family the system lacks, it is declared again without it under ":root:lang(en)", a
// selector that outranks plain ":root" wherever the rules are placed.
TEST(EnglishFontOverrides, DropsTheFamiliesTheSystemCannotServe) {
  // The system of these cases serves "Noto Sans CJK SC", "Liberation Mono" and "Times New Roman".
  const auto has = [](std::string_view family) {
    return family == "Noto Sans CJK SC" || family == "Liberation Mono" || family == "Times New Roman";
  };
  struct Case {
    const char* css;
    const char* expected;
  };
  const Case cases[] = {
      // Quoted and bare names go, generic names and var() stay; a value may span lines.
      {":root { --cjk: \"Noto Sans CJK SC\";\n  --sans: \"Segoe UI\", 'PingFang SC',\n    system-ui, var(--cjk), "
       "sans-serif; }\nbody { font-family: var(--sans); }",
       ":root:lang(en) {\n  --sans: system-ui, var(--cjk), sans-serif;\n}\n"},
      {":root{--mono:Consolas, \"Liberation Mono\", monospace}\npre{font-family: var(--mono)}",
       ":root:lang(en) {\n  --mono: \"Liberation Mono\", monospace;\n}\n"},
      // Each stack used once, in the order of first use; a stack that loses nothing is not repeated.
      {":root { --a: Georgia, serif; --b: \"Times New Roman\", serif; --c: \"Segoe UI\", sans-serif; }\n"
       "h1 { font-family: var(--a); } p { font-family: var(--b); } i { font-family: var(--c); }"
       " b { font-family: var(--a); }",
       ":root:lang(en) {\n  --a: serif;\n  --c: sans-serif;\n}\n"},
      // A fallback inside var() is no declaration of its own; a longer property name is another one.
      {":root { --x-sans: Calibri, serif; --sans: Calibri, serif; }\np { font-family: var(--sans, serif); }",
       ":root:lang(en) {\n  --sans: serif;\n}\n"},
      // Nothing to drop, nothing left, no declaration, no var(): no rules.
      {":root { --sans: \"Noto Sans CJK SC\", sans-serif; } p { font-family: var(--sans); }", ""},
      {":root { --sans: \"Segoe UI\", Calibri; } p { font-family: var(--sans); }", ""},
      {"p { font-family: var(--undeclared); }", ""},
      {":root { --sans: \"Segoe UI\", sans-serif; } p { font-family: \"Segoe UI\", sans-serif; }", ""},
  };
  // The texts are compared exactly, indentation and line ends included. In the case where both
  // families are missing the result is empty: a declaration without any family is not written, and
  // the original list stays in force.
  for (const Case& c : cases) EXPECT_EQ(english_font_overrides(c.css, has), c.expected) << c.css;
}

TEST(EnglishFontOverrides, TheProductsStacksLoseTheWindowsFacesOnASystemWithoutThem) {
  std::ifstream in(std::string(QUILLARK_SOURCE_DIR) + "/ui/styles.css", std::ios::binary);
  std::ostringstream css;
  css << in.rdbuf();
  const auto only_noto = [](std::string_view family) { return family.starts_with("Noto "); };
  const std::string rules = english_font_overrides(css.str(), only_noto);
  // This check also guards the last one: an unreadable stylesheet gives empty text, in which
  // "Segoe" would be absent too.
  EXPECT_TRUE(rules.starts_with(":root:lang(en) {\n")) << rules;
  EXPECT_TRUE(contains_text(rules, "  --sans: system-ui, var(--cjk), sans-serif;\n")) << rules;
  EXPECT_FALSE(contains_text(rules, "Segoe")) << rules;
}

// The expected bytes are read from the source folder in binary mode, so that no line-end
// conversion can hide a difference from the embedded copy.
TEST(EmbeddedFiles, DecompressToTheFolderBytes) {
  std::ifstream in(std::string(QUILLARK_SOURCE_DIR) + "/tests/shell/fixtures/fixture.js", std::ios::binary);
  std::ostringstream want;
  want << in.rdbuf();
  auto got = read_asset(shell_fixture_assets(), "/fixture.js");
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, want.str());
  EXPECT_EQ(read_asset(shell_fixture_assets(), "/missing.js").error(), "no such page file: /missing.js");
  EXPECT_FALSE(read_asset(shell_fixture_assets(), "fixture.js"));  // exact paths only

  // Bytes that do not decompress have to come back as an error naming the file, not as an empty or
  // partial page.
  const unsigned char damaged[] = {0x1b, 0x03, 0x00, 0xff, 0x13};
  const EmbeddedFile table[] = {{"/x.js", damaged, sizeof damaged}};
  EXPECT_EQ(read_asset(table, "/x.js").error(), "page file /x.js is damaged");
}

}  // namespace
}  // namespace quillark
