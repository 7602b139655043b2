// Pictures decoded as they are read: PNG gives the very data URL of the picture decoded whole, JPEG
// (decoded by libjpeg-turbo, scaled down in its DCT where the box allows) stays within the stated error
// of it on real photographs, and whatever the streaming decoders do not read cleanly fares as before.
#include <png.h>

#include <gtest/gtest.h>
#include <stb/stb_image.h>
#include <stb/stb_image_write.h>

#include <cmath>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "attach/attachment.h"
#include "attach/picture.h"
#include "support/temp_dir.h"
#include "util/file_read.h"
#include "util/text.h"

namespace quillark {
namespace {

const std::string kPhotos = std::string(QUILLARK_SOURCE_DIR) + "/tests/attach/fixtures/photos/";

// A PNG written by libpng: `w` × `h` of soft noise over gradients, in the given colour type and bit
// depth; `key` adds a transparent colour (tRNS) to the types that take one.
std::string png_file(int w, int h, int color_type, int depth, bool interlaced = false, bool key = false) {
  std::string out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_set_write_fn(
      png, &out,
      [](png_structp p, png_bytep data, std::size_t n) {
        static_cast<std::string*>(png_get_io_ptr(p))->append(reinterpret_cast<const char*>(data), n);
      },
      nullptr);
  png_set_IHDR(png, info, w, h, depth, color_type, interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  if (color_type == PNG_COLOR_TYPE_PALETTE) {
    std::vector<png_color> palette(1u << depth);
    for (std::size_t i = 0; i < palette.size(); ++i) {
      palette[i] =
          png_color{static_cast<png_byte>(i * 37), static_cast<png_byte>(255 - i * 11), static_cast<png_byte>(i * 5)};
    }
    png_set_PLTE(png, info, palette.data(), static_cast<int>(palette.size()));
    if (key) {
      png_byte alpha[2] = {0, 128};
      png_set_tRNS(png, info, alpha, 2, nullptr);
    }
  } else if (key) {
    png_color_16 transparent{};
    transparent.red = transparent.green = transparent.blue = transparent.gray = 1;
    png_set_tRNS(png, info, nullptr, 0, &transparent);
  }
  png_write_info(png, info);
  const int channels = png_get_channels(png, info);
  const std::size_t row_bytes = png_get_rowbytes(png, info);
  std::vector<std::vector<png_byte>> rows(h, std::vector<png_byte>(row_bytes));
  std::mt19937 random(static_cast<unsigned>(w * 31 + color_type * 7 + depth));
  const int max = (1 << depth) - 1;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      for (int c = 0; c < channels; ++c) {
        const int v = std::min(max, static_cast<int>((x * (c + 1) + y * 2) % (max + 1) + random() % 3));
        const std::size_t sample = static_cast<std::size_t>(x) * channels + c;
        if (depth == 16) {
          rows[y][sample * 2] = static_cast<png_byte>(v >> 8);
          rows[y][sample * 2 + 1] = static_cast<png_byte>(v & 0xFF);
        } else if (depth == 8) {
          rows[y][sample] = static_cast<png_byte>(v);
        } else {  // 1, 2 or 4 bits: one channel, packed from the high bits
          const std::size_t bit = sample * depth;
          rows[y][bit / 8] |= static_cast<png_byte>(v << (8 - depth - bit % 8));
        }
      }
    }
  }
  std::vector<png_bytep> pointers;
  for (auto& row : rows) pointers.push_back(row.data());
  png_write_image(png, pointers.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

// A JPEG of a photograph as a camera writes one: quality 90, chroma 4:2:0.
std::string camera_jpeg(const std::string& photo) {
  int w = 0, h = 0, c = 0;
  stbi_uc* pixels = stbi_load(photo.c_str(), &w, &h, &c, 3);
  EXPECT_NE(pixels, nullptr) << photo;
  std::string out;
  stbi_write_jpg_to_func([](void* context, void* data,
                            int size) { static_cast<std::string*>(context)->append(static_cast<char*>(data), size); },
                         &out, w, h, 3, pixels, 90);
  stbi_image_free(pixels);
  return out;
}

struct Decoded {
  int w = 0, h = 0;
  std::vector<std::uint8_t> rgb;
};
Decoded decode_url(const std::string& url) {
  Decoded d;
  Result<std::string> jpeg =
      decode_base64(std::string_view(url).substr(std::string_view("data:image/jpeg;base64,").size()));
  int c = 0;
  stbi_uc* px = stbi_load_from_memory(reinterpret_cast<const stbi_uc*>(jpeg->data()), static_cast<int>(jpeg->size()),
                                      &d.w, &d.h, &c, 3);
  if (px != nullptr) d.rgb.assign(px, px + static_cast<std::size_t>(d.w) * d.h * 3);
  stbi_image_free(px);
  return d;
}

class StreamedPictures : public ::testing::Test {
 protected:
  // The attachment as loaded, and as the picture decoded whole made it before (data or error).
  std::pair<Attachment, Attachment> load_both(const std::string& name, const std::string& bytes, int box) {
    AttachmentOptions options;
    options.picture_box = box;
    Attachment loaded = load_attachment(temp_.write(name, bytes).string(), options);
    Attachment whole = loaded;
    Result<Picture> picture = decode_picture(bytes);
    whole.data = picture ? encode_jpeg_data_url(*picture, box) : "";
    whole.error = picture ? "" : "图片格式不支持：" + picture.error();
    return {loaded, whole};
  }
  testing::TempDir temp_;
};

TEST_F(StreamedPictures, PngGivesTheDataUrlOfThePictureDecodedWhole) {
  const struct {
    const char* name;
    int color_type, depth;
    bool interlaced = false, key = false;
  } cases[] = {
      {"rgb8", PNG_COLOR_TYPE_RGB, 8},
      {"rgba8", PNG_COLOR_TYPE_RGBA, 8},
      {"grey8", PNG_COLOR_TYPE_GRAY, 8},
      {"grey-alpha8", PNG_COLOR_TYPE_GRAY_ALPHA, 8},
      {"rgb16", PNG_COLOR_TYPE_RGB, 16},
      {"grey-alpha16", PNG_COLOR_TYPE_GRAY_ALPHA, 16},
      {"palette8", PNG_COLOR_TYPE_PALETTE, 8},
      {"palette4-alpha", PNG_COLOR_TYPE_PALETTE, 4, false, true},
      {"grey1", PNG_COLOR_TYPE_GRAY, 1},
      {"grey2-key", PNG_COLOR_TYPE_GRAY, 2, false, true},
      {"rgb8-key", PNG_COLOR_TYPE_RGB, 8, false, true},
      {"interlaced", PNG_COLOR_TYPE_RGB, 8, true},  // declined: decoded whole
  };
  for (const auto& c : cases) {
    const std::string png = png_file(700, 500, c.color_type, c.depth, c.interlaced, c.key);
    for (int box : {1568, 256}) {
      SCOPED_TRACE(::testing::Message() << c.name << " into " << box);
      auto [loaded, whole] = load_both(std::string(c.name) + ".png", png, box);
      ASSERT_EQ(loaded.error, "");
      EXPECT_EQ(loaded.kind, "image");
      EXPECT_EQ(loaded.data, whole.data);
    }
  }
}

// What libpng or libjpeg-turbo would not read cleanly goes the way it went before: a PNG with a wrong
// checksum (which the whole-file decoder does not check) still loads, a cut one and a cut JPEG give
// what the whole-file decoder gives.
TEST_F(StreamedPictures, FilesTheStreamingDecodersRefuseFareAsBefore) {
  std::string bad_crc = png_file(300, 200, PNG_COLOR_TYPE_RGB, 8);
  bad_crc[bad_crc.find("IDAT") + 10] ^= 0x55;  // inside the compressed data: the chunk's CRC is now wrong
  const std::string jpeg = camera_jpeg(kPhotos + "coffee.png");
  const std::string png = png_file(300, 200, PNG_COLOR_TYPE_RGB, 8);
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"crc.png", bad_crc},
      {"cut.png", png.substr(0, png.size() / 2)},
      {"cut.jpg", jpeg.substr(0, jpeg.size() / 2)},
      {"header-only.jpg", jpeg.substr(0, 600)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [loaded, whole] = load_both(c.name, c.bytes, 256);
    EXPECT_EQ(loaded.error, whole.error);
    EXPECT_EQ(loaded.data, whole.data);
  }
}

// The stated error: on real photographs, the JPEG path's data URL differs from that of the picture
// decoded whole at full size by at most 3 levels (of 255) on average and keeps a PSNR of 34 dB or
// more, from no reduction through the DCT's 1/2 and 1/4 with the triangle filter after them.
TEST_F(StreamedPictures, JpegStaysWithinTheStatedErrorOnRealPhotographs) {
  const struct {
    const char* name;
    std::string jpeg;
  } photos[] = {
      {"rocket.jpg", *read_whole_file(kPhotos + "rocket.jpg")},
      {"chelsea", camera_jpeg(kPhotos + "chelsea.png")},
      {"coffee", camera_jpeg(kPhotos + "coffee.png")},
  };
  for (const auto& photo : photos) {
    int w = 0, h = 0, c = 0;
    ASSERT_TRUE(stbi_info_from_memory(reinterpret_cast<const stbi_uc*>(photo.jpeg.data()),
                                      static_cast<int>(photo.jpeg.size()), &w, &h, &c));
    const int side = std::max(w, h);
    for (int box : {side, side * 3 / 4, side * 47 / 100, side * 24 / 100}) {
      SCOPED_TRACE(::testing::Message() << photo.name << " into " << box);
      auto [loaded, whole] = load_both("photo.jpg", photo.jpeg, box);
      ASSERT_EQ(loaded.error, "");
      const Decoded a = decode_url(loaded.data), b = decode_url(whole.data);
      ASSERT_EQ(a.w, b.w);
      ASSERT_EQ(a.h, b.h);
      ASSERT_FALSE(a.rgb.empty());
      double absolute = 0, squared = 0;
      for (std::size_t i = 0; i < a.rgb.size(); ++i) {
        const double d = static_cast<double>(a.rgb[i]) - b.rgb[i];
        absolute += std::abs(d);
        squared += d * d;
      }
      const double mean = absolute / a.rgb.size();
      const double psnr = 10 * std::log10(255.0 * 255.0 / std::max(squared / a.rgb.size(), 1e-9));
      EXPECT_LE(mean, 3.0);
      EXPECT_GE(psnr, 34.0);
    }
  }
}

}  // namespace
}  // namespace quillark
