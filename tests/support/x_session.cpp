/*
 * Gives tests a private X display. The constructor starts Xvfb, waits for its display number and,
 * if asked, starts openbox and waits until it manages the root window. Both waits poll against one
 * deadline. `use` then points this process at the display, and the destructor ends both programs.
 */
#include "support/x_session.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace quillark::testing {
namespace {

using namespace std::chrono_literals;

// Tries each PATH folder in turn and skips empty entries. An unset PATH finds nothing.
bool on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string rest = path != nullptr ? path : "";
  while (!rest.empty()) {
    const std::size_t colon = rest.find(':');
    const std::string dir = rest.substr(0, colon);
    if (!dir.empty() && ::access((dir + "/" + name).c_str(), X_OK) == 0) return true;
    if (colon == std::string::npos) break;
    rest.erase(0, colon + 1);
  }
  return false;
}

// True once a window manager has announced itself on the root window.
bool managed(Display* d) {
  // True means the atom is only looked up, not created. It is None until some client has made it,
  // so the caller has to ask again.
  const Atom check = XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", True);
  if (check == None) return false;
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  // The call also succeeds when the property is absent, so the item count decides.
  const bool found = XGetWindowProperty(d, DefaultRootWindow(d), check, 0, 1, False, XA_WINDOW, &type, &format, &count,
                                        &after, &data) == Success &&
                     count == 1;
  if (data != nullptr) XFree(data);
  return found;
}

}  // namespace

bool XSession::available() { return on_path("Xvfb") && on_path("openbox"); }

XSession::XSession(XSessionOptions options) {
  // Xvfb writes the display number it picked into this file once it accepts connections.
  const std::filesystem::path number = dir_ / "display";
  // Children get descriptors 0-2 only, so a shell opens the file as descriptor 3 for Xvfb.
  SpawnOptions server;
  // The "sh" after the script becomes $0, which makes the screen size $1 and the file $2. Through
  // `exec` Xvfb takes the shell's place, so ending the child ends Xvfb itself.
  server.argv = {
      "/bin/sh",
      "-c",
      "exec Xvfb -displayfd 3 -screen 0 \"$1\" -nolisten tcp 3>\"$2\"",
      "sh",
      std::to_string(options.width) + "x" + std::to_string(options.height) + "x" + std::to_string(options.depth),
      number.string()};
  server.stdout_mode = OutputMode::discard;
  server.stderr_mode = OutputMode::discard;
  auto started = spawn(server);
  if (!started) throw std::runtime_error("Xvfb: " + started.error());
  server_ = std::move(*started);
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (display_.empty()) {
    std::ifstream in(number);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The newline shows that the number is complete: "12\n" gives ":12", while a partly written
    // "1" is read again later.
    if (const std::size_t end = text.find('\n'); end != std::string::npos && end > 0)
      display_ = ":" + text.substr(0, end);
    if (display_.empty()) {
      if (std::chrono::steady_clock::now() > until) throw std::runtime_error("Xvfb did not start");
      std::this_thread::sleep_for(20ms);
    }
  }
  if (!options.window_manager) return;

  const std::filesystem::path rc = dir_ / "rc.xml";
  // The temporary stream closes at the end of this statement, so the file is complete before
  // openbox reads it.
  std::ofstream(rc.string()) << "<?xml version=\"1.0\"?>\n<openbox_config xmlns=\"http://openbox.org/3.4/rc\">\n"
                                "<keyboard></keyboard>\n<mouse></mouse>\n</openbox_config>\n";
  SpawnOptions wm;
  wm.argv = {"openbox", "--sm-disable", "--config-file", rc.string()};
  wm.env = {{"DISPLAY", display_}};
  wm.stdout_mode = OutputMode::discard;
  wm.stderr_mode = OutputMode::discard;
  auto wm_started = spawn(wm);
  if (!wm_started) throw std::runtime_error("openbox: " + wm_started.error());
  window_manager_ = std::move(*wm_started);
  Display* d = XOpenDisplay(display_.c_str());
  if (d == nullptr) throw std::runtime_error("cannot open " + display_);
  while (!managed(d)) {
    // `until` was set before the wait for Xvfb: if that took 5 seconds, 15 are left here.
    if (std::chrono::steady_clock::now() > until) {
      // Nothing owns the raw `Display`, so it must be closed before the throw.
      XCloseDisplay(d);
      throw std::runtime_error("openbox did not start");
    }
    std::this_thread::sleep_for(20ms);
  }
  XCloseDisplay(d);
}

XSession::~XSession() {
  // The window manager is a client of the server, so it goes first, while its display still
  // exists.
  window_manager_.reset();
  server_.reset();
}

// Changes the environment of the whole process, so call it before a toolkit opens its display.
// WAYLAND_DISPLAY is removed because toolkits may prefer Wayland when it is set.
void XSession::use() const {
  ::setenv("DISPLAY", display_.c_str(), 1);
  ::unsetenv("WAYLAND_DISPLAY");
}

}  // namespace quillark::testing
