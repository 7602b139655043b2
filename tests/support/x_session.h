// A private X server for the tests that need a real one ("support/x_session.h"): Xvfb on a display
// of its own (chosen by Xvfb, never the user's), with openbox as window manager unless asked not to,
// openbox without any key or mouse binding (its defaults eat Alt+Tab, Alt+F4 and Ctrl+Alt+arrows).
//
// `display()` is the display name, for DISPLAY in children's environments; `use()` also sets DISPLAY
// in this process (and removes WAYLAND_DISPLAY). Everything started ends with the object. A session
// that cannot start throws std::runtime_error; `available()` tells whether Xvfb and openbox exist.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "platform/process.h"
#include "support/temp_dir.h"

namespace quillark::testing {

struct XSessionOptions {
  int width = 2560;
  int height = 1440;
  int depth = 24;
  bool window_manager = true;
};

class XSession {
 public:
  explicit XSession(XSessionOptions options = {});
  ~XSession();
  XSession(const XSession&) = delete;
  XSession& operator=(const XSession&) = delete;

  static bool available();
  const std::string& display() const { return display_; }
  void use() const;

 private:
  TempDir dir_;
  std::string display_;
  std::optional<Child> server_;
  std::optional<Child> window_manager_;
};

}  // namespace quillark::testing
