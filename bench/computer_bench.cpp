// A screenshot from the X server to its data URL, step by step, beside ImageMagick's
// `import -window root -resize 1280x1280 -quality 85 -sampling-factor 1x1` and beside a plain MIT-SHM
// copy of the same rectangle, at 2560 × 1440 and 3840 × 2160 on a private Xvfb whose root shows a noisy
// picture (JPEG's hard case). Rounds interleave the cases; medians. Prints a Markdown table;
// scripts/bench-computer builds and runs it (ROUNDS=9 by default).
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench_stats.h"
#include "platform/screen.h"
#include "support/x_session.h"
#include "util/jpeg_data_url.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace quillark;
using bench::load_average;
using bench::median;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// A connection to `display`, tried for a few seconds (on this shared machine a new server's first
// connection is now and then refused); the bench ends when there is none.
Display* open_display(const std::string& display) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    if (Display* d = XOpenDisplay(display.c_str())) return d;
    ::usleep(50'000);
  }
  std::fprintf(stderr, "cannot open display %s\n", display.c_str());
  std::exit(1);
}

// Soft noise over colour bands: neither flat (too easy) nor white noise (nothing like a desktop).
void paint_root(const std::string& display, int w, int h) {
  Display* d = open_display(display);
  Window root = DefaultRootWindow(d);
  Pixmap pixmap = XCreatePixmap(d, root, w, h, DefaultDepth(d, DefaultScreen(d)));
  std::vector<char> data(static_cast<std::size_t>(w) * h * 4);
  std::mt19937 rng(7);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const unsigned noise = rng() & 31;
      auto* px = reinterpret_cast<unsigned char*>(&data[(static_cast<std::size_t>(y) * w + x) * 4]);
      px[0] = static_cast<unsigned char>((x / 7 + noise) & 0xFF);
      px[1] = static_cast<unsigned char>((y / 5 + noise) & 0xFF);
      px[2] = static_cast<unsigned char>(((x + y) / 11) & 0xFF);
      px[3] = 0;
    }
  }
  XImage* image = XCreateImage(d, DefaultVisual(d, DefaultScreen(d)), 24, ZPixmap, 0, data.data(), w, h, 32, 0);
  GC gc = XCreateGC(d, pixmap, 0, nullptr);
  XPutImage(d, pixmap, gc, image, 0, 0, 0, 0, w, h);
  image->data = nullptr;
  XDestroyImage(image);
  XSetWindowBackgroundPixmap(d, root, pixmap);
  XClearWindow(d, root);
  XFreeGC(d, gc);
  XSync(d, False);
  XCloseDisplay(d);
}

// A plain copy of the same rectangle through MIT-SHM, the floor of any capture: one segment made once
// and kept, each round the server's copy into it (XShmGetImage) and a memcpy out into a kept buffer.
class PlainCopy {
 public:
  PlainCopy(const std::string& display, int w, int h) {
    d_ = open_display(display);
    image_ = XShmCreateImage(d_, DefaultVisual(d_, DefaultScreen(d_)), DefaultDepth(d_, DefaultScreen(d_)), ZPixmap,
                             nullptr, &segment_, w, h);
    const std::size_t size = static_cast<std::size_t>(image_->bytes_per_line) * h;
    segment_.shmid = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
    segment_.shmaddr = image_->data = static_cast<char*>(shmat(segment_.shmid, nullptr, 0));
    shmctl(segment_.shmid, IPC_RMID, nullptr);
    segment_.readOnly = False;
    XShmAttach(d_, &segment_);
    XSync(d_, False);
    out_.resize(size);
  }
  ~PlainCopy() {
    XShmDetach(d_, &segment_);
    XSync(d_, False);
    shmdt(segment_.shmaddr);
    image_->data = nullptr;
    XDestroyImage(image_);
    XCloseDisplay(d_);
  }
  void copy() {
    XShmGetImage(d_, DefaultRootWindow(d_), image_, 0, 0, AllPlanes);
    XSync(d_, False);
    std::memcpy(out_.data(), image_->data, out_.size());
  }

 private:
  Display* d_ = nullptr;
  XImage* image_ = nullptr;
  XShmSegmentInfo segment_{};
  std::vector<char> out_;
};

}  // namespace

int main() {
  const int runs = std::getenv("ROUNDS") ? std::atoi(std::getenv("ROUNDS")) : 9;
  std::printf("load average before: %s\n\n", load_average().c_str());
  std::puts(
      "| screen | plain SHM copy | capture (copy + RGB) | capture / plain copy | scale into 1280 + JPEG + Base64 | of which "
      "JPEG + Base64 | ours in all | first capture (new segment) | import | ratio ours / import |");
  std::puts("|---|---|---|---|---|---|---|---|---|---|");
  for (auto [w, h] : {std::pair(2560, 1440), std::pair(3840, 2160)}) {
    testing::XSession x({.width = w, .height = h, .depth = 24, .window_manager = false});
    x.use();
    paint_root(x.display(), w, h);
    PlainCopy plain(x.display(), w, h);
    std::vector<double> plain_copy, capture, encode, jpeg_only, total, peer;
    double first = 0;
    std::vector<std::uint8_t> rgb;
    for (int i = 0; i <= runs; ++i) {
      auto start = Clock::now();
      plain.copy();
      const double plain_ms = ms_since(start);

      // The capture with its rows read as RGB: what the capture costs before any scaling.
      start = Clock::now();
      auto shot = capture_primary_monitor();
      if (!shot) {
        std::fprintf(stderr, "capture failed: %s\n", shot.error().detail.c_str());
        return 1;
      }
      rgb.resize(static_cast<std::size_t>(w) * h * 3);
      for (int y = 0; y < h; ++y) {
        std::memcpy(&rgb[static_cast<std::size_t>(y) * w * 3], shot->pixels->next_row(),
                    static_cast<std::size_t>(w) * 3);
      }
      shot->pixels.reset();
      const double capture_ms = ms_since(start);

      // The whole step as `capture_screen` takes it: capture, then the rows streamed into the encoder.
      start = Clock::now();
      auto again = capture_primary_monitor();
      const double copied_ms = ms_since(start);
      if (!again) {
        std::fprintf(stderr, "capture failed: %s\n", again.error().detail.c_str());
        return 1;
      }
      const std::string url = encode_jpeg_data_url(*again->pixels, 1280);
      again->pixels.reset();
      const double total_ms = ms_since(start);
      if (i == 0) {  // the first capture makes the kept segment: reported apart, not in the medians
        first = total_ms;
        continue;
      }
      plain_copy.push_back(plain_ms);
      capture.push_back(capture_ms);
      encode.push_back(total_ms - copied_ms);
      total.push_back(total_ms);

      // The same JPEG step on a picture already at its shot size.
      Picture small{1280, 1280 * h / w, 3,
                    std::vector<std::uint8_t>(static_cast<std::size_t>(1280) * (1280 * h / w) * 3)};
      for (std::size_t k = 0; k < small.pixels.size(); ++k) small.pixels[k] = rgb[k * 3 % rgb.size()];
      auto jstart = Clock::now();
      (void)encode_jpeg_data_url(small, 1280);
      jpeg_only.push_back(ms_since(jstart));

      const std::string command = fmt::format(
          "DISPLAY={} import -window root -resize 1280x1280 -quality 85 -sampling-factor 1x1 /tmp/quillark-bench-import-{}.jpg",
          x.display(), ::getpid());
      auto pstart = Clock::now();
      if (std::system(command.c_str()) != 0) {
        std::fputs("import failed\n", stderr);
        return 1;
      }
      peer.push_back(ms_since(pstart));
    }
    std::remove(fmt::format("/tmp/quillark-bench-import-{}.jpg", ::getpid()).c_str());
    const double ours = median(total), theirs = median(peer);
    std::printf("| %d × %d | %.1f ms | %.1f ms | %.2f | %.1f ms | %.1f ms | %.1f ms | %.1f ms | %.1f ms | %.3f |\n", w,
                h, median(plain_copy), median(capture), median(capture) / median(plain_copy), median(encode),
                median(jpeg_only), ours, first, theirs, ours / theirs);
  }
  std::printf("\nload average after: %s\n", load_average().c_str());
  return 0;
}
