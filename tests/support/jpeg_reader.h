// Reads back what the program's JPEG data URLs hold ("support/jpeg_reader.h"): the frame header (size,
// components and their sampling), the first quantisation table in natural order, whether the file is
// baseline, and the decoded RGB pixels. Uses libjpeg for the pixels and walks the markers itself for
// the header facts, so a test sees exactly what the file says.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quillark::testing {

struct JpegFacts {
  int width = 0;
  int height = 0;
  bool baseline = false;                     // a SOF0 frame
  std::vector<std::uint8_t> sampling;        // per component: horizontal << 4 | vertical
  std::vector<std::uint16_t> luma_table;     // quantisation table 0, natural (row by row) order
  std::vector<std::uint8_t> dc_luma_counts;  // code counts (16) of the first DC Huffman table
  std::vector<std::uint8_t> rgb;             // decoded pixels, 3 bytes each, rows top to bottom

  // The pixel at (x, y): {r, g, b}.
  std::vector<int> at(int x, int y) const;
};

// The JPEG of "data:image/jpeg;base64,..." read back; nullopt when the text is no such data URL or
// the JPEG cannot be decoded.
std::optional<JpegFacts> read_jpeg_data_url(const std::string& url);

}  // namespace quillark::testing
