// The JPEG data-URL encoder: size rule, the triangle resampler at the edges, and the file's header.
#include "util/jpeg_data_url.h"

#include <gtest/gtest.h>

#include "support/jpeg_reader.h"

namespace quillark {
namespace {

using testing::read_jpeg_data_url;

Picture solid(int w, int h, int channels, std::uint8_t value) {
  return Picture{w, h, channels, std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h * channels, value)};
}

TEST(JpegDataUrl, SizeRule) {
  const struct {
    int w, h, box, want_w, want_h;
  } cases[] = {
      {1569, 1000, 1568, 1568, 999},  // 1000 × 1568/1569 = 999.36
      {1568, 1000, 1568, 1568, 1000}, {2560, 1440, 1280, 1280, 720},
      {5000, 1, 1280, 1280, 1},  // a side never shrinks below 1
      {100, 50, 1280, 100, 50},  // never enlarged
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.w << "x" << c.h << " into " << c.box);
    auto facts = read_jpeg_data_url(encode_jpeg_data_url(solid(c.w, c.h, 3, 128), c.box));
    ASSERT_TRUE(facts);
    EXPECT_EQ(facts->width, c.want_w);
    EXPECT_EQ(facts->height, c.want_h);
  }
}

// Three samples 0, 240, 0 into two: each output averages its two nearest inputs with weights 5/6 and
// 1/2 once the sample beyond the edge is left out (90); clamping that sample to the edge value would
// give 80.
TEST(JpegDataUrl, ResamplerLeavesOutSamplesBeyondTheEdge) {
  Picture row{3, 1, 1, {0, 240, 0}};
  auto facts = read_jpeg_data_url(encode_jpeg_data_url(row, 2));
  ASSERT_TRUE(facts);
  ASSERT_EQ(facts->width, 2);
  for (int x = 0; x < 2; ++x) {
    for (int v : facts->at(x, 0)) EXPECT_NEAR(v, 90, 1) << "x " << x;
  }
}

TEST(JpegDataUrl, BaselineThreeComponentsUnsubsampledQuality85) {
  for (int channels : {1, 2, 3, 4}) {
    SCOPED_TRACE(channels);
    const std::string url = encode_jpeg_data_url(solid(40, 30, channels, 200), 1280);
    EXPECT_TRUE(url.starts_with("data:image/jpeg;base64,"));
    EXPECT_EQ(url.find_first_of("\r\n"), std::string::npos);
    auto facts = read_jpeg_data_url(url);
    ASSERT_TRUE(facts);
    EXPECT_TRUE(facts->baseline);
    EXPECT_EQ(facts->sampling, (std::vector<std::uint8_t>{0x11, 0x11, 0x11}));  // grey too: three components
    ASSERT_EQ(facts->luma_table.size(), 64u);
    EXPECT_EQ(std::vector<std::uint16_t>(facts->luma_table.begin(), facts->luma_table.begin() + 8),
              (std::vector<std::uint16_t>{5, 3, 3, 5, 7, 12, 15, 18}));
    // The standard DC luminance table of Annex K: code counts 0 1 5 1 1 1 1 1 1 0 ...
    EXPECT_EQ(facts->dc_luma_counts, (std::vector<std::uint8_t>{0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0}));
    for (int v : facts->at(5, 5)) EXPECT_NEAR(v, 200, 2);
  }
}

// Alpha is dropped, not blended: a transparent red pixel stays red.
TEST(JpegDataUrl, AlphaIsDroppedNotBlended) {
  Picture clear{8, 8, 4, {}};
  for (int i = 0; i < 64; ++i) clear.pixels.insert(clear.pixels.end(), {230, 20, 20, 0});
  auto facts = read_jpeg_data_url(encode_jpeg_data_url(clear, 1280));
  ASSERT_TRUE(facts);
  EXPECT_GT(facts->at(3, 3)[0], 200);
  EXPECT_LT(facts->at(3, 3)[1], 60);
}

TEST(JpegDataUrl, APictureWithoutPixelsGivesThePrefixAlone) {
  EXPECT_EQ(encode_jpeg_data_url(Picture{0, 10, 3, {}}, 1280), "data:image/jpeg;base64,");
  EXPECT_EQ(encode_jpeg_data_url(Picture{}, 1568), "data:image/jpeg;base64,");
}

}  // namespace
}  // namespace quillark
