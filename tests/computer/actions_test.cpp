// The computer actions over a recording input synth, window and sleeper: what each action sends, in
// which order, which waits it takes, and the rules for points, keys and texts.
#include "computer/computer_actions.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace quillark {
namespace {

using namespace std::chrono_literals;

// Everything the synth, the window and the sleeper saw, in order, as one log of words.
struct Journal {
  std::vector<std::string> lines;
  void add(std::string line) { lines.push_back(std::move(line)); }
};

// A named key is written as "k" and its enumerator's number, a character as "U+" and at least four
// hex digits. The expected lines rest on the order of NamedKey: Ctrl+Shift+Esc reads as k0, k1 and
// k6, so inserting or moving an enumerator changes them.
std::string key_text(const Key& key) {
  if (const NamedKey* named = std::get_if<NamedKey>(&key)) return fmt::format("k{}", static_cast<int>(*named));
  return fmt::format("U+{:04X}", static_cast<std::uint32_t>(std::get<char32_t>(key)));
}

// Each call becomes one line in the shared journal. The destructor writes a line too, so the tests
// can see when an action lets go of its input: "dropped" has to come before the settling sleep and
// the capture.
class RecordingInput final : public InputSynth {
 public:
  // fail_on is taken by value when the input is opened. A test that wants a failure must therefore
  // set the fixture's fail_on_ before the run, not during it.
  RecordingInput(Journal& journal, std::string fail_on) : journal_(journal), fail_on_(std::move(fail_on)) {}
  ~RecordingInput() override { journal_.add("dropped"); }
  Result<void> move_to(std::int32_t x, std::int32_t y) override { return note(fmt::format("move {} {}", x, y)); }
  Result<void> click(MouseButton b) override { return note(b == MouseButton::left ? "click left" : "click right"); }
  Result<void> scroll(std::int64_t n) override { return note(fmt::format("scroll {}", n)); }
  Result<void> press(const Key& k) override { return note("press " + key_text(k)); }
  Result<void> release(const Key& k) override { return note("release " + key_text(k)); }
  Result<void> key_click(const Key& k) override { return note("tap " + key_text(k)); }
  // The whole text arrives in one call and becomes one line of hex code points without padding:
  // "ab\ncd" gives "type 61 62 A 63 64", and an empty text gives just "type".
  Result<void> type_text(const std::u32string& text) override {
    std::string line = "type";
    for (char32_t c : text) line += fmt::format(" {:X}", static_cast<std::uint32_t>(c));
    return note(line);
  }

 private:
  // The line is added before the failure is decided, so a refused event still shows in the
  // journal. The match is on the full line, "press k1" for instance, and an empty fail_on_ lets
  // all events through.
  Result<void> note(std::string line) {
    journal_.add(line);
    if (!fail_on_.empty() && line == fail_on_) return Err(std::string("simulating input failed: (blocked)"));
    return {};
  }
  Journal& journal_;
  std::string fail_on_;
};

// hide() and show() change what visible() answers afterwards, so one window can serve several runs
// in a row. The minimised state stays as constructed, and the two questions leave no trace in the
// journal.
class RecordingWindow final : public MainWindow {
 public:
  RecordingWindow(Journal& journal, bool shown, bool minimised)
      : journal_(journal), shown_(shown), minimised_(minimised) {}
  std::optional<bool> visible() override { return shown_; }
  std::optional<bool> minimised() override { return minimised_; }
  void hide() override {
    shown_ = false;
    journal_.add("hide");
  }
  void show() override {
    shown_ = true;
    journal_.add("show");
  }

 private:
  Journal& journal_;
  bool shown_, minimised_;
};

// The fixture owns the journal, the last shot and the two failure switches. The fakes write to
// that one journal, which is what makes the order between window, input, sleeper and capture
// testable.
class Actions : public ::testing::Test {
 protected:
  // The lambdas hold this, so the returned environment must not outlive the fixture. Without a
  // window the action has nothing to hide, and no "hide", "sleep 300" or "show" is expected.
  ComputerEnv env(MainWindow* window = nullptr) {
    ComputerEnv e;
    e.window = window;
    e.shots = &shots_;
    // A new input is made on each opening, with the fail_on_ of that moment. The "open" line also
    // shows whether the window was already out of the way by then.
    e.open_input = [this](const X11InputOptions&) -> Result<std::unique_ptr<InputSynth>> {
      journal_.add("open");
      return std::unique_ptr<InputSynth>(std::make_unique<RecordingInput>(journal_, fail_on_));
    };
    // The line is written before the error is returned, so a failed capture can still be placed in
    // the order. This fake leaves shots_ alone; the geometry the points are mapped with comes from
    // shot_taken().
    e.capture = [this]() -> Result<Screenshot> {
      journal_.add("capture");
      if (!capture_error_.empty()) return Err(capture_error_);
      return Screenshot{"data:image/jpeg;base64,", 1280, 720};
    };
    // Nothing really sleeps: the wait is only written down in milliseconds, so the tests check the
    // exact durations without spending them.
    e.sleep = [this](std::chrono::milliseconds d) { journal_.add(fmt::format("sleep {}", d.count())); };
    return e;
  }
  // The JSON goes through read_action first, so a case covers both the reading and the running of
  // an action. It must be a record that read_action accepts, as the result is dereferenced;
  // refused records belong in the ActionRecord test.
  Result<ComputerActionReply> run(const std::string& json, MainWindow* window = nullptr) {
    auto action = read_action(Json::parse(json));
    EXPECT_TRUE(action) << action.error();
    return run_computer_action(*action, env(window));
  }
  // A 2560 × 1440 monitor at (0, 0) in a 1280 × 720 shot.
  void shot_taken() { shots_.set(ShotGeometry{0, 0, 2.0, 1280, 720, 2560, 1440}); }

  Journal journal_;
  LastShot shots_;
  // The full journal line that is to fail, such as "tap U+0078"; empty means that no event fails.
  std::string fail_on_;
  // The message the capture fails with; empty means that it succeeds.
  std::string capture_error_;
};

using Lines = std::vector<std::string>;

// With the shot's scale of 2, point (100, 50) becomes "move 200 100". A move is followed by 80 ms,
// the clicks of a double click are 60 ms apart, and a click before typing is followed by 120 ms.
// After the input is dropped, key and type settle for 500 ms, the other actions for 800 ms.
TEST_F(Actions, EachActionSendsItsEventsAndWaits) {
  shot_taken();
  // The rows also pin the defaults: a scroll without an amount goes 3 notches down, and scroll or
  // type with only one coordinate acts without moving the pointer. Empty parts of a key
  // combination are skipped, so "ctrl++" taps Ctrl alone. Typed length is counted in code points,
  // so "中😀" counts as 2.
  const struct {
    const char* json;
    const char* message;
    Lines lines;
  } cases[] = {
      {R"({"action":"move","x":100,"y":50})",
       "已移动鼠标",
       {"open", "move 200 100", "sleep 80", "dropped", "sleep 800", "capture"}},
      {R"({"action":"click","x":100,"y":50})",
       "已点击",
       {"open", "move 200 100", "sleep 80", "click left", "dropped", "sleep 800", "capture"}},
      {R"({"action":"left_click","x":1,"y":2})",
       "已点击",
       {"open", "move 2 4", "sleep 80", "click left", "dropped", "sleep 800", "capture"}},
      {R"({"action":"right_click","x":1,"y":2})",
       "已右键点击",
       {"open", "move 2 4", "sleep 80", "click right", "dropped", "sleep 800", "capture"}},
      {R"({"action":"double_click","x":1,"y":2})",
       "已双击",
       {"open", "move 2 4", "sleep 80", "click left", "sleep 60", "click left", "dropped", "sleep 800", "capture"}},
      {R"({"action":"scroll"})", "已向下滚动 3 格", {"open", "scroll 3", "dropped", "sleep 800", "capture"}},
      {R"({"action":"scroll","amount":-2,"x":5,"y":5})",
       "已向上滚动 2 格",
       {"open", "move 10 10", "sleep 80", "scroll -2", "dropped", "sleep 800", "capture"}},
      {R"({"action":"scroll","amount":-2,"x":5})",
       "已向上滚动 2 格",
       {"open", "scroll -2", "dropped", "sleep 800", "capture"}},
      {R"({"action":"scroll","amount":0})", "已向下滚动 0 格", {"open", "scroll 0", "dropped", "sleep 800", "capture"}},
      // At most 100 notches: two billion would hold the thread and flood the server.
      // clang-format off
      {R"({"action":"scroll","amount":2000000000})", "已向下滚动 100 格", {"open", "scroll 100", "dropped", "sleep 800", "capture"}},
      {R"({"action":"scroll","amount":-2147483648})", "已向上滚动 100 格", {"open", "scroll -100", "dropped", "sleep 800", "capture"}},
      {R"({"action":"key","keys":"Ctrl+Shift+Esc"})", "已按下 Ctrl+Shift+Esc",
       // clang-format on
       {"open", "press k0", "press k1", "tap k6", "release k1", "release k0", "dropped", "sleep 500", "capture"}},
      {R"({"action":"key","keys":"ctrl++"})", "已按下 ctrl++", {"open", "tap k0", "dropped", "sleep 500", "capture"}},
      {R"({"action":"key","keys":" a + B "})",
       "已按下  a + B ",
       {"open", "press U+0061", "tap U+0062", "release U+0061", "dropped", "sleep 500", "capture"}},
      // clang-format off
      {R"({"action":"type","text":"ab\ncd"})", "已输入 5 个字", {"open", "type 61 62 A 63 64", "dropped", "sleep 500", "capture"}},
      {R"({"action":"type","text":"中😀","x":10,"y":10})", "已输入 2 个字",
       {"open", "move 20 20", "sleep 80", "click left", "sleep 120", "type 4E2D 1F600", "dropped", "sleep 500", "capture"}},
      {R"({"action":"type","text":"x","y":10})", "已输入 1 个字", {"open", "type 78", "dropped", "sleep 500", "capture"}},
      // clang-format on
      {R"({"action":"type","text":""})", "已输入 0 个字", {"open", "type", "dropped", "sleep 500", "capture"}},
      {R"({"action":"wait","x":-5,"keys":"zz"})",
       "已等待 2 秒",
       {"open", "sleep 2000", "dropped", "sleep 800", "capture"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    // The journal is shared by all rows, so it has to be emptied or the previous row's lines would
    // count as this one's.
    journal_.lines.clear();
    auto reply = run(c.json);
    // This must be an ASSERT, since the lines below dereference the reply.
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(reply->message, c.message);
    EXPECT_EQ(reply->shot.width, 1280u);
    EXPECT_EQ(journal_.lines, c.lines);
  }
}

// The action is checked only after the input is open, so each row has "open" and "dropped" but no
// event between them. The settling time still follows the kind of action: 500 ms for key and type,
// 800 ms for the others, an unknown name such as "Click" included.
TEST_F(Actions, FailuresKeepTheSettleAndTheCaptureButAnswerTheError) {
  shot_taken();
  const struct {
    const char* json;
    const char* error;
    Lines lines;
  } cases[] = {
      {R"({"action":"click"})", "缺少 x 坐标", {"open", "dropped", "sleep 800", "capture"}},
      {R"({"action":"click","x":3})", "缺少 y 坐标", {"open", "dropped", "sleep 800", "capture"}},
      {R"({"action":"move","x":1280.5,"y":720})",
       "坐标 (1280.5, 720) 超出截图范围（1280×720）",
       {"open", "dropped", "sleep 800", "capture"}},
      {R"({"action":"Click","x":1,"y":1})", "不支持的操作：Click", {"open", "dropped", "sleep 800", "capture"}},
      {R"({"action":"key"})", "缺少按键", {"open", "dropped", "sleep 500", "capture"}},
      {R"({"action":"key","keys":" + "})", "没有指定按键", {"open", "dropped", "sleep 500", "capture"}},
      {R"({"action":"key","keys":"ctrl+CapsLock"})",
       "不认识的按键：capslock",
       {"open", "dropped", "sleep 500", "capture"}},
      {R"({"action":"type"})", "缺少要输入的文字", {"open", "dropped", "sleep 500", "capture"}},
      // U+0000 is refused before anything is sent, the click included.
      {R"({"action":"type","text":"a\u0000b","x":1,"y":1})",
       "操作失败：you tried to simulate invalid input: (the text contained a null byte)",
       {"open", "dropped", "sleep 500", "capture"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    journal_.lines.clear();
    auto reply = run(c.json);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), c.error);
    EXPECT_EQ(journal_.lines, c.lines);
  }
}

// Ctrl is down when Shift fails, so only k0 is released; k1 never went down, and Alt and X are not
// tried. In the second half the final tap fails while Ctrl is held, and Ctrl must still come up,
// or it would stay pressed for the user. Key actions need no earlier screenshot, hence no
// shot_taken().
TEST_F(Actions, AFailedPressReleasesTheKeysAlreadyDown) {
  fail_on_ = "press k1";
  auto reply = run(R"({"action":"key","keys":"ctrl+shift+alt+x"})");
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "操作失败：simulating input failed: (blocked)");
  EXPECT_EQ(journal_.lines, (Lines{"open", "press k0", "press k1", "release k0", "dropped", "sleep 500", "capture"}));

  journal_.lines.clear();
  fail_on_ = "tap U+0078";
  reply = run(R"({"action":"key","keys":"ctrl+x"})");
  ASSERT_FALSE(reply);
  EXPECT_EQ(journal_.lines, (Lines{"open", "press k0", "tap U+0078", "release k0", "dropped", "sleep 500", "capture"}));
}

// The window hides before the input opens, with 300 ms for it to leave the screen, and returns
// only after the capture, so that it neither takes the click nor appears in the picture.
TEST_F(Actions, TheWindowStepsAsideAndComesBackOnEveryPath) {
  shot_taken();
  RecordingWindow shown(journal_, true, false);
  auto reply = run(R"({"action":"click","x":1,"y":1})", &shown);
  ASSERT_TRUE(reply);
  EXPECT_EQ(journal_.lines, (Lines{"hide", "sleep 300", "open", "move 2 2", "sleep 80", "click left", "dropped",
                                   "sleep 800", "capture", "show"}));

  journal_.lines.clear();
  // The wait itself succeeds here, so the capture's error is the one answered, without the "操作失败"
  // prefix that a failed input gets.
  capture_error_ = "截屏失败：gone";
  reply = run(R"({"action":"wait"})", &shown);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "截屏失败：gone");
  EXPECT_EQ(journal_.lines.front(), "hide");
  EXPECT_EQ(journal_.lines.back(), "show");

  // A failed action wins over a failed capture; the window still comes back.
  journal_.lines.clear();
  // capture_error_ is still set from the step above, so both the action and the capture fail in
  // this run.
  reply = run(R"({"action":"nope"})", &shown);
  EXPECT_EQ(reply.error(), "不支持的操作：nope");
  EXPECT_EQ(journal_.lines.back(), "show");

  // A minimised window is left alone, without the wait.
  journal_.lines.clear();
  capture_error_.clear();
  // This window answers that it is visible and also minimised, so visible alone must not be enough
  // to hide it.
  RecordingWindow minimised(journal_, true, true);
  ASSERT_TRUE(run(R"({"action":"wait"})", &minimised));
  EXPECT_EQ(journal_.lines, (Lines{"open", "sleep 2000", "dropped", "sleep 800", "capture"}));
}

// An opening error gets the same prefix as a failing event. The action is built directly, without
// JSON, and only open_input is replaced, so the other fakes work as in the other tests.
TEST_F(Actions, AnInputThatCannotOpenFailsTheAction) {
  ComputerEnv e = env();
  e.open_input = [](const X11InputOptions&) -> Result<std::unique_ptr<InputSynth>> {
    return Err(std::string("simulating input failed: (x)"));
  };
  auto reply = run_computer_action(Action{"wait"}, e);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "操作失败：simulating input failed: (x)");
}

// Names are trimmed, the wide space U+3000 included, and matched without regard to ASCII case. A
// single character that is no name stands for itself, and a longer unknown token is an error that
// quotes the trimmed, lower-cased form: "CapsLock" is reported as "capslock".
TEST(ComputerRules, KeyFromName) {
  const struct {
    const char* token;
    // The alternative held tells what to expect: a named key, a character, or the error text.
    std::variant<NamedKey, char32_t, const char*> want;
  } cases[] = {
      // clang-format off
      {"ctrl", NamedKey::control}, {" CONTROL ", NamedKey::control}, {"Shift", NamedKey::shift},
      {"alt", NamedKey::alt},      {"Win", NamedKey::super},         {"cmd", NamedKey::super},
      {"meta", NamedKey::super},   {"super", NamedKey::super},       {"windows", NamedKey::super},
      {"Enter", NamedKey::enter},  {"return", NamedKey::enter},      {"tab", NamedKey::tab},
      {"esc", NamedKey::escape},   {"Escape", NamedKey::escape},     {"backspace", NamedKey::backspace},
      {"del", NamedKey::del},      {"Delete", NamedKey::del},        {"space", NamedKey::space},
      {"up", NamedKey::up},        {"Left", NamedKey::left},         {"home", NamedKey::home},
      {"END", NamedKey::end},      {"pgup", NamedKey::page_up},      {"PageDown", NamedKey::page_down},
      {"f1", NamedKey::f1},        {"F12", NamedKey::f12},
      {"C", U'c'},                 {"\u3000中\t", U'中'},            {"é", U'é'},  // only ASCII is lower-cased
      // clang-format on
      {"+", U'+'},
      {"CapsLock", "不认识的按键：capslock"},
      {"f13", "不认识的按键：f13"},
      {"Ctrl Shift", "不认识的按键：ctrl shift"},
      {"ab", "不认识的按键：ab"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token);
    auto key = key_from_name(c.token);
    if (const char* const* error = std::get_if<const char*>(&c.want)) {
      ASSERT_FALSE(key);
      EXPECT_EQ(key.error(), *error);
    } else if (const NamedKey* named = std::get_if<NamedKey>(&c.want)) {
      ASSERT_TRUE(key);
      EXPECT_EQ(*key, Key(*named));
    } else {
      ASSERT_TRUE(key);
      EXPECT_EQ(*key, Key(std::get<char32_t>(c.want)));
    }
  }
}

// A point is the monitor's origin plus the shot coordinate times the scale, rounded and then kept
// within the monitor. For side, (1280, 1024) gives 1280 + 1280 = 2560 and 200 + 1024 = 1224, each
// one past the last pixel, hence (2559, 1223). The shot's far edge itself is accepted; anything
// beyond it or below zero is an error.
TEST(ComputerRules, ScreenPoints) {
  // The values are the monitor's origin, the scale, the shot's size and the monitor's size in real
  // pixels.
  const ShotGeometry big{0, 0, 2.0, 1280, 720, 2560, 1440};
  const ShotGeometry side{1280, 200, 1.0, 1280, 1024, 1280, 1024};  // a monitor right of another
  // A monitor left of the main one has a negative origin: x = 1 scales to 1.5, rounds to 2 and
  // lands on -1920 + 2 = -1918.
  const ShotGeometry odd{-1920, 0, 1.5, 1280, 720, 1920, 1080};
  const struct {
    ShotGeometry shot;
    double x, y;
    std::variant<std::pair<int, int>, const char*> want;
  } cases[] = {
      {big, 100, 50, std::pair(200, 100)},
      {big, 0, 0, std::pair(0, 0)},
      {big, 1280, 720, std::pair(2559, 1439)},  // kept on the captured monitor
      {side, 100, 50, std::pair(1380, 250)},
      {side, 1280, 1024, std::pair(2559, 1223)},
      {odd, 1, 1, std::pair(-1918, 2)},       // 1.5 rounds half away from zero
      {odd, 0.3, 0.33, std::pair(-1920, 0)},  // 0.45 and 0.495 round down
      {big, 1280.5, 720, "坐标 (1280.5, 720) 超出截图范围（1280×720）"},
      {big, 12.5, 720.25, "坐标 (12.5, 720.25) 超出截图范围（1280×720）"},
      {big, -0.5, 0, "坐标 (-0.5, 0) 超出截图范围（1280×720）"},
      {big, 1300, -1, "坐标 (1300, -1) 超出截图范围（1280×720）"},
      {big, 1e20, 0, "坐标 (100000000000000000000, 0) 超出截图范围（1280×720）"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.x << "," << c.y);
    Action action{"move", std::nullopt, c.x, c.y};
    auto point = screen_point(action, c.shot);
    if (const char* const* error = std::get_if<const char*>(&c.want)) {
      ASSERT_FALSE(point);
      EXPECT_EQ(point.error(), *error);
    } else {
      ASSERT_TRUE(point) << point.error();
      using Point = std::pair<int, int>;
      const Point want = std::get<Point>(c.want);
      EXPECT_EQ(point->first, want.first);
      EXPECT_EQ(point->second, want.second);
    }
  }
  // Without an earlier shot there is no scale or origin to map with, so even a plausible point is
  // refused.
  EXPECT_EQ(screen_point(Action{"move", std::nullopt, 10.0, 10.0}, std::nullopt).error(),
            "请先截屏，再按截图里的坐标操作");
  // Saturation: a geometry far off the 32-bit range stays at its limit.
  const ShotGeometry far{2147483000, 0, 1.0, 1280, 720, 1280, 720};
  // 2147483000 + 1000 would be 2147484000, above the 32-bit maximum of 2147483647, and must not
  // wrap round to a negative position.
  EXPECT_EQ(screen_point(Action{"move", std::nullopt, 1000.0, 0.0}, far)->first, 2147483647);
}

// An explicit null counts as absent, unknown fields are ignored, and coordinates may be whole or
// fractional numbers. The amount is stricter: 3.0 is refused although it is whole, and 2147483648
// is one more than an i32 holds.
TEST(ComputerRules, ActionRecord) {
  auto full = read_action(Json::parse(R"({"action":"scroll","x":1,"y":2.5,"amount":-7,"keys":null,"other":[1]})"));
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->x, 1.0);
  EXPECT_EQ(full->y, 2.5);
  EXPECT_EQ(full->amount, -7);
  EXPECT_FALSE(full->keys);
  const struct {
    const char* json;
    const char* error;
  } bad[] = {
      {R"({"x":1})", "missing field `action`"},
      {R"({"action":"scroll","amount":3.0})", "invalid type: floating point `3.0`, expected i32"},
      {R"({"action":"scroll","amount":2147483648})", "invalid value: integer `2147483648`, expected i32"},
      {R"({"action":"move","x":"1"})", "invalid type: string \"1\", expected f64"},
      {R"({"action":1})", "invalid type: integer `1`, expected a string"},
      {R"("click")", "invalid type: string \"click\", expected struct Action"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.json);
    auto action = read_action(Json::parse(c.json));
    // Stops before error() is read from a result that holds an action.
    ASSERT_FALSE(action);
    EXPECT_EQ(action.error(), c.error);
  }
}

}  // namespace
}  // namespace quillark
