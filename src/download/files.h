// File steps the transfers share: lengths, whole-file reads, quiet removal, truncation, renames, and the
// names of a destination's companion files. Blocking POSIX/filesystem calls; no locks; never throw.
// Failures come back as the system's text (`os_error_text`) where a caller reports them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "util/file_read.h"
#include "util/result.h"

namespace quillark {

// "<destination>.part", "<part>.json" (segment state) and "<part>.meta" (part metadata).
std::filesystem::path part_path_of(const std::filesystem::path& destination);
std::filesystem::path state_path_of(const std::filesystem::path& part);
std::filesystem::path meta_path_of(const std::filesystem::path& part);

// The length of a regular file, or nothing when it cannot be read.
std::optional<std::uint64_t> file_length(const std::filesystem::path& path);
// Removes a file; a failure is ignored (the callers never depend on it).
void remove_quietly(const std::filesystem::path& path);
// Cuts (or extends) a file to `length`.
Result<void> truncate_file(const std::filesystem::path& path, std::uint64_t length);
// Renames `from` over `to`, replacing a file already there. `from` is flushed to the disk first (a
// failed flush is the error and nothing is renamed) and the folder's entry list after.
Result<void> rename_replacing(const std::filesystem::path& from, const std::filesystem::path& to);
// True when the path, as text, ends in ".gguf" or ".safetensors" in any ASCII letter case.
bool is_model_file_name(const std::filesystem::path& path);

}  // namespace quillark
