// Finalising a downloaded file: the last check between a complete part file and its destination.
//
// A part file under a model-file name (".gguf" / ".safetensors", any letter case) must pass the
// model-file check; a part file whose item names a SHA-256 must have that digest. A part that fails is
// deleted at once (the next attempt starts from nothing) and the failure is a `Route` error carrying the
// check's message, so the route driver tries the next route. Blocks while it reads the file; never throws.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include <tl/expected.hpp>

#include "download/records.h"
#include "util/result.h"

namespace quillark {

inline constexpr const char* kSha256Mismatch = "文件校验失败（SHA-256 不一致），已删除，将重新下载";

using DownloadResult = tl::expected<void, DownloadError>;

// Checks `part` against the destination's name (and `sha256` when given). Reads only the part file.
DownloadResult finalise_download(const std::filesystem::path& part, const std::filesystem::path& destination,
                                 const std::optional<std::string>& sha256 = std::nullopt);

// The lower-case hex SHA-256 of a file, or the system's error text.
Result<std::string> file_sha256(const std::filesystem::path& path);

// True when the file's SHA-256 is `hex` (either letter case); false also when it cannot be read.
bool sha256_matches(const std::filesystem::path& path, const std::string& hex);

// The completion steps after a successful check: the part file replaces the destination (failure:
// `Fatal` "保存文件失败：{}"), then its metadata file is removed (a failure is ignored).
DownloadResult move_into_place(const std::filesystem::path& part, const std::filesystem::path& destination);

}  // namespace quillark
