// Picture decoding for attachments: PNG, JPEG, GIF, BMP and WebP, recognised by their leading bytes
// (never by the file name), the first frame of an animation. Other formats stb_image could read (PNM,
// TGA, PSD, HDR, PIC) are refused before any decoder sees them.
//
// The size comes from the header first: a picture of more than `max_pixels` is refused without being
// decoded. Pure apart from memory and the file a streamed decoding reads; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "util/jpeg_data_url.h"
#include "util/result.h"

namespace quillark {

inline constexpr std::uint64_t kMaxPicturePixels = 100'000'000;

// Whether `leading_bytes` (the first bytes of a file) begin one of the pictures above.
bool looks_like_picture(std::string_view leading_bytes);

// The decoded picture, or the decoder's description of why not.
Result<Picture> decode_picture(std::string_view bytes, std::uint64_t max_pixels = kMaxPicturePixels);

// The picture in an open regular file as a JPEG data URL fitted into `box` (`encode_jpeg_data_url`),
// decoded while the file is read, so neither the file nor the picture is held whole: a PNG row by row
// (libpng; the pixels are exactly those `decode_picture` gives, so is the data URL), a JPEG row by row
// by libjpeg-turbo, scaled down in its DCT by 1/2, 1/4 or 1/8 as far as the result stays at least the
// size the box gives (the triangle filter then takes it the rest of the way; the pixels differ a
// little from `decode_picture`'s full-size decoding, see docs/DESIGN.md). `declined` for every other
// format, an interlaced PNG, a JPEG of other than one or three components, a picture over
// `max_pixels`, and whatever these decoders do not read cleanly to its end (any warning included):
// the caller then decodes the whole file with `decode_picture`, so such files fare as before.
// `read_failed` (the text the system's) when the file could not be read, or held more than `limit`
// bytes. The file is read from its start with pread, whatever its offset.
struct StreamedPicture {
  enum class Outcome { done, declined, read_failed };
  Outcome outcome = Outcome::declined;
  std::string text;  // the data URL when done, the error when the read failed
};
StreamedPicture stream_picture_data_url(int fd, std::uint64_t limit, int box,
                                        std::uint64_t max_pixels = kMaxPicturePixels);

}  // namespace quillark
