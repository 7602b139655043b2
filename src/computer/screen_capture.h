// Screenshots of the primary monitor for the model, and how their pixels map back onto the screen.
//
// `capture_screen` copies the primary monitor (platform/screen.h), scales it so its longer side is at
// most 1280 pixels, encodes it as a JPEG data URL and records the mapping in `last_shot`, which the
// computer actions read to place the pointer. `take_screenshot` does the same with the window "main"
// stepped aside: hidden (when shown and not minimised), a settle wait, the capture, shown again on
// every path.
//
// Blocking; safe from several threads (the later store to `last_shot` wins). Pictures never reach a
// log or a file.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <tl/expected.hpp>

#include "commands/main_window.h"
#include "platform/screen.h"
#include "util/guarded.h"
#include "util/json.h"
#include "util/result.h"

namespace quillark {

// A screenshot as the page receives it.
struct Screenshot {
  std::string data_url;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// How the latest screenshot maps onto the screen: screen pixel = origin + round(shot pixel × scale).
// `screen_width` and `screen_height` are the captured monitor's size in screen pixels, so a point can
// be kept on that monitor.
struct ShotGeometry {
  std::int32_t origin_x = 0;
  std::int32_t origin_y = 0;
  double scale = 1.0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t screen_width = 0;
  std::uint32_t screen_height = 0;
};

// The geometry of the latest capture; empty until the first one.
using LastShot = Guarded<std::optional<ShotGeometry>>;

// The process's one `last_shot`.
LastShot& last_shot();

using Sleeper = std::function<void(std::chrono::milliseconds)>;
// std::this_thread::sleep_for.
Sleeper real_sleeper();

// Reads the screen: the primary monitor's rectangle and pixels.
using MonitorCapturer = std::function<tl::expected<MonitorCapture, CaptureFailure>()>;

// The screenshot size of a monitor of `w` × `h` pixels: `scale` 1.0 below 1281 pixels on the longer
// side, else that side / 1280; each side divided by it and rounded half away from zero.
struct ShotSize {
  double scale = 1.0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};
ShotSize shot_size(std::uint32_t w, std::uint32_t h);

// {"data_url", "width", "height"}, in this order.
Json screenshot_json(const Screenshot& shot);

// One capture, encoded and recorded in `shots`. Errors: "无法截屏：{}" (no session or monitors not
// listed), "没有找到显示器", "截屏失败：{}" (the copy failed); `shots` is then unchanged.
Result<Screenshot> capture_screen(LastShot& shots, const MonitorCapturer& capture = capture_primary_monitor);

// Hides `window` when it is shown and not minimised: true when it did. nullptr: false.
bool hide_main_window(MainWindow* window);
// Shows `window` without focusing it (nothing when nullptr).
void show_main_window(MainWindow* window);

struct ScreenshotOptions {
  std::chrono::milliseconds hide_settle{350};  // after hiding the window, before the capture
  Sleeper sleep = real_sleeper();
  MonitorCapturer capture = capture_primary_monitor;
};

// `computer_screenshot`'s blocking work: the window stepped aside around `capture_screen`.
Result<Screenshot> take_screenshot(MainWindow* window, LastShot& shots, const ScreenshotOptions& options = {});

}  // namespace quillark
