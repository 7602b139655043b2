// One connection to the X server for one call of the screen or input layer, with failures read as
// values. Internal to src/platform (the only code that includes Xlib).
//
// Xlib's error handlers are per process: its default one ends the process, and GDK's (in the window)
// ignores connections it did not open. The first connection installs handlers that record a protocol
// error or a lost server on the connection it belongs to and pass every other connection's to the
// handler that was there before; so a failed request or a vanished server ends a call with an error
// text, never the process. A connection is used by one thread at a time.
#pragma once

#include <X11/Xlib.h>

#include <memory>
#include <string>

#include "util/result.h"

namespace quillark::x11 {

// The text both the screen and the input layer answer on a Wayland session, where the X server
// (Xwayland) sees no Wayland window and reaches no Wayland client.
inline constexpr const char* kWaylandSession = "当前是 Wayland 会话，截屏和模拟键鼠需要 X11（Xorg）会话";

class Connection {
 public:
  // Opens the display that $DISPLAY names. Fails with the Wayland text when there is no $DISPLAY but
  // $WAYLAND_DISPLAY, or when the server is Xwayland (its RandR outputs are named XWAYLAND…); with
  // "cannot open display" when there is no X server to reach.
  static Result<std::unique_ptr<Connection>> open();
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  Display* display() const { return display_; }
  Window root() const { return DefaultRootWindow(display_); }

  // Waits until the server has handled every request sent so far. False when one of them failed
  // since the last check (or the server is gone); `error_text` then says why.
  bool sync();
  // Discards the failures recorded so far (before requests that are allowed to fail).
  void clear_errors();
  bool lost() const;
  std::string error_text() const;

 private:
  explicit Connection(Display* display);
  Display* display_;
};

}  // namespace quillark::x11
