/*
 * Turns Xlib's process-wide error callbacks into per-connection state that callers read as values.
 * Opening a connection installs the handlers once and enters the display in a registry keyed by
 * its pointer. The handlers, which Xlib runs from inside ordinary calls, write failures to that
 * entry; `sync`, `lost` and `error_text` read it. One mutex guards the registry, and because the
 * handlers lock it too, Xlib calls that can report an error are made without holding it.
 */
#include "platform/x11_connection.h"

#include <X11/extensions/Xrandr.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include <fmt/format.h>

namespace quillark::x11 {
namespace {

// `last_code` and `last_request` describe the newest error and mean something only while `count`
// is above 0. `lost` is never set back to false.
struct Failures {
  int count = 0;
  int last_code = 0;
  int last_request = 0;
  bool lost = false;
};

// The connections of this layer and what went wrong on each; the handlers below read it.
std::mutex registry_mutex;
std::unordered_map<Display*, Failures> registry;
XErrorHandler previous_error_handler = nullptr;
XIOErrorHandler previous_io_handler = nullptr;

int on_error(Display* display, XErrorEvent* event) {
  {
    std::lock_guard lock(registry_mutex);
    auto it = registry.find(display);
    if (it != registry.end()) {
      ++it->second.count;
      it->second.last_code = event->error_code;
      it->second.last_request = event->request_code;
      return 0;
    }
  }
  // Someone else's connection: its own handler decides (GDK's in the window).
  return previous_error_handler != nullptr ? previous_error_handler(display, event) : 0;
}

int on_io_error(Display* display) {
  {
    std::lock_guard lock(registry_mutex);
    auto it = registry.find(display);
    if (it != registry.end()) {
      it->second.lost = true;
      return 0;  // the exit handler below keeps the process alive
    }
  }
  return previous_io_handler != nullptr ? previous_io_handler(display) : 0;
}

// Called instead of exit() once a connection of ours is lost: the display stays unusable and every
// later call on it fails, which the caller sees as an error.
void on_io_exit(Display* display, void*) {
  std::lock_guard lock(registry_mutex);
  auto it = registry.find(display);
  if (it != registry.end()) it->second.lost = true;
}

// Saving the old handlers must happen once: a second run would store `on_error` as its own
// predecessor, and an error on a foreign connection would then recurse without end.
void install_handlers_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    previous_error_handler = XSetErrorHandler(on_error);
    previous_io_handler = XSetIOErrorHandler(on_io_error);
  });
}

bool is_xwayland(Display* display) {
  int event_base = 0, error_base = 0;
  if (!XRRQueryExtension(display, &event_base, &error_base)) return false;
  XRRScreenResources* resources = XRRGetScreenResourcesCurrent(display, DefaultRootWindow(display));
  if (resources == nullptr) return false;
  bool found = false;
  for (int i = 0; i < resources->noutput && !found; ++i) {
    XRROutputInfo* output = XRRGetOutputInfo(display, resources, resources->outputs[i]);
    if (output == nullptr) continue;
    // Compares the first 8 characters only, so a numbered output such as XWAYLAND0 matches too.
    found = std::strncmp(output->name, "XWAYLAND", 8) == 0;
    XRRFreeOutputInfo(output);
  }
  XRRFreeScreenResources(resources);
  return found;
}

bool env_set(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0';
}

}  // namespace

Result<std::unique_ptr<Connection>> Connection::open() {
  // With both variables set the display is still tried, and `is_xwayland` decides below. An empty
  // variable counts as unset.
  if (!env_set("DISPLAY") && env_set("WAYLAND_DISPLAY")) return Err(kWaylandSession);
  install_handlers_once();
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return Err("cannot open display");
  {
    std::lock_guard lock(registry_mutex);
    registry[display] = Failures{};
  }
  // Without this, Xlib would still call exit() after `on_io_error` returns.
  XSetIOErrorExitHandler(display, on_io_exit, nullptr);
  std::unique_ptr<Connection> connection(new Connection(display));
  // The connection object already owns the display, so this early return closes it.
  if (is_xwayland(display)) return Err(kWaylandSession);
  // A server lost during the RandR queries makes `is_xwayland` answer false, so the loss has to be
  // checked separately.
  if (connection->lost()) return Err("cannot open display");
  return connection;
}

Connection::Connection(Display* display) : display_(display) {}

Connection::~Connection() {
  XCloseDisplay(display_);
  std::lock_guard lock(registry_mutex);
  registry.erase(display_);
}

bool Connection::sync() {
  // XSync may run `on_error`, which locks the same non-recursive mutex, so it comes before the
  // lock. Reading does not reset the count: after one failure the answer stays false until
  // `clear_errors`.
  if (!lost()) XSync(display_, False);
  std::lock_guard lock(registry_mutex);
  const Failures& f = registry[display_];
  return f.count == 0 && !f.lost;
}

void Connection::clear_errors() {
  if (!lost()) XSync(display_, False);
  std::lock_guard lock(registry_mutex);
  Failures& f = registry[display_];
  f.count = 0;
}

bool Connection::lost() const {
  std::lock_guard lock(registry_mutex);
  auto it = registry.find(display_);
  return it != registry.end() && it->second.lost;
}

std::string Connection::error_text() const {
  Failures f;
  {
    std::lock_guard lock(registry_mutex);
    f = registry[display_];
  }
  if (f.lost) return "the connection to the X server was lost";
  if (f.count == 0) return "no error";
  char text[256] = {};
  XGetErrorText(display_, f.last_code, text, sizeof text);
  return fmt::format("{} (request {})", text, f.last_request);
}

}  // namespace quillark::x11
