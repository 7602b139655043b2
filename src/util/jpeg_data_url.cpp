#include "util/jpeg_data_url.h"

#include <jpeglib.h>
#include <cstdio>  // jpeglib.h needs FILE

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <string_view>

#include "util/text.h"

namespace quillark {
namespace {

constexpr std::string_view kPrefix = "data:image/jpeg;base64,";

// Four floats worked on at once (one pixel's red, green, blue and a spare lane). Each lane does the
// same single-precision operations in the same order as scalar code would, so results do not depend
// on whether the compiler maps it onto vector registers.
typedef float Float4 __attribute__((vector_size(16)));

// One axis of a triangle-filter resample: for each output position, the input positions and weights.
// The filter widens with the reduction (radius 1/scale when shrinking), as a linear filter must to
// average every input pixel. Positions beyond the edges are left out and the remaining weights
// renormalised: clamping them to the edge pixel would weigh that pixel twice and darken or lighten
// the border. The positions of one output are consecutive.
struct Taps {
  std::vector<int> first;      // per output: index of its first weight in `weights`
  std::vector<int> source;     // per weight: the input position
  std::vector<float> weights;  // per weight, normalised per output
};

Taps triangle_taps(int in_size, int out_size) {
  Taps taps;
  const double scale = static_cast<double>(out_size) / in_size;
  const double radius = scale < 1.0 ? 1.0 / scale : 1.0;
  taps.first.reserve(static_cast<std::size_t>(out_size) + 1);
  for (int o = 0; o < out_size; ++o) {
    taps.first.push_back(static_cast<int>(taps.weights.size()));
    const double center = (o + 0.5) / scale - 0.5;
    const int lo = static_cast<int>(std::floor(center - radius)) + 1;
    const int hi = static_cast<int>(std::ceil(center + radius)) - 1;
    double total = 0;
    const std::size_t start = taps.weights.size();
    for (int i = lo; i <= hi; ++i) {
      const double w = 1.0 - std::abs(i - center) / radius;
      if (w <= 0 || i < 0 || i >= in_size) continue;
      taps.source.push_back(i);
      taps.weights.push_back(static_cast<float>(w));
      total += w;
    }
    if (taps.weights.size() == start) {  // cannot happen for radius >= 1 inside the picture; keep the nearest pixel
      taps.source.push_back(std::clamp(static_cast<int>(std::lround(center)), 0, in_size - 1));
      taps.weights.push_back(1.0f);
      total = 1.0;
    }
    for (std::size_t k = start; k < taps.weights.size(); ++k)
      taps.weights[k] = static_cast<float>(taps.weights[k] / total);
  }
  taps.first.push_back(static_cast<int>(taps.weights.size()));
  return taps;
}

// Pixel x of a row of any channel layout as (r, g, b, 0); alpha is dropped (not blended), grey
// spread to the three colours.
Float4 pixel4(const std::uint8_t* row, int channels, int x) {
  const std::uint8_t* px = row + static_cast<std::size_t>(x) * channels;
  if (channels <= 2) {
    const float v = px[0];
    return Float4{v, v, v, 0.0f};
  }
  return Float4{static_cast<float>(px[0]), static_cast<float>(px[1]), static_cast<float>(px[2]), 0.0f};
}

// The rows of a picture held whole, without copying it.
class PictureView final : public PictureRows {
 public:
  explicit PictureView(const Picture& picture)
      : PictureRows(picture.width, picture.height, picture.channels), picture_(picture) {}
  const std::uint8_t* next_row() override {
    const std::size_t stride = static_cast<std::size_t>(width()) * channels();
    return picture_.pixels.data() + stride * static_cast<std::size_t>(row_++);
  }

 private:
  const Picture& picture_;
  int row_ = 0;
};

class OwnedPicture final : public PictureRows {
 public:
  explicit OwnedPicture(Picture picture)
      : PictureRows(picture.width, picture.height, picture.channels), picture_(std::move(picture)), view_(picture_) {}
  const std::uint8_t* next_row() override { return view_.next_row(); }

 private:
  Picture picture_;
  PictureView view_;
};

// Any layout as 8-bit RGB, row by row; RGB rows pass through untouched.
class RgbRows final : public PictureRows {
 public:
  explicit RgbRows(PictureRows& in) : PictureRows(in.width(), in.height(), 3), in_(in) {
    if (in.channels() != 3) rgb_.resize(static_cast<std::size_t>(in.width()) * 3);
  }
  const std::uint8_t* next_row() override {
    const std::uint8_t* row = in_.next_row();
    if (in_.channels() == 3) return row;
    const int channels = in_.channels();
    for (int x = 0; x < width(); ++x) {
      const std::uint8_t* px = row + static_cast<std::size_t>(x) * channels;
      std::uint8_t* out = &rgb_[static_cast<std::size_t>(x) * 3];
      out[0] = px[0];
      out[1] = channels <= 2 ? px[0] : px[1];
      out[2] = channels <= 2 ? px[0] : px[2];
    }
    return rgb_.data();
  }

 private:
  PictureRows& in_;
  std::vector<std::uint8_t> rgb_;
};

// The triangle-filter resample of a row source to `out_width` × `out_height` RGB, separable: each
// input row is filtered across as it arrives and kept in a ring of the few rows that the outputs
// still to come need; an output row is filtered down as soon as its last input row is in. Every
// output value is the same sum, in the same order and precision, as with the whole picture filtered
// across first: the ring only changes what is held, not what is computed.
class ResizedRows final : public PictureRows {
 public:
  ResizedRows(PictureRows& in, int out_width, int out_height)
      : PictureRows(out_width, out_height, 3),
        in_(in),
        across_(triangle_taps(in.width(), out_width)),
        down_(triangle_taps(in.height(), out_height)),
        row_floats_((static_cast<std::size_t>(out_width) * 3 + 3) / 4 * 4),
        in4_(static_cast<std::size_t>(in.width())),
        acc_(row_floats_ / 4),
        out_(static_cast<std::size_t>(out_width) * 3) {
    int span = 1;
    for (int y = 0; y < out_height; ++y) {
      const int first = down_.first[y], last = down_.first[y + 1] - 1;
      span = std::max(span, down_.source[last] - down_.source[first] + 1);
    }
    ring_.assign(static_cast<std::size_t>(span) * row_floats_, 0.0f);
    ring_rows_ = span;
  }

  const std::uint8_t* next_row() override {
    const int first = down_.first[y_], end = down_.first[y_ + 1];
    const int last_needed = down_.source[end - 1];
    while (rows_in_ <= last_needed) filter_across(in_.next_row(), rows_in_++);
    std::fill(acc_.begin(), acc_.end(), Float4{0, 0, 0, 0});
    for (int k = first; k < end; ++k) {
      const Float4* row = reinterpret_cast<const Float4*>(ring_row(down_.source[k]));
      const float wk = down_.weights[k];
      for (std::size_t i = 0; i < acc_.size(); ++i) acc_[i] += wk * row[i];
    }
    const float* sums = reinterpret_cast<const float*>(acc_.data());
    for (std::size_t i = 0; i < out_.size(); ++i) {
      // Sums are never negative, so adding a half and cutting off rounds half away from zero, like
      // lround; in double the addition is exact.
      const int v = static_cast<int>(static_cast<double>(sums[i]) + 0.5);
      out_[i] = static_cast<std::uint8_t>(std::min(v, 255));
    }
    // The source is read to its end, whatever the last output needed (a decoder may check its tail).
    if (++y_ == height()) {
      for (; rows_in_ < in_.height(); ++rows_in_) in_.next_row();
    }
    return out_.data();
  }

 private:
  float* ring_row(int source_row) { return &ring_[static_cast<std::size_t>(source_row % ring_rows_) * row_floats_]; }

  void filter_across(const std::uint8_t* row, int index) {
    // Rows before the first output's taps (never with a shrinking filter) are read and dropped.
    const int channels = in_.channels();
    for (int x = 0; x < in_.width(); ++x) in4_[static_cast<std::size_t>(x)] = pixel4(row, channels, x);
    float* out = ring_row(index);
    for (int x = 0; x < width(); ++x) {
      Float4 sum{0, 0, 0, 0};
      for (int k = across_.first[x]; k < across_.first[x + 1]; ++k) {
        sum += across_.weights[k] * in4_[static_cast<std::size_t>(across_.source[k])];
      }
      out[x * 3] = sum[0];
      out[x * 3 + 1] = sum[1];
      out[x * 3 + 2] = sum[2];
    }
  }

  PictureRows& in_;
  Taps across_;
  Taps down_;
  std::size_t row_floats_;  // floats per filtered row: width × 3, padded to whole Float4s
  std::vector<Float4> in4_;
  std::vector<Float4> acc_;
  std::vector<float> ring_;
  int ring_rows_ = 1;
  std::vector<std::uint8_t> out_;
  int rows_in_ = 0;
  int y_ = 0;
};

// libjpeg's output, encoded to Base64 as it comes and appended to `url`. The buffer holds a whole
// number of 3-byte groups, so the pieces' Base64 texts join into that of the whole file.
struct Base64Destination {
  jpeg_destination_mgr base;
  std::string* url;
  unsigned char buffer[3 * 16384];

  static void init(j_compress_ptr) {}
  static boolean empty(j_compress_ptr cinfo) {
    auto* self = reinterpret_cast<Base64Destination*>(cinfo->dest);
    append_base64(*self->url, std::string_view(reinterpret_cast<const char*>(self->buffer), sizeof self->buffer));
    self->reset();
    return TRUE;
  }
  static void term(j_compress_ptr cinfo) {
    auto* self = reinterpret_cast<Base64Destination*>(cinfo->dest);
    const std::size_t used = sizeof self->buffer - self->base.free_in_buffer;
    append_base64(*self->url, std::string_view(reinterpret_cast<const char*>(self->buffer), used));
  }
  void reset() {
    base.next_output_byte = buffer;
    base.free_in_buffer = sizeof buffer;
  }
};

struct ErrorManager {
  jpeg_error_mgr base;
  std::jmp_buf jump;
};

// Baseline JPEG of quality 85 of the RGB rows `rgb`, with every component sampled 1 × 1 (no chroma
// subsampling: small text in screenshots keeps its colour edges) and the standard Huffman tables,
// appended in Base64 to `url`. False on an encoder error (what was appended is then left to the
// caller).
bool append_jpeg(PictureRows& rgb, std::string& url) {
  jpeg_compress_struct cinfo{};
  // Frees libjpeg's memory however this ends, a row source's exception included (a no-op before
  // jpeg_create_compress and after jpeg_destroy_compress).
  struct Destroy {
    jpeg_compress_struct* cinfo;
    ~Destroy() { jpeg_destroy_compress(cinfo); }
  } destroy{&cinfo};
  ErrorManager errors{};
  auto destination = std::make_unique<Base64Destination>();
  destination->base.init_destination = &Base64Destination::init;
  destination->base.empty_output_buffer = &Base64Destination::empty;
  destination->base.term_destination = &Base64Destination::term;
  destination->url = &url;
  destination->reset();
  cinfo.err = jpeg_std_error(&errors.base);
  errors.base.error_exit = [](j_common_ptr c) { std::longjmp(reinterpret_cast<ErrorManager*>(c->err)->jump, 1); };
  if (setjmp(errors.jump) != 0) return false;
  jpeg_create_compress(&cinfo);
  cinfo.dest = &destination->base;
  cinfo.image_width = static_cast<JDIMENSION>(rgb.width());
  cinfo.image_height = static_cast<JDIMENSION>(rgb.height());
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, 85, TRUE);
  for (int c = 0; c < cinfo.num_components; ++c) {
    cinfo.comp_info[c].h_samp_factor = 1;
    cinfo.comp_info[c].v_samp_factor = 1;
  }
  jpeg_start_compress(&cinfo, TRUE);
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(rgb.next_row());
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  return true;
}

// Room for the data URL of a w × h JPEG: reserved, not touched, so a generous guess costs nothing.
std::size_t url_room(int w, int h) {
  const std::size_t raw = std::min<std::size_t>(static_cast<std::size_t>(w) * h * 3 + 4096, 48u << 20);
  return kPrefix.size() + raw / 3 * 4 + 4;
}

}  // namespace

std::unique_ptr<PictureRows> rows_of(Picture picture) { return std::make_unique<OwnedPicture>(std::move(picture)); }

FittedSize fitted_size(int width, int height, int box) {
  box = std::clamp(box, 1, 65535);
  if (std::max(width, height) <= box) return FittedSize{width, height};
  const double scale = std::min(static_cast<double>(box) / width, static_cast<double>(box) / height);
  return FittedSize{std::max(1, static_cast<int>(std::lround(width * scale))),
                    std::max(1, static_cast<int>(std::lround(height * scale)))};
}

std::string encode_jpeg_data_url(PictureRows& rows, int box) {
  return encode_jpeg_data_url(rows, fitted_size(rows.width(), rows.height(), box));
}

std::string encode_jpeg_data_url(PictureRows& rows, FittedSize size) {
  const bool usable = rows.width() > 0 && rows.height() > 0 && rows.channels() >= 1 && rows.channels() <= 4 &&
                      size.width >= 1 && size.height >= 1;
  if (!usable) return std::string(kPrefix);  // the encoder refuses a picture without pixels
  size.width = std::min(size.width, rows.width());
  size.height = std::min(size.height, rows.height());
  std::string url;
  url.reserve(url_room(size.width, size.height));
  url.append(kPrefix);
  bool encoded = false;
  if (size.width != rows.width() || size.height != rows.height()) {
    ResizedRows resized(rows, size.width, size.height);
    encoded = append_jpeg(resized, url);
  } else {
    RgbRows rgb(rows);
    encoded = append_jpeg(rgb, url);
  }
  if (!encoded) url.resize(kPrefix.size());
  return url;
}

std::string encode_jpeg_data_url(const Picture& picture, int box) {
  const bool usable =
      picture.width > 0 && picture.height > 0 && picture.channels >= 1 && picture.channels <= 4 &&
      picture.pixels.size() == static_cast<std::size_t>(picture.width) * picture.height * picture.channels;
  if (!usable) return std::string(kPrefix);
  PictureView rows(picture);
  return encode_jpeg_data_url(rows, box);
}

}  // namespace quillark
