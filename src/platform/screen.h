// The picture of the primary monitor, read from the X server.
//
// Monitors come from RandR (`XRRGetMonitors`, active ones) in root-window pixels: the pixels the input
// layer addresses, whatever GDK's logical size or a mode's size says (a scaled output, GDK_SCALE). The
// monitor taken is the first one flagged primary, else the first. Its rectangle is copied with MIT-SHM
// when the server shares memory with us, else with XGetImage (a remote display), and read back as
// 8-bit RGB rows through the visual's colour masks (any depth: 24, 16, 30 ...; the usual 8-bit masks
// by a plain byte shuffle).
//
// The connection and its shared-memory segment are kept between captures (a model that controls the
// computer takes one after every action): a new segment costs far more than the copy into it, since
// every one of its pages is first touched by the server and then by us. They are opened again when
// $DISPLAY names another server, when the server was lost, or for a monitor of another size; they
// are never freed before the process ends (for a 2560 × 1440 monitor, 14 MiB shared with the server).
//
// Blocking; safe from several threads at once (captures take turns on the kept connection: each holds
// it until its rows are dropped); never throws (beyond std::bad_alloc). Failures are values: the X
// server's own description, the Wayland text of x11_connection.h, "cannot open display".
#pragma once

#include <cstdint>
#include <memory>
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
  ScreenRect rect;                      // the rectangle captured
  std::unique_ptr<PictureRows> pixels;  // its pixels, RGB rows (3 channels), read once from the top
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
