// Pictures as JPEG data URLs: scaled into a square box, re-encoded as baseline JPEG of quality 85.
//
// A picture comes whole (`Picture`) or row by row (`PictureRows`: a decoder or a screen capture that
// hands over one row at a time, so a large picture never has to be held whole). Either way the
// encoder streams: rows are scaled as they arrive, each finished row goes to the JPEG encoder, and
// the JPEG bytes go straight into the Base64 text; what it holds besides the data URL is a few rows.
//
// Pure apart from memory; never fails and never throws (beyond std::bad_alloc and what a row source
// throws); safe from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace quillark {

// A decoded picture: 8 bits per channel, rows top to bottom, channels interleaved (1 grey, 2 grey and
// alpha, 3 RGB, 4 RGBA). `pixels` holds width × height × channels bytes.
struct Picture {
  int width = 0;
  int height = 0;
  int channels = 0;
  std::vector<std::uint8_t> pixels;
};

// A picture read one row at a time, from the top: each call of `next_row` gives the next row, width ×
// channels bytes laid out as in `Picture`, valid until the next call. The encoder calls it exactly
// `height` times.
class PictureRows {
 public:
  PictureRows(int width, int height, int channels) : width_(width), height_(height), channels_(channels) {}
  virtual ~PictureRows() = default;
  PictureRows(const PictureRows&) = delete;
  PictureRows& operator=(const PictureRows&) = delete;

  int width() const { return width_; }
  int height() const { return height_; }
  int channels() const { return channels_; }
  virtual const std::uint8_t* next_row() = 0;

 private:
  int width_;
  int height_;
  int channels_;
};

// The rows of a picture it owns (a capture or a decoder that had to decode whole).
std::unique_ptr<PictureRows> rows_of(Picture picture);

// "data:image/jpeg;base64," and the Base64 of the JPEG of `picture`. A picture whose longer side is
// more than `box` is first scaled to fit a `box` × `box` square, aspect ratio kept (each side rounded,
// at least 1), with a triangle (linear) filter whose width follows the reduction (samples beyond the
// edges left out), computed in 32-bit floats, rows first, then columns, each output rounded half away
// from zero; then it becomes 8-bit RGB (alpha dropped, grey spread to three channels) and a baseline
// JPEG of quality 85, three components each sampled 1 × 1, standard Huffman tables. A picture without
// pixels (a side of 0, or `pixels` of the wrong size), which the encoder refuses, gives the prefix
// alone. `box` is taken within 1..65535.
std::string encode_jpeg_data_url(const Picture& picture, int box);
std::string encode_jpeg_data_url(PictureRows& rows, int box);

// The size a `width` × `height` picture gets in `box` (as above): {width, height} unchanged when it
// fits.
struct FittedSize {
  int width = 0;
  int height = 0;
};
FittedSize fitted_size(int width, int height, int box);

// The same encoding with the rows scaled to exactly `size` (no side larger than the rows' own): for a
// decoder that has already shrunk the picture part of the way, `size` being what the box gives the
// picture's own size.
std::string encode_jpeg_data_url(PictureRows& rows, FittedSize size);

}  // namespace quillark
