// The program's window "main" as the commands see it: asked whether it is shown, hidden while a
// screenshot or a computer action runs, and shown again.
//
// The desktop shell implements it on its main loop: each member posts its work there and waits for it,
// so it is called from a task of the runtime, never from the main thread. The test host has no window.
#pragma once

#include <optional>

namespace quillark {

class MainWindow {
 public:
  virtual ~MainWindow() = default;
  // Whether the window is mapped; nullopt when that cannot be told.
  virtual std::optional<bool> visible() = 0;
  // Whether it is minimised; nullopt when that cannot be told.
  virtual std::optional<bool> minimised() = 0;
  virtual void hide() = 0;
  // Shows it where it was, without taking the keyboard focus from whatever has it now.
  virtual void show() = 0;
};

}  // namespace quillark
