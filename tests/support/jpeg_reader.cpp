/*
 * Turns a JPEG data URL into facts a test can compare, in two passes over the same decoded bytes.
 * The marker walk collects the header facts first, then libjpeg produces the RGB pixels. Both
 * passes fill one JpegFacts, which reaches the caller only when both succeed.
 */
#include "support/jpeg_reader.h"

#include <jpeglib.h>
#include <cstdio>  // jpeglib.h needs FILE

#include <csetjmp>
#include <string_view>

#include "util/text.h"

namespace quillark::testing {
namespace {

// Natural index of each zig-zag position (ITU-T T.81 figure A.6).
constexpr int kZigzag[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
                             41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
                             30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

bool read_markers(const std::string& jpeg, JpegFacts& facts) {
  auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(jpeg[i]); };
  // Starts behind the two-byte start-of-image marker, which has no length field.
  std::size_t i = 2;
  while (i + 4 <= jpeg.size()) {
    if (byte(i) != 0xFF) return false;
    const std::uint8_t marker = byte(i + 1);
    // Big-endian, and it counts its own two bytes: 67 means 65 bytes of content, so the next
    // marker is at body + 65.
    const std::size_t length = static_cast<std::size_t>(byte(i + 2)) << 8 | byte(i + 3);
    const std::size_t body = i + 4;
    if (body + length - 2 > jpeg.size()) return false;
    if (marker == 0xDA) return true;  // start of scan: the header is over
    if (marker == 0xC0 || marker == 0xC1 || marker == 0xC2) {
      facts.baseline = marker == 0xC0;
      facts.height = byte(body + 1) << 8 | byte(body + 2);
      facts.width = byte(body + 3) << 8 | byte(body + 4);
      const int components = byte(body + 5);
      // Each component takes three bytes (id, sampling, table number), so the sampling of
      // component 1 is at body + 10.
      for (int c = 0; c < components; ++c) facts.sampling.push_back(byte(body + 6 + 3 * c + 1));
    } else if (marker == 0xDB && facts.luma_table.empty() && (byte(body) & 0x0F) == 0) {
      const bool wide = (byte(body) >> 4) != 0;
      facts.luma_table.assign(64, 0);
      for (int k = 0; k < 64; ++k) {
        // The file stores the table in zig-zag order; entry k = 2 goes to natural index 8, the
        // start of the second row.
        facts.luma_table[kZigzag[k]] =
            wide ? static_cast<std::uint16_t>(byte(body + 1 + 2 * k) << 8 | byte(body + 2 + 2 * k))
                 : byte(body + 1 + k);
      }
    } else if (marker == 0xC4 && facts.dc_luma_counts.empty() && byte(body) == 0x00) {
      for (int k = 0; k < 16; ++k) facts.dc_luma_counts.push_back(byte(body + 1 + k));
    }
    i = body + length - 2;
  }
  return false;
}

struct ErrorManager {
  // Must stay the first member: the error callback gets a pointer to this base and casts it back
  // to the whole ErrorManager to reach the jump buffer.
  jpeg_error_mgr base;
  std::jmp_buf jump;
};

bool decode(const std::string& jpeg, JpegFacts& facts) {
  jpeg_decompress_struct cinfo{};
  ErrorManager errors{};
  cinfo.err = jpeg_std_error(&errors.base);
  errors.base.error_exit = [](j_common_ptr c) { std::longjmp(reinterpret_cast<ErrorManager*>(c->err)->jump, 1); };
  // libjpeg's default error exit ends the process. Here a fatal error jumps back to this point
  // instead, so it must be set before the first libjpeg call.
  if (setjmp(errors.jump) != 0) {
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, reinterpret_cast<const unsigned char*>(jpeg.data()), jpeg.size());
  jpeg_read_header(&cinfo, TRUE);
  cinfo.out_color_space = JCS_RGB;
  jpeg_start_decompress(&cinfo);
  const std::size_t row = static_cast<std::size_t>(cinfo.output_width) * 3;
  facts.rgb.assign(row * cinfo.output_height, 0);
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW out = &facts.rgb[cinfo.output_scanline * row];
    jpeg_read_scanlines(&cinfo, &out, 1);
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return true;
}

}  // namespace

std::vector<int> JpegFacts::at(int x, int y) const {
  // Rows are packed without padding: in an image 10 pixels wide, pixel (2, 1) starts at (1 * 10 +
  // 2) * 3 = 36.
  const std::size_t i = (static_cast<std::size_t>(y) * width + x) * 3;
  return {rgb[i], rgb[i + 1], rgb[i + 2]};
}

std::optional<JpegFacts> read_jpeg_data_url(const std::string& url) {
  constexpr std::string_view kPrefix = "data:image/jpeg;base64,";
  if (!url.starts_with(kPrefix)) return std::nullopt;
  auto jpeg = decode_base64(std::string_view(url).substr(kPrefix.size()));
  if (!jpeg || jpeg->size() < 4) return std::nullopt;
  JpegFacts facts;
  if (!read_markers(*jpeg, facts) || !decode(*jpeg, facts)) return std::nullopt;
  return facts;
}

}  // namespace quillark::testing
