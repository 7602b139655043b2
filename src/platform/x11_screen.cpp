#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xrandr.h>

#include <bit>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "platform/screen.h"
#include "platform/x11_connection.h"

namespace quillark {
namespace {

using Failure = tl::unexpected<CaptureFailure>;

Failure fail(CaptureFailure::Stage stage, std::string detail) {
  return Failure(CaptureFailure{stage, std::move(detail)});
}

struct ImageDeleter {
  void operator()(XImage* image) const { XDestroyImage(image); }
};
using ImagePtr = std::unique_ptr<XImage, ImageDeleter>;

// One colour channel of a pixel value: where its bits lie and how to widen them to 8 bits, rounded:
// (value × 255 + max / 2) / max. Channels of up to 16 bits go through a table of every value.
class Channel {
 public:
  explicit Channel(unsigned long mask) : mask_(mask) {
    if (mask_ == 0) return;
    shift_ = std::countr_zero(mask_);
    max_ = mask_ >> shift_;
    if (max_ <= 0xFFFF) {
      table_.resize(max_ + 1);
      for (unsigned long v = 0; v <= max_; ++v) table_[v] = widen(v);
    }
  }
  std::uint8_t operator()(unsigned long pixel) const {
    if (mask_ == 0) return 0;
    const unsigned long v = (pixel & mask_) >> shift_;
    return table_.empty() ? widen(v) : table_[v];
  }
  unsigned long mask() const { return mask_; }

 private:
  std::uint8_t widen(unsigned long v) const { return static_cast<std::uint8_t>((v * 255 + max_ / 2) / max_); }

  unsigned long mask_ = 0;
  int shift_ = 0;
  unsigned long max_ = 1;
  std::vector<std::uint8_t> table_;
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

// Where a channel whose mask is one whole byte sits within a pixel's bytes, or -1. Such a channel
// widens to itself (255 × v / 255), so its byte is copied as it is.
int byte_of(const XImage* image, unsigned long mask) {
  const int bytes = image->bits_per_pixel / 8;
  for (int k = 0; k < bytes; ++k) {
    if (mask == 0xFFUL << (8 * k)) return image->byte_order == LSBFirst ? k : bytes - 1 - k;
  }
  return -1;
}

// The rows of an X image as 8-bit RGB, converted one row at a time. Holds the kept connection (or
// owns an image of its own) until dropped.
class ImageRows final : public PictureRows {
 public:
  ImageRows(XImage* image, ImagePtr owned, std::unique_lock<std::mutex> hold)
      : PictureRows(image->width, image->height, 3),
        image_(image),
        owned_(std::move(owned)),
        hold_(std::move(hold)),
        red_(image->red_mask),
        green_(image->green_mask),
        blue_(image->blue_mask),
        rgb_(static_cast<std::size_t>(image->width) * 3) {
    whole_bytes_ = image->bits_per_pixel % 8 == 0 && image->bits_per_pixel >= 8;
    if (image->bits_per_pixel == 24 || image->bits_per_pixel == 32) {
      const int r = byte_of(image, red_.mask()), g = byte_of(image, green_.mask()), b = byte_of(image, blue_.mask());
      if (r >= 0 && g >= 0 && b >= 0) shuffle_ = Shuffle{image->bits_per_pixel / 8, r, g, b};
    }
  }

  const std::uint8_t* next_row() override {
    const int y = y_++;
    const auto* row =
        reinterpret_cast<const unsigned char*>(image_->data) + static_cast<std::size_t>(y) * image_->bytes_per_line;
    std::uint8_t* out = rgb_.data();
    const int w = width();
    if (shuffle_.bytes == 4) {
      copy_bytes<4>(row, out, w);
    } else if (shuffle_.bytes == 3) {
      copy_bytes<3>(row, out, w);
    } else {
      for (int x = 0; x < w; ++x) {
        const unsigned long pixel = whole_bytes_ ? pixel_at(image_, row, x) : XGetPixel(image_, x, y);
        *out++ = red_(pixel);
        *out++ = green_(pixel);
        *out++ = blue_(pixel);
      }
    }
    return rgb_.data();
  }

 private:
  // The usual 24- and 32-bit layouts: each channel one byte of the pixel.
  struct Shuffle {
    int bytes = 0;
    int r = 0, g = 0, b = 0;
  };

  template <int Bytes>
  void copy_bytes(const unsigned char* row, std::uint8_t* out, int w) const {
    const int r = shuffle_.r, g = shuffle_.g, b = shuffle_.b;
    for (int x = 0; x < w; ++x, row += Bytes, out += 3) {
      out[0] = row[r];
      out[1] = row[g];
      out[2] = row[b];
    }
  }

  XImage* image_;
  ImagePtr owned_;
  std::unique_lock<std::mutex> hold_;
  Channel red_, green_, blue_;
  bool whole_bytes_ = false;
  Shuffle shuffle_;
  std::vector<std::uint8_t> rgb_;
  int y_ = 0;
};

// The connection and the shared segment kept between captures.
class Kept {
 public:
  Kept(std::string display, std::unique_ptr<x11::Connection> conn)
      : display_(std::move(display)), conn_(std::move(conn)) {}
  ~Kept() { drop_segment(); }

  const std::string& display_name() const { return display_; }
  x11::Connection& conn() { return *conn_; }

  // Whether the server has closed the connection since the last capture (it went away or was
  // restarted): checked on the socket without writing to it.
  bool closed_by_server() const {
    pollfd p{ConnectionNumber(conn_->display()), POLLRDHUP, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
  }

  // The rectangle copied into the kept segment (made for its size first); nullptr when the server
  // shares no memory with us (a remote display, remembered) or the copy failed.
  XImage* copy_shared(const ScreenRect& r) {
    if (refused_) return nullptr;
    if (!image_ || image_->width != static_cast<int>(r.width) || image_->height != static_cast<int>(r.height)) {
      drop_segment();
      if (!make_segment(r)) return nullptr;
    }
    Display* d = conn_->display();
    conn_->clear_errors();
    if (XShmGetImage(d, conn_->root(), image_.get(), r.x, r.y, AllPlanes) && conn_->sync()) return image_.get();
    conn_->clear_errors();
    return nullptr;
  }

 private:
  bool make_segment(const ScreenRect& r) {
    Display* d = conn_->display();
    if (!XShmQueryExtension(d)) {
      refused_ = true;
      return false;
    }
    Visual* visual = DefaultVisual(d, DefaultScreen(d));
    const int depth = DefaultDepth(d, DefaultScreen(d));
    ImagePtr image(XShmCreateImage(d, visual, depth, ZPixmap, nullptr, &segment_, r.width, r.height));
    if (!image) return false;
    segment_.shmid =
        shmget(IPC_PRIVATE, static_cast<std::size_t>(image->bytes_per_line) * image->height, IPC_CREAT | 0600);
    if (segment_.shmid < 0) return false;
    void* memory = shmat(segment_.shmid, nullptr, 0);
    // Marked for removal at once: it goes when both sides have detached, whatever happens later.
    shmctl(segment_.shmid, IPC_RMID, nullptr);
    if (memory == reinterpret_cast<void*>(-1)) return false;
    segment_.shmaddr = image->data = static_cast<char*>(memory);
    segment_.readOnly = False;
    conn_->clear_errors();
    if (!XShmAttach(d, &segment_) || !conn_->sync()) {  // a remote server refuses here
      conn_->clear_errors();
      image->data = nullptr;  // the segment is not XDestroyImage's to free
      shmdt(memory);
      refused_ = true;
      return false;
    }
    image_ = std::move(image);
    return true;
  }

  void drop_segment() {
    if (!image_) return;
    if (!conn_->lost()) {
      XShmDetach(conn_->display(), &segment_);
      conn_->sync();
      conn_->clear_errors();
    }
    image_->data = nullptr;
    shmdt(segment_.shmaddr);
    image_.reset();
  }

  std::string display_;
  std::unique_ptr<x11::Connection> conn_;
  ImagePtr image_;  // over the segment while one is attached
  XShmSegmentInfo segment_{};
  bool refused_ = false;
};

// Never destroyed: a static destructor could run after the connection layer's registry is gone.
std::mutex& kept_mutex() {
  static auto* mutex = new std::mutex;
  return *mutex;
}
std::unique_ptr<Kept>& kept_slot() {
  static auto* slot = new std::unique_ptr<Kept>;
  return *slot;
}

std::string display_variable() {
  const char* value = std::getenv("DISPLAY");
  return value != nullptr ? value : "";
}

tl::expected<MonitorCapture, CaptureFailure> capture_on(Kept& kept, std::unique_lock<std::mutex>& hold) {
  x11::Connection& conn = kept.conn();
  Display* d = conn.display();
  // Events no one asked for (the keyboard mapping changes every client is told of) are dropped.
  while (XPending(d) > 0) {
    XEvent event;
    XNextEvent(d, &event);
  }
  int event_base = 0, error_base = 0;
  if (!XRRQueryExtension(d, &event_base, &error_base)) {
    return fail(CaptureFailure::Stage::monitors,
                conn.lost() ? conn.error_text() : std::string("the X server has no RandR extension"));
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
  if (XImage* shared = kept.copy_shared(r)) {
    capture.pixels = std::make_unique<ImageRows>(shared, nullptr, std::move(hold));
    return capture;
  }
  conn.clear_errors();
  ImagePtr image(XGetImage(d, conn.root(), r.x, r.y, r.width, r.height, AllPlanes, ZPixmap));
  if (!image || !conn.sync()) return fail(CaptureFailure::Stage::copy, conn.error_text());
  XImage* raw = image.get();
  capture.pixels = std::make_unique<ImageRows>(raw, std::move(image), std::move(hold));
  return capture;
}

}  // namespace

std::size_t choose_monitor(const std::vector<MonitorInfo>& monitors) {
  for (std::size_t i = 0; i < monitors.size(); ++i) {
    if (monitors[i].primary) return i;
  }
  return 0;
}

tl::expected<MonitorCapture, CaptureFailure> capture_primary_monitor() {
  std::unique_lock hold(kept_mutex());
  std::unique_ptr<Kept>& kept = kept_slot();
  const std::string display = display_variable();
  if (kept && (kept->display_name() != display || kept->conn().lost() || kept->closed_by_server())) kept.reset();
  // A kept connection whose server has gone since (a restarted session) fails once; the capture is
  // then tried again on a new one.
  for (int attempt = 0; attempt < 2; ++attempt) {
    const bool reused = kept != nullptr;
    if (!kept) {
      auto opened = x11::Connection::open();
      if (!opened) return fail(CaptureFailure::Stage::monitors, opened.error());
      kept = std::make_unique<Kept>(display, std::move(*opened));
    }
    auto captured = capture_on(*kept, hold);
    if (captured || !reused || !kept->conn().lost()) {
      if (!captured && kept->conn().lost()) kept.reset();
      return captured;
    }
    kept.reset();
  }
  return fail(CaptureFailure::Stage::monitors, "cannot open display");  // not reached
}

}  // namespace quillark
