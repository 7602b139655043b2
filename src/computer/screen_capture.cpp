/*
 * Turns one monitor capture into a JPEG data URL and stores the geometry that maps its pixels back
 * to the screen in the shared `LastShot`. `take_screenshot` hides the window, waits, and hands
 * over to `capture_screen`, which takes its sizes and scale from `shot_size`. The geometry is
 * stored last, after encoding, so a failed capture leaves the earlier mapping in place.
 */
#include "computer/screen_capture.h"

#include <algorithm>
#include <cmath>
#include <thread>

#include <fmt/format.h>

namespace quillark {
namespace {

constexpr std::uint32_t kShotSide = 1280;

// Clamped before the cast, because converting a double outside the range of uint32 is undefined
// behaviour.
std::uint32_t round_side(double value) {
  return static_cast<std::uint32_t>(std::clamp(std::round(value), 0.0, 4294967295.0));
}

}  // namespace

LastShot& last_shot() {
  static LastShot shots;
  return shots;
}

Sleeper real_sleeper() {
  return [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
}

ShotSize shot_size(std::uint32_t w, std::uint32_t h) {
  const std::uint32_t longer = std::max(w, h);
  const double scale = longer < kShotSide + 1 ? 1.0 : longer / static_cast<double>(kShotSide);
  return ShotSize{scale, round_side(w / scale), round_side(h / scale)};
}

Json screenshot_json(const Screenshot& shot) {
  Json out = Json::object();
  out["data_url"] = shot.data_url;
  out["width"] = shot.width;
  out["height"] = shot.height;
  return out;
}

Result<Screenshot> capture_screen(LastShot& shots, const MonitorCapturer& capture) {
  auto captured = capture();
  if (!captured) {
    switch (captured.error().stage) {
      case CaptureFailure::Stage::monitors:
        return Err(fmt::format("无法截屏：{}", captured.error().detail));
      case CaptureFailure::Stage::no_monitor:
        return Err("没有找到显示器");
      case CaptureFailure::Stage::copy:
        return Err(fmt::format("截屏失败：{}", captured.error().detail));
    }
  }
  const ScreenRect& rect = captured->rect;
  // The same side limit goes to `shot_size` and to the encoder; the two must agree, or the
  // recorded scale would not fit the picture.
  const ShotSize size = shot_size(rect.width, rect.height);
  Screenshot shot{encode_jpeg_data_url(*captured->pixels, static_cast<int>(kShotSide)), size.width, size.height};
  captured->pixels.reset();  // the capture's memory goes back for the next one
  // The rectangle that was captured, not a second reading of the monitor (it may have moved since).
  shots.set(ShotGeometry{rect.x, rect.y, size.scale, size.width, size.height, rect.width, rect.height});
  return shot;
}

bool hide_main_window(MainWindow* window) {
  if (window == nullptr) return false;
  // An unknown visibility counts as not shown and leaves the window alone, while an unknown
  // minimised state does not stop the hiding.
  if (window->visible() != std::optional<bool>(true)) return false;
  if (window->minimised() == std::optional<bool>(true)) return false;
  window->hide();
  return true;
}

void show_main_window(MainWindow* window) {
  if (window != nullptr) window->show();
}

Result<Screenshot> take_screenshot(MainWindow* window, LastShot& shots, const ScreenshotOptions& options) {
  // Shown again however the capture ends, an exception included.
  struct ShowAgain {
    MainWindow* window;
    bool hidden;
    ~ShowAgain() {
      if (hidden) show_main_window(window);
    }
  } show_again{window, hide_main_window(window)};
  // The guard's initialiser has already hidden the window here. The wait is skipped when nothing
  // was hidden, and such a window is not shown afterwards either, so a minimised one stays
  // minimised.
  if (show_again.hidden) options.sleep(options.hide_settle);
  return capture_screen(shots, options.capture);
}

}  // namespace quillark
