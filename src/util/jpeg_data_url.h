// Pictures as JPEG data URLs: scaled into a square box, re-encoded as baseline JPEG of quality 85.
//
// Pure apart from memory; never fails and never throws (beyond std::bad_alloc); safe from any thread.
#pragma once

#include <cstdint>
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

// "data:image/jpeg;base64," and the Base64 of the JPEG of `picture`. A picture whose longer side is
// more than `box` is first scaled to fit a `box` × `box` square, aspect ratio kept (each side rounded,
// at least 1), with a triangle (linear) filter whose width follows the reduction (samples beyond the
// edges left out); then it becomes 8-bit RGB (alpha dropped, grey spread to three channels) and a
// baseline JPEG of quality 85, three components each sampled 1 × 1, standard Huffman tables. A picture
// without pixels (a side of 0), which the encoder refuses, gives the prefix alone. `box` is taken
// within 1..65535.
std::string encode_jpeg_data_url(const Picture& picture, int box);

}  // namespace quillark
