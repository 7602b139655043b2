/*
 * Simulates mouse and keyboard input by sending XTEST events over a connection of its own. Each
 * operation queues its events and then syncs, so a refused request comes back as that operation's
 * error. Characters are typed by writing their symbol onto a keycode the layout leaves empty; such
 * spares are borrowed under a process-wide mutex, held from the first borrow until they are given
 * back. Keys pressed and not released are remembered, so that destroying the synth lets them go.
 */
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "platform/input.h"
#include "platform/x11_connection.h"

namespace quillark {
namespace {

std::string simulating_failed(std::string_view detail) { return fmt::format("simulating input failed: ({})", detail); }
std::string invalid_input(std::string_view detail) {
  return fmt::format("you tried to simulate invalid input: ({})", detail);
}

KeySym named_keysym(NamedKey key) {
  switch (key) {
    // clang-format off
    case NamedKey::control: return XK_Control_L;
    case NamedKey::shift: return XK_Shift_L;
    case NamedKey::alt: return XK_Alt_L;
    case NamedKey::super: return XK_Super_L;
    case NamedKey::enter: return XK_Return;
    case NamedKey::tab: return XK_Tab;
    case NamedKey::escape: return XK_Escape;
    case NamedKey::backspace: return XK_BackSpace;
    case NamedKey::del: return XK_Delete;
    case NamedKey::space: return XK_space;
    case NamedKey::up: return XK_Up;
    case NamedKey::down: return XK_Down;
    case NamedKey::left: return XK_Left;
    case NamedKey::right: return XK_Right;
    case NamedKey::home: return XK_Home;
    case NamedKey::end: return XK_End;
    case NamedKey::page_up: return XK_Prior;
    case NamedKey::page_down: return XK_Next;
    // Relies on the function keys being consecutive in the enum and on every other name having a
    // case above: the third name after `f1` gives XK_F1 + 3, which is F4.
    default: return XK_F1 + (static_cast<int>(key) - static_cast<int>(NamedKey::f1));
      // clang-format on
  }
}

// Spare keycodes are shared by every synth of the process: one borrower at a time.
std::mutex spare_mutex;

class X11Input final : public InputSynth {
 public:
  X11Input(std::unique_ptr<x11::Connection> conn, X11InputOptions options)
      : conn_(std::move(conn)), options_(options) {}

  ~X11Input() override {
    // Keys still down go up, newest first; then borrowed spares are given back.
    for (auto it = held_.rbegin(); it != held_.rend(); ++it) XTestFakeKeyEvent(d(), *it, False, CurrentTime);
    held_.clear();
    // Sends the queued releases even when nothing is borrowed, since `give_back_spares` syncs only
    // when it has spares to return.
    conn_->sync();
    give_back_spares();
  }

  Result<void> move_to(std::int32_t x, std::int32_t y) override {
    // Screen -1 means the one the pointer is on; the coordinates are absolute.
    XTestFakeMotionEvent(d(), -1, x, y, CurrentTime);
    return flush();
  }

  Result<void> click(MouseButton button) override { return click_button(button == MouseButton::left ? 1 : 3); }

  Result<void> scroll(std::int64_t notches) override {
    // X reports the wheel as buttons, 4 for up and 5 for down. So -3 becomes three clicks of
    // button 4, and 0 sends nothing. Each click is synced, and the first failure stops the rest.
    const unsigned button = notches > 0 ? 5 : 4;
    for (std::int64_t i = 0; i < (notches < 0 ? -notches : notches); ++i) {
      if (auto sent = click_button(button); !sent) return sent;
    }
    return {};
  }

  Result<void> press(const Key& key) override {
    auto code = keycode_for(key);
    if (!code) return Err(code.error());
    XTestFakeKeyEvent(d(), *code, True, CurrentTime);
    if (auto sent = flush(); !sent) return sent;
    // Recorded only after the server accepted the press. A key pressed twice is listed twice, and
    // each release removes one entry.
    held_.push_back(*code);
    return {};
  }

  Result<void> release(const Key& key) override {
    auto code = keycode_for(key);
    if (!code) return Err(code.error());
    XTestFakeKeyEvent(d(), *code, False, CurrentTime);
    // Removes the newest matching entry. The base of a reverse iterator lies one past its element,
    // hence the `std::next`: releasing A from {A, B, A} leaves {A, B}.
    if (auto it = std::find(held_.rbegin(), held_.rend(), *code); it != held_.rend()) held_.erase(std::next(it).base());
    return flush();
  }

  Result<void> key_click(const Key& key) override {
    auto code = keycode_for(key);
    if (!code) return Err(code.error());
    XTestFakeKeyEvent(d(), *code, True, CurrentTime);
    XTestFakeKeyEvent(d(), *code, False, CurrentTime);
    return flush();
  }

  Result<void> type_text(const std::u32string& text) override {
    // Checked before anything is sent, so a refused text types nothing at all.
    if (text.find(U'\0') != std::u32string::npos) return Err(invalid_input("the text contained a null byte"));
    if (text.empty()) return {};
    const KeyCode enter = XKeysymToKeycode(d(), XK_Return);
    const KeyCode tab = XKeysymToKeycode(d(), XK_Tab);
    // The receiver applies Caps Lock to what it reads from the map: lifted while the text goes out.
    XkbStateRec state{};
    const bool caps = XkbGetState(d(), XkbUseCoreKbd, &state) == Success && (state.locked_mods & LockMask) != 0;
    if (caps) XkbLockModifiers(d(), XkbUseCoreKbd, LockMask, 0);
    Result<void> result;
    for (char32_t c : text) {
      KeyCode code = 0;
      // Enter and Tab use their real keys, because `keysym_for_char` would turn a newline into
      // 0x0100000A, which is not the Return key's symbol.
      if (c == U'\n' && enter != 0) {
        code = enter;
      } else if (c == U'\t' && tab != 0) {
        code = tab;
      } else {
        auto spare = spare_for(c);
        if (!spare) {
          result = Err(spare.error());
          // Leaves the loop rather than the function, so the spares and Caps Lock below are still
          // restored. Characters already queued still go out.
          break;
        }
        code = *spare;
      }
      XTestFakeKeyEvent(d(), code, True, CurrentTime);
      XTestFakeKeyEvent(d(), code, False, CurrentTime);
    }
    if (result) result = flush();
    give_back_spares();
    // Caps Lock returns only after the spares have been given back, so the settle time spent there
    // passes with it still off.
    if (caps) {
      XkbLockModifiers(d(), XkbUseCoreKbd, LockMask, LockMask);
      conn_->sync();
    }
    return result;
  }

 private:
  Display* d() const { return conn_->display(); }

  Result<void> flush() {
    if (!conn_->sync()) return Err(simulating_failed(conn_->error_text()));
    return {};
  }

  Result<void> click_button(unsigned button) {
    XTestFakeButtonEvent(d(), button, True, CurrentTime);
    XTestFakeButtonEvent(d(), button, False, CurrentTime);
    return flush();
  }

  Result<KeyCode> keycode_for(const Key& key) {
    if (const NamedKey* named = std::get_if<NamedKey>(&key)) {
      const KeyCode code = XKeysymToKeycode(d(), named_keysym(*named));
      if (code == 0) return Err(simulating_failed("the keyboard map has no key for this name"));
      return code;
    }
    const char32_t c = std::get<char32_t>(key);
    if (c == 0) return Err(invalid_input("the text contained a null byte"));
    // The layout's own key for the character first; a spare when it has none.
    if (auto borrowed = borrowed_.find(c); borrowed != borrowed_.end()) return borrowed->second;
    // Only the keycode is looked up and no Shift is sent: on a US layout 'A' and 'a' give the same
    // key. `type_text` avoids this by using spares even for characters the layout has.
    const KeyCode code = XKeysymToKeycode(d(), keysym_for_char(c));
    if (code != 0) return code;
    return spare_for(c);
  }

  // A spare keycode that now carries `c`: the one it already has, else a free spare; when every spare
  // is taken, the ones borrowed so far are given back first (after the receiver's settle time).
  Result<KeyCode> spare_for(char32_t c) {
    if (auto it = borrowed_.find(c); it != borrowed_.end()) return it->second;
    // The first borrow takes the mutex and scans the map afresh, while no other synth in the
    // process has symbols on its spares. The lock then outlives this call, and other synths
    // needing a spare wait here.
    if (!lock_.owns_lock()) {
      lock_ = std::unique_lock(spare_mutex);
      find_spares();
    }
    if (spares_.empty()) return Err(simulating_failed("the keyboard map has no spare key for this character"));
    if (borrowed_.size() == spares_.size()) {
      if (auto sent = flush(); !sent) return Err(sent.error());
      give_back_spares(false);
    }
    // The codes in use are the first `borrowed_.size()` entries of `spares_`, so the size is also
    // the next free index. With three spares, "abcd" puts a, b and c on 0, 1 and 2; d finds all
    // taken, returns them and gets 0.
    const KeyCode code = spares_[borrowed_.size()];
    // Every level of the key gets the same symbol, so a held Shift or AltGr does not change the
    // character.
    std::vector<KeySym> syms(static_cast<std::size_t>(per_code_), keysym_for_char(c));
    XChangeKeyboardMapping(d(), code, per_code_, syms.data(), 1);
    borrowed_.emplace(c, code);
    return code;
  }

  // Keycodes with no symbol at all, which no layout uses.
  void find_spares() {
    spares_.clear();
    int min = 0, max = 0;
    XDisplayKeycodes(d(), &min, &max);
    int per = 0;
    KeySym* map = XGetKeyboardMapping(d(), static_cast<KeyCode>(min), max - min + 1, &per);
    // `spares_` stays empty here, which `spare_for` reports as having no spare key.
    if (map == nullptr) return;
    per_code_ = std::max(per, 1);
    for (int code = min; code <= max; ++code) {
      // The map is one flat array with `per` symbols for each keycode: with min 8 and per 7, code
      // 10 starts at index 14.
      const KeySym* syms = map + static_cast<std::ptrdiff_t>(code - min) * per;
      if (std::all_of(syms, syms + per, [](KeySym s) { return s == NoSymbol; })) {
        spares_.push_back(static_cast<KeyCode>(code));
      }
    }
    XFree(map);
  }

  // Takes back every borrowed spare once the receiver has had time to read it; `unlock` ends the
  // borrowing (false between two chunks of one text).
  void give_back_spares(bool unlock = true) {
    if (!borrowed_.empty()) {
      // The wait should count from when the server has handled the key events, not from when they
      // were queued.
      conn_->sync();
      std::this_thread::sleep_for(options_.receiver_settle);
      std::vector<KeySym> none(static_cast<std::size_t>(per_code_), NoSymbol);
      for (const auto& [c, code] : borrowed_) XChangeKeyboardMapping(d(), code, per_code_, none.data(), 1);
      borrowed_.clear();
      // Must finish before the unlock: the next borrower scans the map over its own connection and
      // has to see these codes empty again.
      conn_->sync();
    }
    if (unlock && lock_.owns_lock()) lock_.unlock();
  }

  std::unique_ptr<x11::Connection> conn_;
  X11InputOptions options_;
  std::vector<KeyCode> held_;
  std::unique_lock<std::mutex> lock_;  // of spare_mutex, while spares are borrowed
  std::vector<KeyCode> spares_;
  int per_code_ = 1;
  std::map<char32_t, KeyCode> borrowed_;
};

}  // namespace

// Printable Latin-1 characters are their own keysym; the rest use X's Unicode range. U+00E9 gives
// 0xE9, and U+20AC gives 0x010020AC.
std::uint32_t keysym_for_char(char32_t c) {
  if ((c >= 0x20 && c <= 0x7E) || (c >= 0xA0 && c <= 0xFF)) return c;
  return 0x01000000u + c;
}

Result<std::unique_ptr<InputSynth>> open_x11_input(const X11InputOptions& options) {
  auto conn = x11::Connection::open();
  if (!conn) return Err(simulating_failed(conn.error()));
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  if (!XTestQueryExtension((*conn)->display(), &event_base, &error_base, &major, &minor)) {
    return Err(simulating_failed("the X server has no XTEST extension"));
  }
  return std::unique_ptr<InputSynth>(std::make_unique<X11Input>(std::move(*conn), options));
}

}  // namespace quillark
