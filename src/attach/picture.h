// Picture decoding for attachments: PNG, JPEG, GIF, BMP and WebP, recognised by their leading bytes
// (never by the file name), the first frame of an animation. Other formats stb_image could read (PNM,
// TGA, PSD, HDR, PIC) are refused before any decoder sees them.
//
// The size comes from the header first: a picture of more than `max_pixels` is refused without being
// decoded. Pure apart from memory; safe from any thread.
#pragma once

#include <cstdint>
#include <string_view>

#include "util/jpeg_data_url.h"
#include "util/result.h"

namespace quillark {

inline constexpr std::uint64_t kMaxPicturePixels = 100'000'000;

// Whether `leading_bytes` (the first bytes of a file) begin one of the pictures above.
bool looks_like_picture(std::string_view leading_bytes);

// The decoded picture, or the decoder's description of why not.
Result<Picture> decode_picture(std::string_view bytes, std::uint64_t max_pixels = kMaxPicturePixels);

}  // namespace quillark
