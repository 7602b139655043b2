// Synthetic mouse and keyboard input, and its X11 (XTest) implementation.
//
// `InputSynth` is what the computer actions need of an input device: a pointer move to a point in
// root-window pixels, left and right clicks, wheel notches, key presses and releases, and text. It is
// made afresh for one action and dropped at its end; keys it pressed and has not released are released
// when it is destroyed. One synth is used by one thread.
//
// Failures are the input layer's description, "simulating input failed: ({detail})" or "you tried to
// simulate invalid input: ({detail})"; the caller puts its own lead-in in front.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <variant>

#include "util/result.h"

namespace quillark {

// clang-format off
enum class NamedKey {
  control, shift, alt, super,
  enter, tab, escape, backspace, del, space,
  up, down, left, right, home, end, page_up, page_down,
  f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12,
};
// clang-format on

// A key: one of the named keys, or the key of one character (a Unicode scalar value).
using Key = std::variant<NamedKey, char32_t>;

enum class MouseButton { left, right };

class InputSynth {
 public:
  virtual ~InputSynth() = default;
  virtual Result<void> move_to(std::int32_t x, std::int32_t y) = 0;
  // Press and release of `button` at the pointer's position.
  virtual Result<void> click(MouseButton button) = 0;
  // `notches` wheel clicks: positive scrolls down (toward the user), negative up, 0 sends nothing.
  virtual Result<void> scroll(std::int64_t notches) = 0;
  virtual Result<void> press(const Key& key) = 0;
  virtual Result<void> release(const Key& key) = 0;
  virtual Result<void> key_click(const Key& key) = 0;
  // Every character of `text` as typed, whatever the keyboard layout: a line feed as Enter,
  // a tab as Tab. Text with U+0000 is refused before anything is sent.
  virtual Result<void> type_text(const std::u32string& text) = 0;
};

struct X11InputOptions {
  // How long a receiver gets to read the keyboard map before a character's temporary key is taken
  // back: a client looks the map up when it handles the key, which may be well after the event.
  std::chrono::milliseconds receiver_settle{300};
};

// An XTest synth on $DISPLAY (its own connection). Fails when there is no X server, on a Wayland
// session (the text of x11_connection.h) or without the XTEST extension.
//
// Keys are sent as the keycodes of their keysyms (Control_L, Shift_L, Alt_L, Super_L, Return, Tab,
// Escape, BackSpace, Delete, space, the arrows, Home, End, Prior, Next, F1-F12). Text, and a
// one-character key the layout has no key for, goes through spare keycodes (ones with no symbols):
// the character's keysym (`keysym_for_char`) is put on a spare with
// XChangeKeyboardMapping, clicked, and taken back after `receiver_settle`; distinct characters use
// distinct spares, in chunks when they outnumber the spares, under one process-wide lock, and every
// borrowed spare is given back on every path. While text is typed a locked Caps Lock is lifted (the
// receiver would apply it to the keysym), then set again. Nothing goes through the clipboard, a shell
// or another program; nothing is logged.
Result<std::unique_ptr<InputSynth>> open_x11_input(const X11InputOptions& options = {});

// The keysym of character `c`: its code point for printable Latin-1 (U+0020..U+007E, U+00A0..U+00FF),
// else 0x01000000 + c.
std::uint32_t keysym_for_char(char32_t c);

}  // namespace quillark
