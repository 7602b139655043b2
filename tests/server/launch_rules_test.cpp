// The launch controller's rules: the first attempt's choice and the retry rules, as tables.
#include "launch/launch_rules.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "catalog/fixtures.h"
#include "settings/settings.h"

namespace quillark {
namespace {

using ::testing::HasSubstr;
using Kind = StartFailureKind;

// These notes are compared character for character with what after_failure returns, so rewording
// one in the launch rules means changing it here too.
constexpr std::string_view kStallNote = "[启动器] 引擎自动分配显存超过 90 秒没有进展，已改用软件估算的分层方案重新启动";
constexpr std::string_view kSpecNote = "[启动器] 开启投机解码加速后启动失败，已自动关闭加速重新启动";
constexpr std::string_view kPortNote = "[启动器] 端口刚被别的程序占用，已换一个空闲端口重新启动";

// Builds the state an attempt ran with. An empty spec_kind stands for no speculation, and fields
// not set here keep LaunchState's defaults. spec_wanted is computed before spec_kind is moved
// from, because a moved-from string has no value to rely on.
LaunchState tried(bool auto_fit, std::string spec_kind, bool projector) {
  LaunchState s;
  s.auto_fit = auto_fit;
  s.spec_wanted = !spec_kind.empty();
  s.spec_kind = std::move(spec_kind);
  if (projector) s.projector = "/m/owner__chat/mmproj-F16.gguf";
  return s;
}

// Each failure kind against what the attempt tried: the next attempt's changes, or the final text.
TEST(AfterFailure, RetryRulesAsOneTable) {
  // Rows that end the launch stop after text and leave the later fields false. Of those fields,
  // remember_no_fit is checked for ending rows too; the other four apply to retries.
  struct Case {
    const char* name;
    StartFailure failure;
    LaunchState state;
    // Expected: a retry (with its note and the changed fields) or the final text.
    bool retry;
    // Either the retry's note or the final error: after_failure returns both through the same text
    // field.
    std::string text;
    bool auto_fit_after = false;
    bool spec_wanted_after = false;
    bool remember_no_spec = false;
    bool projector_after = false;
    bool remember_no_fit = false;
  };
  // Both the failure's own text and the expected final text of the last row, so a second lost port
  // must pass the hint through unchanged.
  const std::string port_hint = "端口被占用，请在设置里换一个端口。\n\ncouldn't bind HTTP server socket";
  const StartFailure lost_port{Kind::exited, port_hint, "couldn't bind HTTP server socket", true};
  // Differs from the state in the first lost-port row by this flag alone, so the flag is what
  // turns a retry into an end.
  LaunchState port_retried = tried(true, "ngram", true);
  port_retried.port_retried = true;
  const StartFailure cancelled{Kind::cancelled, "已取消", ""};
  // stall and timeout carry the same text and differ in kind, so the rule has to decide by kind: a
  // fit_stall with auto-fit on retries, a timed_out ends.
  const StartFailure stall{Kind::fit_stall, "加载超时：模型太大或硬盘太慢。可以试试更小的量化。", ""};
  const StartFailure timeout{Kind::timed_out, "加载超时：模型太大或硬盘太慢。可以试试更小的量化。", ""};
  const StartFailure not_started{Kind::not_started, "启动 llama-server 失败：no such file", ""};
  // The tail goes into the message and into the log tail. The rules match words in the tail, and a
  // row that ends expects the message back whole.
  auto exited = [](std::string tail) {
    return StartFailure{Kind::exited, "启动失败，详细原因见下方日志。\n\n" + tail, tail};
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"cancelled ends whatever was tried", cancelled, tried(true, "mtp", true), false, "已取消"},
      {"spawn failure ends", not_started, tried(true, "ngram", true), false, "启动 llama-server 失败：no such file"},
      {"time-out ends, engine lines unread", timeout, tried(false, "ngram", true), false, timeout.text},
      {"stall with auto-fit retries without it", stall, tried(true, "ngram", true), true, std::string(kStallNote),
       false, true, false, true, true},
      {"stall without auto-fit ends", stall, tried(false, "", false), false, stall.text},
      {"speculative failure retries, remembered", exited("speculative decoding: init failed"), tried(false, "ngram", false),
       true, std::string(kSpecNote), false, false, true, false},
      {"speculative words without speculation end", exited("common_init: draft model missing"), tried(false, "", false),
       false, "启动失败，详细原因见下方日志。\n\ncommon_init: draft model missing"},
      {"MTP out of memory retries, not remembered", exited("cudaMalloc failed: out of memory"), tried(false, "mtp", true),
       true, std::string(kSpecNote), false, false, false, true},
      {"ngram out of memory ends", exited("cudaMalloc failed: out of memory"), tried(false, "ngram", false), false,
       "启动失败，详细原因见下方日志。\n\ncudaMalloc failed: out of memory"},
      {"mismatched projector dropped", exited("clip_init: wrong mmproj file"), tried(true, "", true), true,
       "[启动器] 看图组件 mmproj-F16.gguf 和这个模型不配套，已自动去掉，按纯文字模型重新启动（不能看图，对话正常）",
       true, false, false, false},
      {"projector words without projector end", exited("Failed to load multimodal projector"), tried(false, "", false),
       false, "启动失败，详细原因见下方日志。\n\nFailed to load multimodal projector"},
      {"an engine crash ends", StartFailure{Kind::exited, "ENGINE_CRASH|x", ""}, tried(true, "mtp", true), false,
       "ENGINE_CRASH|x"},
      {"a lost port retries with everything kept", lost_port, tried(true, "ngram", true), true, std::string(kPortNote),
       true, true, false, true},
      {"a port lost again ends with the hint", lost_port, port_retried, false, port_hint},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const NextAttempt next = after_failure(c.failure, c.state);
    EXPECT_EQ(next.text, c.text);
    // Guards the dereferences of next.retry below. A fatal check leaves the whole test, so the
    // text is compared first to have it reported as well.
    ASSERT_EQ(next.retry.has_value(), c.retry);
    // Stands before the continue so that ending rows must leave the flag false too. The stall row
    // with auto-fit is the one that expects true.
    EXPECT_EQ(next.remember_no_fit, c.remember_no_fit);
    if (!c.retry) continue;
    EXPECT_EQ(next.retry->auto_fit, c.auto_fit_after);
    EXPECT_EQ(next.retry->spec_wanted, c.spec_wanted_after);
    EXPECT_EQ(next.retry->remember_no_spec, c.remember_no_spec);
    EXPECT_EQ(next.retry->projector.has_value(), c.projector_after);
    // Groups as (projector_after || !state.projector) ? unchanged : "mismatch". The mismatched row
    // had a projector and loses it, so it expects "mismatch"; a row that started without one keeps
    // its old reason.
    EXPECT_EQ(next.retry->vision_off, c.projector_after || !c.state.projector ? c.state.vision_off : "mismatch");
    EXPECT_EQ(next.retry->port_retried, c.state.port_retried || c.failure.port_taken);
  }
}

// A launch runs at most four attempts: every rule removes what it blames, so the same failure never
// retries twice.
TEST(AfterFailure, EachFeatureIsDroppedOnce) {
  LaunchState state = tried(true, "mtp", true);
  // Each failure blames one feature that the state still has: auto-fit by kind, then speculation
  // and the projector by words in the log tail.
  const std::vector<StartFailure> failures = {
      {Kind::fit_stall, "stall", ""},
      {Kind::exited, "x", "mtp head: speculative init failed"},
      {Kind::exited, "x", "mismatch between text model and projector"},
  };
  int attempts = 1;
  for (const StartFailure& failure : failures) {
    NextAttempt next = after_failure(failure, state);
    ASSERT_TRUE(next.retry) << failure.log_tail;
    state = *next.retry;
    // The kind is cleared once speculation is no longer wanted, so the next check sees an attempt
    // without it. After the stall spec_wanted is still true, so "mtp" survives for the second
    // failure to blame.
    state.spec_kind = state.spec_wanted ? state.spec_kind : "";
    ++attempts;
    // The same failure against the reduced state must end, which shows that the retry removed its
    // cause.
    EXPECT_FALSE(after_failure(failure, state).retry) << "retried twice: " << failure.log_tail;
  }
  // The first attempt plus one retry for each of the three failures.
  EXPECT_EQ(attempts, 4);
}

// The first attempt by compatibility level and what the settings say of the file.
TEST(ChooseLaunch, LevelSettingsAndUserArguments) {
  const HardwareInfo gpu = testing::gpu_machine(8, 16);
  LocalModel model;
  model.path = "/m/owner__chat/chat-Q4_K_M.gguf";
  model.mmproj = "/m/owner__chat/mmproj-F16.gguf";
  struct Case {
    const char* name;
    std::uint8_t level;
    std::function<void(Settings&)> change;
    bool has_projector;
    bool auto_fit;
    bool spec;
    std::string vision_off;
  };
  const std::vector<Case> cases = {
      {"level 0, nothing stored", 0, [](Settings&) {}, true, true, true, ""},
      {"level 1 turns speculation off", 1, [](Settings&) {}, true, true, false, ""},
      {"level 4 leaves the projector out", 4, [](Settings&) {}, false, true, false, "safe"},
      {"no_fit and no_spec for the file", 0,
       [&](Settings& s) {
         // Both lists hold model paths, so the entry must equal the path given to choose_launch.
         s.no_fit = {model.path};
         s.no_spec = {model.path};
       },
       true, false, false, ""},
      {"speculation off in the settings", 0, [](Settings& s) { s.perf_spec = "off"; }, true, true, false, ""},
      {"the user's own layers and draft", 0,
       [&](Settings& s) { s.custom_args[model.path] = "-ngl 20 --draft-max 8 --port 1"; }, true, false, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh settings for each row, so one row's change can't leak into the next.
    Settings settings = default_settings();
    c.change(settings);
    // Every row passes "-ngl 99" here, yet the first still expects auto-fit to be possible. Only
    // layers from the user's custom_args rule it out, as "-ngl 20" does in the last row.
    const LaunchChoice choice = choose_launch(model.path, {"-ngl", "99"}, settings, model, gpu, c.level);
    EXPECT_EQ(choice.state.projector.has_value(), c.has_projector);
    EXPECT_EQ(choice.auto_fit_possible, c.auto_fit);
    EXPECT_EQ(choice.state.spec_wanted, c.spec);
    EXPECT_EQ(choice.state.vision_off, c.vision_off);
  }
  Settings settings = default_settings();
  settings.custom_args[model.path] = "-ngl 20 --port 1";
  const LaunchChoice choice = choose_launch(model.path, {"-ngl", "99"}, settings, model, gpu, 0);
  // The text is split into words: "-ngl 20" is kept as two, while "--port 1" is dropped with its
  // value and reported by name alone.
  EXPECT_EQ(choice.custom.kept, (std::vector<std::string>{"-ngl", "20"}));
  EXPECT_EQ(choice.custom.removed, (std::vector<std::string>{"--port"}));

  // With no projector file the reason is "none", unlike "safe" at level 4, where a file exists but
  // is left out.
  LocalModel text_only = model;
  text_only.mmproj.reset();
  EXPECT_EQ(choose_launch(model.path, {}, default_settings(), text_only, gpu, 0).state.vision_off, "none");
  // A default HardwareInfo rules out auto-fit even at level 0 with nothing stored against it.
  EXPECT_FALSE(choose_launch(model.path, {}, default_settings(), model, HardwareInfo{}, 0).auto_fit_possible);
}

}  // namespace
}  // namespace quillark
