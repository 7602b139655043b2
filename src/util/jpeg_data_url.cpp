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

// One axis of a triangle-filter resample: for each output position, the input positions and weights.
// The filter widens with the reduction (radius 1/scale when shrinking), as a linear filter must to
// average every input pixel. Positions beyond the edges are left out and the remaining weights
// renormalised: clamping them to the edge pixel would weigh that pixel twice and darken or lighten
// the border.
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

// RGB `rgb` of `w` × `h` resampled to `ow` × `oh` with the triangle filter, rows first, then columns.
std::vector<std::uint8_t> resize_rgb(const std::vector<std::uint8_t>& rgb, int w, int h, int ow, int oh) {
  const Taps across = triangle_taps(w, ow);
  const Taps down = triangle_taps(h, oh);
  std::vector<float> rows(static_cast<std::size_t>(ow) * h * 3);
  for (int y = 0; y < h; ++y) {
    const std::uint8_t* in = &rgb[static_cast<std::size_t>(y) * w * 3];
    float* out = &rows[static_cast<std::size_t>(y) * ow * 3];
    for (int x = 0; x < ow; ++x) {
      float r = 0, g = 0, b = 0;
      for (int k = across.first[x]; k < across.first[x + 1]; ++k) {
        const std::uint8_t* px = in + static_cast<std::size_t>(across.source[k]) * 3;
        const float wk = across.weights[k];
        r += wk * px[0];
        g += wk * px[1];
        b += wk * px[2];
      }
      out[x * 3] = r;
      out[x * 3 + 1] = g;
      out[x * 3 + 2] = b;
    }
  }
  std::vector<std::uint8_t> result(static_cast<std::size_t>(ow) * oh * 3);
  std::vector<float> acc(static_cast<std::size_t>(ow) * 3);
  for (int y = 0; y < oh; ++y) {
    std::fill(acc.begin(), acc.end(), 0.0f);
    for (int k = down.first[y]; k < down.first[y + 1]; ++k) {
      const float* row = &rows[static_cast<std::size_t>(down.source[k]) * ow * 3];
      const float wk = down.weights[k];
      for (std::size_t i = 0; i < acc.size(); ++i) acc[i] += wk * row[i];
    }
    std::uint8_t* out = &result[static_cast<std::size_t>(y) * ow * 3];
    for (std::size_t i = 0; i < acc.size(); ++i) {
      out[i] = static_cast<std::uint8_t>(std::clamp(std::lround(acc[i]), 0L, 255L));
    }
  }
  return result;
}

// Interleaved RGB of any channel layout; alpha is dropped (not blended).
std::vector<std::uint8_t> to_rgb(const Picture& p) {
  const std::size_t count = static_cast<std::size_t>(p.width) * p.height;
  if (p.channels == 3) return p.pixels;
  std::vector<std::uint8_t> rgb(count * 3);
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint8_t* px = &p.pixels[i * p.channels];
    if (p.channels <= 2) {
      rgb[i * 3] = rgb[i * 3 + 1] = rgb[i * 3 + 2] = px[0];
    } else {
      rgb[i * 3] = px[0];
      rgb[i * 3 + 1] = px[1];
      rgb[i * 3 + 2] = px[2];
    }
  }
  return rgb;
}

struct ErrorManager {
  jpeg_error_mgr base;
  std::jmp_buf jump;
};

// Baseline JPEG of quality 85 with every component sampled 1 × 1 (no chroma subsampling: small text
// in screenshots keeps its colour edges) and the standard Huffman tables; empty on an encoder error.
std::string encode_jpeg(const std::vector<std::uint8_t>& rgb, int width, int height) {
  jpeg_compress_struct cinfo{};
  ErrorManager errors{};
  cinfo.err = jpeg_std_error(&errors.base);
  errors.base.error_exit = [](j_common_ptr c) { std::longjmp(reinterpret_cast<ErrorManager*>(c->err)->jump, 1); };
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  if (setjmp(errors.jump) != 0) {
    jpeg_destroy_compress(&cinfo);
    std::free(buffer);
    return {};
  }
  jpeg_create_compress(&cinfo);
  jpeg_mem_dest(&cinfo, &buffer, &size);
  cinfo.image_width = static_cast<JDIMENSION>(width);
  cinfo.image_height = static_cast<JDIMENSION>(height);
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
    JSAMPROW row = const_cast<JSAMPROW>(&rgb[static_cast<std::size_t>(cinfo.next_scanline) * width * 3]);
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  std::string out(reinterpret_cast<const char*>(buffer), size);
  std::free(buffer);
  return out;
}

}  // namespace

std::string encode_jpeg_data_url(const Picture& picture, int box) {
  const bool usable =
      picture.width > 0 && picture.height > 0 && picture.channels >= 1 && picture.channels <= 4 &&
      picture.pixels.size() == static_cast<std::size_t>(picture.width) * picture.height * picture.channels;
  if (!usable) return std::string(kPrefix);  // the encoder refuses a picture without pixels
  const Picture& source = picture;
  box = std::clamp(box, 1, 65535);
  std::vector<std::uint8_t> rgb = to_rgb(source);
  int width = source.width, height = source.height;
  if (std::max(width, height) > box) {
    const double scale = std::min(static_cast<double>(box) / width, static_cast<double>(box) / height);
    const int ow = std::max(1, static_cast<int>(std::lround(width * scale)));
    const int oh = std::max(1, static_cast<int>(std::lround(height * scale)));
    rgb = resize_rgb(rgb, width, height, ow, oh);
    width = ow;
    height = oh;
  }
  return std::string(kPrefix) + encode_base64(encode_jpeg(rgb, width, height));
}

}  // namespace quillark
