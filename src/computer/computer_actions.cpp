/*
 * Carries out one mouse, keyboard or wait action on the desktop and answers with a message and a
 * fresh screenshot. The JSON is read into an `Action`; `run_computer_action` then hides the
 * program's window, opens an input synth, lets `carry_out` choose the steps by action name, waits,
 * captures the screen and shows the window again. Coordinates refer to the last screenshot, so
 * pointer actions need one to have been taken, and `screen_point` maps them to the desktop. Most
 * steps return a `Result`, and the first failure ends the action.
 */
#include "computer/computer_actions.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "util/code_points.h"
#include "util/json_reader.h"
#include "util/text.h"

namespace quillark {
namespace {

// A signed 32-bit integer written without fraction or exponent ("3.0" is refused).
ReadResult<std::int32_t> read_i32(const Json& value) {
  if (!value.is_number_integer()) return invalid_type(value, "i32");
  // Large unsigned values need their own branch: read as signed 64-bit, 18446744073709551615 would
  // become -1 and pass the range test below.
  if (value.is_number_unsigned()) {
    if (value.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
      return invalid_value(value, "i32");
    }
    return static_cast<std::int32_t>(value.get<std::uint64_t>());
  }
  const std::int64_t v = value.get<std::int64_t>();
  if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max()) {
    return invalid_value(value, "i32");
  }
  return static_cast<std::int32_t>(v);
}

const RecordReader<Action>& action_reader() {
  // Only `action` is required here, because each action needs different fields; the functions that
  // use the others check for them. The reader is built once, on first use.
  static const RecordReader<Action> reader("Action", {
                                                         required_field("action", &Action::action),
                                                         field("text", &Action::text),
                                                         field("x", &Action::x),
                                                         field("y", &Action::y),
                                                         field("keys", &Action::keys),
                                                         field("amount", &Action::amount, optional_of(read_i32)),
                                                     });
  return reader;
}

std::string input_failed(const std::string& detail) { return "操作失败：" + detail; }

struct NamedToken {
  std::string_view name;
  NamedKey key;
};

// Names must be in lower case, since `key_from_name` lowers its input before comparing. Several
// spellings may share a key.
constexpr NamedToken kNamedKeys[] = {
    // clang-format off
    {"ctrl", NamedKey::control}, {"control", NamedKey::control}, {"shift", NamedKey::shift},
    {"alt", NamedKey::alt},      {"win", NamedKey::super},       {"cmd", NamedKey::super},
    {"meta", NamedKey::super},   {"super", NamedKey::super},     {"windows", NamedKey::super},
    {"enter", NamedKey::enter},  {"return", NamedKey::enter},    {"tab", NamedKey::tab},
    {"esc", NamedKey::escape},   {"escape", NamedKey::escape},   {"backspace", NamedKey::backspace},
    {"delete", NamedKey::del},   {"del", NamedKey::del},         {"space", NamedKey::space},
    {"up", NamedKey::up},        {"down", NamedKey::down},       {"left", NamedKey::left},
    {"right", NamedKey::right},  {"home", NamedKey::home},       {"end", NamedKey::end},
    {"pgup", NamedKey::page_up}, {"pageup", NamedKey::page_up},  {"pgdn", NamedKey::page_down},
    {"pagedown", NamedKey::page_down},
    {"f1", NamedKey::f1},   {"f2", NamedKey::f2},   {"f3", NamedKey::f3},   {"f4", NamedKey::f4},
    {"f5", NamedKey::f5},   {"f6", NamedKey::f6},   {"f7", NamedKey::f7},   {"f8", NamedKey::f8},
    {"f9", NamedKey::f9},   {"f10", NamedKey::f10}, {"f11", NamedKey::f11}, {"f12", NamedKey::f12},
    // clang-format on
};

// Runs `step` and keeps the window's promise: shown again however the step ends.
class ShowAgain {
 public:
  // Create it right after the attempt to hide. With `hidden` false the destructor does nothing, so
  // a window this action did not hide is left alone.
  ShowAgain(MainWindow* window, bool hidden) : window_(window), hidden_(hidden) {}
  ~ShowAgain() {
    if (hidden_) show_main_window(window_);
  }
  // A copy would show the window a second time, and possibly too early.
  ShowAgain(const ShowAgain&) = delete;
  ShowAgain& operator=(const ShowAgain&) = delete;

 private:
  MainWindow* window_;
  bool hidden_;
};

// The pointer onto the action's point, then the short wait.
Result<void> position(InputSynth& input, const Action& action, const ComputerEnv& env) {
  // The point is worked out before any input is sent, so a bad coordinate leaves the pointer where
  // it was.
  auto point = screen_point(action, env.shots->get());
  if (!point) return Err(point.error());
  if (auto moved = input.move_to(point->first, point->second); !moved) return Err(input_failed(moved.error()));
  env.sleep(env.timings.after_move);
  return {};
}

Result<void> left_click(InputSynth& input) {
  if (auto clicked = input.click(MouseButton::left); !clicked) return Err(input_failed(clicked.error()));
  return {};
}

// Holds every key but the last, clicks the last, then lets go: "Ctrl+Shift+S" presses control and
// shift, clicks s, and releases shift before control.
Result<std::string> press_keys(InputSynth& input, const Action& action) {
  if (!action.keys) return Err("缺少按键");
  std::vector<std::string_view> pieces;
  std::string_view rest = *action.keys;
  while (true) {
    const std::size_t plus = rest.find('+');
    std::string_view piece = trim(rest.substr(0, plus));
    // Empty pieces are skipped, so a stray or trailing plus sign is harmless: "ctrl+ +s" gives
    // ctrl and s.
    if (!piece.empty()) pieces.push_back(piece);
    // Must come before the removal below: `npos + 1` wraps to 0, so nothing would be removed and
    // the loop would never end.
    if (plus == std::string_view::npos) break;
    rest.remove_prefix(plus + 1);
  }
  if (pieces.empty()) return Err("没有指定按键");
  std::vector<Key> keys;
  // All names are resolved before the first press, so an unknown key is refused with nothing held
  // down.
  for (std::string_view piece : pieces) {
    auto key = key_from_name(piece);
    if (!key) return Err(key.error());
    keys.push_back(*key);
  }
  std::size_t pressed = 0;
  Result<void> failed;
  // `pressed` counts only successful presses, because a failure breaks out before the increment.
  // With a single key the loop does not run at all.
  for (; pressed + 1 < keys.size(); ++pressed) {
    if (failed = input.press(keys[pressed]); !failed) break;
  }
  if (failed) failed = input.key_click(keys.back());
  // The keys held so far go up in reverse order, whatever happened; their failures do not count.
  while (pressed > 0) (void)input.release(keys[--pressed]);
  // Tested only after the releases, so that a failed press cannot return early and leave keys
  // held.
  if (!failed) return Err(input_failed(failed.error()));
  return fmt::format("已按下 {}", *action.keys);
}

Result<std::string> type_text(InputSynth& input, const Action& action, const ComputerEnv& env) {
  if (!action.text) return Err("缺少要输入的文字");
  // Works in code points, not bytes, so the reply counts "你好" as 2 characters instead of 6.
  const std::u32string text = code_points(*action.text);
  if (text.find(U'\0') != std::u32string::npos) {
    return Err(input_failed("you tried to simulate invalid input: (the text contained a null byte)"));
  }
  // Clicks first only when both coordinates are given; otherwise the text goes wherever the
  // keyboard focus is.
  if (action.x && action.y) {
    if (auto placed = position(input, action, env); !placed) return Err(placed.error());
    if (auto clicked = left_click(input); !clicked) return Err(clicked.error());
    env.sleep(env.timings.after_type_click);
  }
  if (auto typed = input.type_text(text); !typed) return Err(input_failed(typed.error()));
  return fmt::format("已输入 {} 个字", text.size());
}

Result<std::string> scroll(InputSynth& input, const Action& action, const ComputerEnv& env) {
  if (action.x && action.y) {
    if (auto placed = position(input, action, env); !placed) return Err(placed.error());
  }
  // Widened to 64 bits so that negating it for the message cannot overflow. The message reports
  // the clamped number of notches, not the one asked for. Positive is down: an amount of -2 is
  // reported as up 2, and a missing one as down 3.
  const std::int64_t asked = action.amount.value_or(3);
  const std::int64_t notches = std::clamp<std::int64_t>(asked, -kMaxScrollNotches, kMaxScrollNotches);
  if (auto sent = input.scroll(notches); !sent) return Err(input_failed(sent.error()));
  return fmt::format("已向{}滚动 {} 格", notches >= 0 ? "下" : "上", notches < 0 ? -notches : notches);
}

Result<std::string> carry_out(InputSynth& input, const Action& action, const ComputerEnv& env) {
  const std::string& name = action.action;
  if (name == "move") {
    if (auto placed = position(input, action, env); !placed) return Err(placed.error());
    return std::string("已移动鼠标");
  }
  if (name == "click" || name == "left_click" || name == "right_click" || name == "double_click") {
    if (auto placed = position(input, action, env); !placed) return Err(placed.error());
    if (name == "right_click") {
      if (auto clicked = input.click(MouseButton::right); !clicked) return Err(input_failed(clicked.error()));
      return std::string("已右键点击");
    }
    // Shared by the plain click and the double click, which sends a second one after a gap without
    // moving the pointer again.
    if (auto clicked = left_click(input); !clicked) return Err(clicked.error());
    if (name != "double_click") return std::string("已点击");
    env.sleep(env.timings.double_click_gap);
    if (auto clicked = left_click(input); !clicked) return Err(clicked.error());
    return std::string("已双击");
  }
  if (name == "scroll") return scroll(input, action, env);
  if (name == "key") return press_keys(input, action);
  if (name == "type") return type_text(input, action, env);
  if (name == "wait") {
    env.sleep(env.timings.wait_action);
    return std::string("已等待 2 秒");
  }
  return Err(fmt::format("不支持的操作：{}", name));
}

}  // namespace

Result<Action> read_action(const Json& value) {
  auto read = action_reader()(value);
  if (!read) return Err(error_text(read.error()));
  return std::move(*read);
}

Json computer_action_reply_json(const ComputerActionReply& reply) {
  Json out = Json::object();
  out["message"] = reply.message;
  out["shot"] = screenshot_json(reply.shot);
  return out;
}

Result<Key> key_from_name(std::string_view token) {
  // Lowering also affects single letters: "S" gives the key s, and shift has to be named
  // separately.
  const std::string name = ascii_lower(trim(token));
  for (const NamedToken& named : kNamedKeys) {
    if (named.name == name) return Key(named.key);
  }
  const std::u32string chars = code_points(name);
  // One code point, not one byte, so "é" is accepted. A longer name such as "f13" must be in the
  // table above.
  if (chars.size() == 1) return Key(chars[0]);
  return Err(fmt::format("不认识的按键：{}", name));
}

std::string coordinate_text(double value) {
  // Fixed notation can be long, as the largest double has 309 digits before the point. It keeps
  // 1e20 readable as digits where the fallback would print an exponent.
  char buffer[400];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  if (ec != std::errc()) return fmt::format("{}", value);
  return std::string(buffer, end);
}

Result<std::pair<std::int32_t, std::int32_t>> screen_point(const Action& action,
                                                           const std::optional<ShotGeometry>& shot) {
  if (!action.x) return Err("缺少 x 坐标");
  if (!action.y) return Err("缺少 y 坐标");
  if (!shot) return Err("请先截屏，再按截图里的坐标操作");
  const double x = *action.x, y = *action.y;
  // The far edges are accepted here and pulled back inside by the clamp below.
  if (x < 0 || y < 0 || x > shot->width || y > shot->height) {
    return Err(fmt::format("坐标 ({}, {}) 超出截图范围（{}×{}）", coordinate_text(x), coordinate_text(y), shot->width,
                           shot->height));
  }
  // The far edge of a shot (x = width) lies one pixel past the monitor, on its neighbour if it has
  // one: every point stays on the monitor that was captured.
  auto axis = [](std::int32_t origin, double v, double scale, std::uint32_t size) {
    // With origin 1920, scale 1.5 and a monitor 1920 wide, x = 1280 scales to 1920, is clamped to
    // 1919 and lands on 3839. The test for size 0 keeps the upper bound from falling below the
    // lower one, which `std::clamp` does not allow.
    const double offset = std::clamp(std::round(v * scale), 0.0, size > 0 ? size - 1.0 : 0.0);
    const double at = static_cast<double>(origin) + offset;
    // Adding in double avoids integer overflow, and the clamp must precede the cast, because
    // converting an out-of-range double to an integer is undefined.
    return static_cast<std::int32_t>(std::clamp(at, static_cast<double>(std::numeric_limits<std::int32_t>::min()),
                                                static_cast<double>(std::numeric_limits<std::int32_t>::max())));
  };
  return std::pair(axis(shot->origin_x, x, shot->scale, shot->screen_width),
                   axis(shot->origin_y, y, shot->scale, shot->screen_height));
}

Result<ComputerActionReply> run_computer_action(const Action& action, const ComputerEnv& env) {
  const bool hidden = hide_main_window(env.window);
  // Declared before the rest so that it is destroyed last: the window comes back after the capture
  // and stays out of the picture, even if a later step throws.
  ShowAgain show_again(env.window, hidden);
  if (hidden) env.sleep(env.timings.hide_settle);

  // Lives outside the block so that the outcome survives the synth. The empty error is a
  // placeholder that both branches below replace.
  Result<std::string> done = Err(std::string());
  {
    auto input = env.open_input(X11InputOptions{env.timings.receiver_settle});
    done = input ? carry_out(**input, action, env) : Result<std::string>(Err(input_failed(input.error())));
  }  // the synth goes here: keys it still holds are released

  const bool keyboard = action.action == "key" || action.action == "type";
  env.sleep(keyboard ? env.timings.settle_keys : env.timings.settle_other);
  // Taken even when the action failed. If both went wrong, the action's error is the one returned,
  // since it is tested first.
  Result<Screenshot> shot = env.capture();
  if (!done) return Err(std::move(done.error()));
  if (!shot) return Err(std::move(shot.error()));
  return ComputerActionReply{std::move(*done), std::move(*shot)};
}

}  // namespace quillark
