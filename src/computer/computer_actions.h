// Computer actions: the model points, clicks, scrolls, presses key combinations, types or waits on the
// user's desktop, then sees a fresh screenshot.
//
// Coordinates are pixels of the latest screenshot (`last_shot`), mapped onto the captured monitor and
// kept on it. `run_computer_action` steps the window "main" aside, makes an input synth for the one
// action, carries the action out, drops the synth (keys still down go up), waits for the screen to
// settle, captures, and shows the window again on every path. The success message and the shot are the
// reply; a failed step's text, else a failed capture's, is the error.
//
// Blocking; every wait comes from `ComputerTimings`, through the injected sleeper except the input
// synth's own `receiver_settle`. Typed text never reaches a log or a file.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "commands/main_window.h"
#include "computer/screen_capture.h"
#include "platform/input.h"
#include "util/json.h"
#include "util/result.h"

namespace quillark {

// The command's argument `action`. Absent and null fields are nullopt.
struct Action {
  std::string action;
  std::optional<std::string> text;
  std::optional<double> x;
  std::optional<double> y;
  std::optional<std::string> keys;
  std::optional<std::int32_t> amount;
};

// `action` read by the strict record reader: the reason text for the command layer's "invalid args"
// error when it breaks the record ("missing field `action`", "invalid type: floating point `3.0`,
// expected i32", ...).
Result<Action> read_action(const Json& value);

struct ComputerActionReply {
  std::string message;
  Screenshot shot;
};

// {"message", "shot"}, in this order.
Json computer_action_reply_json(const ComputerActionReply& reply);

// One token of a key combination: trimmed, ASCII letters lower-cased, then a named key or a key of one
// character; anything else "不认识的按键：{}" with the lower-cased token.
Result<Key> key_from_name(std::string_view token);

// `x` for "坐标 ({}, {}) 超出截图范围（{}×{}）": the shortest decimal that reads back as the same
// number, without exponent and without a fraction when whole.
std::string coordinate_text(double value);

// The screen point of a screenshot point: the errors "缺少 x 坐标", "缺少 y 坐标",
// "请先截屏，再按截图里的坐标操作" and the range error; else origin + round(v × scale), rounded half
// away from zero, kept inside the captured monitor.
Result<std::pair<std::int32_t, std::int32_t>> screen_point(const Action& action,
                                                           const std::optional<ShotGeometry>& shot);

// The waits of one action.
struct ComputerTimings {
  std::chrono::milliseconds hide_settle{300};       // after hiding the window
  std::chrono::milliseconds after_move{80};         // after positioning the pointer
  std::chrono::milliseconds double_click_gap{60};   // between the two clicks of a double click
  std::chrono::milliseconds after_type_click{120};  // after the click that places the text cursor
  std::chrono::milliseconds wait_action{2000};      // the action "wait"
  std::chrono::milliseconds settle_keys{500};       // before the screenshot, after "key" or "type"
  std::chrono::milliseconds receiver_settle{300};   // the synth's wait before it takes back a borrowed key
  std::chrono::milliseconds settle_other{800};      // before the screenshot, after anything else
};

// What an action works with; the command passes the real ones, tests their own.
struct ComputerEnv {
  MainWindow* window = nullptr;
  LastShot* shots = &last_shot();
  std::function<Result<std::unique_ptr<InputSynth>>(const X11InputOptions&)> open_input = open_x11_input;
  // The capture after the action (`capture_screen` on `shots` in the command).
  std::function<Result<Screenshot>()> capture;
  Sleeper sleep = real_sleeper();
  ComputerTimings timings;
};

// At most this many wheel notches go out for one scroll action.
inline constexpr std::int64_t kMaxScrollNotches = 100;

// `computer_action`'s blocking work.
Result<ComputerActionReply> run_computer_action(const Action& action, const ComputerEnv& env);

}  // namespace quillark
