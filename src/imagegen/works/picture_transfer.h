// Image and video model management: pictures between disk and page.
//
// `read_image` turns a picture or video file into a data URL for the page; `write_upload_image` (the
// body of `save_upload_image`) stores a data URL that exists only in the page as a new file in the
// "uploads" folder of the works folder. Both block on file I/O (run them as tasks), keep no state and
// are safe from any thread; errors are the commands' own texts.
//
// `read_image` answers only pictures and videos recognised by their first bytes (PNG, JPEG, GIF, BMP,
// WebP, WebM) of at most `max_bytes`: the page passes it paths a model may have chosen, and any other
// file would be handed to the page whole. The media type of the URL still comes from the name.
// `write_upload_image` never replaces a file: a name already taken gets a suffix.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "util/result.h"

namespace quillark {

inline constexpr std::uint64_t kMaxReadImageBytes = 512ull << 20;

// `read_image` reads and encodes a file in pieces of this many bytes (whole 3-byte groups).
inline constexpr std::size_t kReadImageChunkBytes = 3u << 16;

struct ReadImageOptions {
  std::uint64_t max_bytes = kMaxReadImageBytes;
};

// The media type by the ASCII-lower-cased end of `path`: ".jpg"/".jpeg" "image/jpeg", ".webm"
// "video/webm", ".webp" "image/webp", anything else "image/png". Pure.
std::string_view media_type_for_path(std::string_view path);

// Whether `leading_bytes` (the first bytes of a file, 64 suffice) begin a picture or a WebM video.
// Pure.
bool is_picture_or_video(std::string_view leading_bytes);

// "data:{type};base64,{data}" of the whole file. Errors: "读取图片失败：{}" with the system's text,
// "不是图片或视频文件", or "文件太大（超过 {} MiB）".
Result<std::string> read_image(const std::filesystem::path& path, const ReadImageOptions& options = {});

// The extension of an upload by its data URL header (the text before the first comma): "jpg" when it
// contains "jpeg" or "jpg", "webp" when it contains "webp", else "png" (letter case counts). Pure.
std::string_view upload_extension(std::string_view header);

struct UploadOptions {
  std::function<std::filesystem::path()> works_folder;  // resolves the works folder
  std::function<std::int64_t()> now_ms;                 // milliseconds since 1970; negative counts as 0
};

// The clock of uploads: the system time in milliseconds since 1970.
std::int64_t upload_clock_ms();

// Decodes the data URL `data` (strict Base64 after the first comma, trimmed; without a comma the whole
// text) and writes it as "upload_{ms}.{ext}" into "uploads" of the works folder, created with its
// parents. Gives the file's full path. Errors: "图片数据损坏：{}" (the decoder's text; nothing is
// created), "创建文件夹失败：{}", "保存图片失败：{}（{}）" (the system's text, the "uploads" folder).
Result<std::string> write_upload_image(std::string_view data, const UploadOptions& options);

}  // namespace quillark
