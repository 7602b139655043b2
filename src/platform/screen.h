// The picture of the primary monitor, read from the X server.
//
// Monitors come from RandR (`XRRGetMonitors`, active ones) in root-window pixels: the pixels the input
// layer addresses, whatever GDK's logical size or a mode's size says (a scaled output, GDK_SCALE). The
// monitor taken is the first one flagged primary, else the first. Its rectangle is copied with MIT-SHM
// when the server shares memory with us, else with XGetImage (a remote display), and turned into
// 8-bit RGB through the visual's colour masks (any depth: 24, 16, 30 ...).
//
// Blocking (one connection per call, opened and closed inside); safe from several threads at once;
// never throws (beyond std::bad_alloc). Failures are values: the X server's own description, the
// Wayland text of x11_connection.h, "cannot open display".
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "util/jpeg_data_url.h"

namespace quillark {

// A rectangle in root-window pixels.
struct ScreenRect {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct MonitorCapture {
  ScreenRect rect;  // the rectangle captured
  Picture picture;  // its pixels, 3 channels (RGB)
};

struct CaptureFailure {
  enum class Stage {
    monitors,    // no session to read, or the monitors could not be listed
    no_monitor,  // the list is empty
    copy,        // the rectangle could not be copied
  };
  Stage stage = Stage::monitors;
  std::string detail;
};

struct MonitorInfo {
  ScreenRect rect;
  bool primary = false;
};

// Index into `monitors` of the one to capture: the first primary, else 0. Precondition: not empty.
std::size_t choose_monitor(const std::vector<MonitorInfo>& monitors);

// The primary monitor's rectangle and pixels.
tl::expected<MonitorCapture, CaptureFailure> capture_primary_monitor();

}  // namespace quillark
