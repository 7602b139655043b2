#include "attach/picture.h"

#include <stb/stb_image.h>
#include <webp/decode.h>
#include <webp/demux.h>

#include <fmt/format.h>
#include <cstring>
#include <memory>

namespace quillark {
namespace {

enum class Format { unknown, png, jpeg, gif, bmp, webp };

Format sniff(std::string_view b) {
  if (b.starts_with("\x89PNG\r\n\x1a\n")) return Format::png;
  if (b.starts_with("\xFF\xD8\xFF")) return Format::jpeg;
  if (b.starts_with("GIF87a") || b.starts_with("GIF89a")) return Format::gif;
  if (b.starts_with("BM")) return Format::bmp;
  if (b.size() >= 12 && b.starts_with("RIFF") && b.substr(8, 4) == "WEBP") return Format::webp;
  return Format::unknown;
}

Result<Picture> decode_webp(std::string_view bytes, std::uint64_t max_pixels) {
  const WebPData data{reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()};
  int width = 0, height = 0;
  if (!WebPGetInfo(data.bytes, data.size, &width, &height)) return Err(std::string("invalid WebP header"));
  if (static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height) > max_pixels) {
    return Err(fmt::format("picture too large ({}x{} pixels)", width, height));
  }
  WebPAnimDecoderOptions options;
  if (!WebPAnimDecoderOptionsInit(&options)) return Err(std::string("WebP decoder unavailable"));
  options.color_mode = MODE_RGBA;
  options.use_threads = 0;
  std::unique_ptr<WebPAnimDecoder, decltype(&WebPAnimDecoderDelete)> decoder(WebPAnimDecoderNew(&data, &options),
                                                                             &WebPAnimDecoderDelete);
  if (!decoder) return Err(std::string("damaged WebP data"));
  WebPAnimInfo info;
  std::uint8_t* frame = nullptr;
  int timestamp = 0;
  if (!WebPAnimDecoderGetInfo(decoder.get(), &info) || !WebPAnimDecoderGetNext(decoder.get(), &frame, &timestamp)) {
    return Err(std::string("damaged WebP data"));
  }
  Picture picture{static_cast<int>(info.canvas_width), static_cast<int>(info.canvas_height), 4, {}};
  picture.pixels.assign(frame, frame + static_cast<std::size_t>(picture.width) * picture.height * 4);
  return picture;
}

}  // namespace

bool looks_like_picture(std::string_view leading_bytes) { return sniff(leading_bytes) != Format::unknown; }

Result<Picture> decode_picture(std::string_view bytes, std::uint64_t max_pixels) {
  const Format format = sniff(bytes);
  if (format == Format::unknown) return Err(std::string("unknown image format"));
  if (format == Format::webp) return decode_webp(bytes, max_pixels);
  const auto* data = reinterpret_cast<const stbi_uc*>(bytes.data());
  const int length = static_cast<int>(std::min<std::size_t>(bytes.size(), INT32_MAX));
  int width = 0, height = 0, channels = 0;
  if (!stbi_info_from_memory(data, length, &width, &height, &channels)) {
    return Err(std::string(stbi_failure_reason() ? stbi_failure_reason() : "damaged picture"));
  }
  if (static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height) > max_pixels) {
    return Err(fmt::format("picture too large ({}x{} pixels)", width, height));
  }
  stbi_uc* pixels = stbi_load_from_memory(data, length, &width, &height, &channels, 0);
  if (pixels == nullptr) return Err(std::string(stbi_failure_reason() ? stbi_failure_reason() : "damaged picture"));
  Picture picture{width, height, channels, {}};
  picture.pixels.assign(pixels, pixels + static_cast<std::size_t>(width) * height * channels);
  stbi_image_free(pixels);
  return picture;
}

}  // namespace quillark
