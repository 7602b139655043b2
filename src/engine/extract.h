// Engine package extraction: unpacking a release archive (gzip-compressed TAR or ZIP) into a folder,
// and finding the server executable below a folder.
//
// The kind is decided by the archive's name only: ".tar.gz" or ".tgz" (any ASCII case) is a TAR, every
// other name a ZIP. The archive's folder structure is kept as it is; files already in the destination
// that the archive does not hold are left alone.
//
// Entry names are judged by our own rules before anything is written ("/" and "\" both separate):
//   TAR: drive, UNC and root prefixes and "." are dropped; an entry with any ".." is skipped.
//   ZIP: an entry with a NUL, a drive, UNC or root prefix, or a ".." that would climb above the
//        destination is skipped; "a/../b" lands as "b".
// Writing never follows a link: every folder is entered from the destination's descriptor with
// O_NOFOLLOW, so an entry behind a link (a later entry written through an earlier link) stops the
// extraction. Files are written beside their place and renamed over it, so an existing file (a library
// a running engine maps) is replaced, never written in place. Symbolic links are kept only when their
// target stays inside the destination, also once the whole archive is unpacked; hard links only to
// entries inside it. The owner's exec bit is kept; other permissions are not applied.
//
// Sizes are bounded (`UnpackLimits`): before a file is written, the sizes the archive declares for
// the files so far must stay within the bound and within the free space of the destination's volume;
// while it is written, its bytes are counted, and a file that comes out larger or smaller than declared
// (a sparse entry whose holes cannot be written as declared included) stops the extraction. Links
// that end up pointing outside are removed on every way out, not only on success.
//
// Errors, as texts for the user: "打不开 {archive}：{reason}", "解压失败：{reason}" (TAR, and a ZIP
// entry that cannot be written or read, and the size limits below), "zip 文件损坏：{reason}" (no ZIP central
// directory), the ZIP reader's own description for an entry it cannot open (an encrypted one: "unsupported Zip archive:
// Password required to decrypt file"), the system's text when a folder cannot be made. What was
// written before an error stays. Blocking; no lock; safe from any thread (two extractions into one
// folder are not guarded against).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.h"

namespace quillark {

// The most one archive may unpack to: 4 × 1 GiB. The largest packages of both engines' releases are
// the CUDA runtime packages, a few hundred MB packed and under 1 GiB unpacked (docs/DESIGN.md).
inline constexpr std::uint64_t kMaxUnpackedBytes = std::uint64_t{4} << 30;

struct UnpackLimits {
  std::uint64_t max_bytes = kMaxUnpackedBytes;
  // The bytes still free on the volume of a folder; none when unknown (then only `max_bytes` holds).
  std::function<std::optional<std::uint64_t>(const std::filesystem::path& folder)> free_space = volume_free_space;

  static std::optional<std::uint64_t> volume_free_space(const std::filesystem::path& folder);
};

// "解压失败：压缩包解开后超过 {} GB，不像是引擎发布包" and the texts of the other two limits.
std::string unpacked_too_large_text(std::uint64_t max_bytes);
std::string unpack_no_room_text(std::uint64_t need, std::uint64_t free);
std::string not_as_declared_text(std::string_view name, std::uint64_t written, std::uint64_t declared);

Result<void> extract_archive(const std::filesystem::path& archive, const std::filesystem::path& destination,
                             const UnpackLimits& limits = {});
Result<void> extract_tar_gz(const std::filesystem::path& archive, const std::filesystem::path& destination,
                            const UnpackLimits& limits = {});
Result<void> extract_zip(const std::filesystem::path& archive, const std::filesystem::path& destination,
                         const UnpackLimits& limits = {});

// The first file named `file_name` (ASCII case ignored) below `root`: the files of a folder before its
// subfolders, the subfolder listed last first. Links to folders are not entered. None when a folder
// cannot be listed or nothing matches.
std::optional<std::filesystem::path> find_engine_executable(const std::filesystem::path& root,
                                                            std::string_view file_name);

}  // namespace quillark
