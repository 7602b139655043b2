#include <sys/ipc.h>
#include <sys/shm.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xrandr.h>

#include <bit>
#include <memory>

#include "platform/screen.h"
#include "platform/x11_connection.h"

namespace quillark {
namespace {

using Failure = tl::unexpected<CaptureFailure>;

Failure fail(CaptureFailure::Stage stage, std::string detail) {
  return Failure(CaptureFailure{stage, std::move(detail)});
}

// One colour channel of a pixel value: where its bits lie and how to widen them to 8 bits.
struct Channel {
  unsigned long mask = 0;
  int shift = 0;
  unsigned long max = 1;

  explicit Channel(unsigned long m) : mask(m) {
    if (mask == 0) return;
    shift = std::countr_zero(mask);
    max = mask >> shift;
  }
  std::uint8_t operator()(unsigned long pixel) const {
    if (mask == 0) return 0;
    return static_cast<std::uint8_t>((((pixel & mask) >> shift) * 255 + max / 2) / max);
  }
};

// The pixel at column x of a row, as the image's byte order and pixel size store it.
unsigned long pixel_at(const XImage* image, const unsigned char* row, int x) {
  const int bytes = image->bits_per_pixel / 8;
  const unsigned char* p = row + static_cast<std::size_t>(x) * bytes;
  unsigned long value = 0;
  if (image->byte_order == LSBFirst) {
    for (int i = bytes - 1; i >= 0; --i) value = value << 8 | p[i];
  } else {
    for (int i = 0; i < bytes; ++i) value = value << 8 | p[i];
  }
  return value;
}

Picture to_rgb(XImage* image) {
  Picture picture{image->width, image->height, 3, {}};
  picture.pixels.resize(static_cast<std::size_t>(image->width) * image->height * 3);
  const Channel red(image->red_mask), green(image->green_mask), blue(image->blue_mask);
  const bool whole_bytes = image->bits_per_pixel % 8 == 0 && image->bits_per_pixel >= 8;
  std::uint8_t* out = picture.pixels.data();
  for (int y = 0; y < image->height; ++y) {
    const auto* row =
        reinterpret_cast<const unsigned char*>(image->data) + static_cast<std::size_t>(y) * image->bytes_per_line;
    for (int x = 0; x < image->width; ++x) {
      const unsigned long pixel = whole_bytes ? pixel_at(image, row, x) : XGetPixel(image, x, y);
      *out++ = red(pixel);
      *out++ = green(pixel);
      *out++ = blue(pixel);
    }
  }
  return picture;
}

struct ImageDeleter {
  void operator()(XImage* image) const { XDestroyImage(image); }
};
using ImagePtr = std::unique_ptr<XImage, ImageDeleter>;

// The rectangle through shared memory; nullptr when the server cannot share it with us.
ImagePtr copy_shared(x11::Connection& conn, const ScreenRect& r, Picture& out) {
  Display* d = conn.display();
  if (!XShmQueryExtension(d)) return nullptr;
  XShmSegmentInfo segment{};
  Visual* visual = DefaultVisual(d, DefaultScreen(d));
  const int depth = DefaultDepth(d, DefaultScreen(d));
  ImagePtr image(XShmCreateImage(d, visual, depth, ZPixmap, nullptr, &segment, r.width, r.height));
  if (!image) return nullptr;
  segment.shmid =
      shmget(IPC_PRIVATE, static_cast<std::size_t>(image->bytes_per_line) * image->height, IPC_CREAT | 0600);
  if (segment.shmid < 0) return nullptr;
  void* memory = shmat(segment.shmid, nullptr, 0);
  // Marked for removal at once: it goes when both sides have detached, whatever happens below.
  shmctl(segment.shmid, IPC_RMID, nullptr);
  if (memory == reinterpret_cast<void*>(-1)) return nullptr;
  segment.shmaddr = image->data = static_cast<char*>(memory);
  segment.readOnly = False;
  conn.clear_errors();
  const bool attached = XShmAttach(d, &segment) && conn.sync();  // a remote server refuses here
  bool copied = false;
  if (attached) {
    copied = XShmGetImage(d, conn.root(), image.get(), r.x, r.y, AllPlanes) && conn.sync();
    if (copied) out = to_rgb(image.get());
    XShmDetach(d, &segment);
    conn.sync();
  }
  conn.clear_errors();
  image->data = nullptr;  // the segment is not XDestroyImage's to free
  shmdt(memory);
  return copied ? std::move(image) : nullptr;
}

}  // namespace

std::size_t choose_monitor(const std::vector<MonitorInfo>& monitors) {
  for (std::size_t i = 0; i < monitors.size(); ++i) {
    if (monitors[i].primary) return i;
  }
  return 0;
}

tl::expected<MonitorCapture, CaptureFailure> capture_primary_monitor() {
  auto opened = x11::Connection::open();
  if (!opened) return fail(CaptureFailure::Stage::monitors, opened.error());
  x11::Connection& conn = **opened;
  Display* d = conn.display();

  int event_base = 0, error_base = 0;
  if (!XRRQueryExtension(d, &event_base, &error_base)) {
    return fail(CaptureFailure::Stage::monitors, "the X server has no RandR extension");
  }
  int count = 0;
  XRRMonitorInfo* listed = XRRGetMonitors(d, conn.root(), True, &count);
  if (listed == nullptr && !conn.sync()) return fail(CaptureFailure::Stage::monitors, conn.error_text());
  std::vector<MonitorInfo> monitors;
  for (int i = 0; i < count; ++i) {
    const XRRMonitorInfo& m = listed[i];
    if (m.width <= 0 || m.height <= 0) continue;
    monitors.push_back(
        MonitorInfo{ScreenRect{m.x, m.y, static_cast<std::uint32_t>(m.width), static_cast<std::uint32_t>(m.height)},
                    m.primary != 0});
  }
  if (listed != nullptr) XRRFreeMonitors(listed);
  if (monitors.empty()) return fail(CaptureFailure::Stage::no_monitor, "");

  MonitorCapture capture;
  capture.rect = monitors[choose_monitor(monitors)].rect;
  const ScreenRect& r = capture.rect;
  if (copy_shared(conn, r, capture.picture)) return capture;

  conn.clear_errors();
  ImagePtr image(XGetImage(d, conn.root(), r.x, r.y, r.width, r.height, AllPlanes, ZPixmap));
  if (!image || !conn.sync()) return fail(CaptureFailure::Stage::copy, conn.error_text());
  capture.picture = to_rgb(image.get());
  return capture;
}

}  // namespace quillark
